// VideoToolsTest.cpp: the bridge in real frei0r hosts. ffmpeg renders a
// short clip through `frei0r=tintpick`, and GStreamer through its element
// `frei0r-filter-tintpick`, and every frame they write must equal, byte for
// byte, what the tintpick command makes of the same input frame with the
// same controls. The input frames are made by ffmpeg, as RGBA PNG files
// with alpha all over the range, and read back through OpenImageIO on every
// side.
//
// Both tools find the bridge through FREI0R_PATH. In the sanitizer build the
// bridge is instrumented and the tools are not, so they run with the
// sanitizer's runtime preloaded (TOOL_PRELOAD) and without leak checks.

#include "TextHelpers.h"
#include "ToolHelpers.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tooltest;

constexpr int kFrames = 3;

// One set of controls, as ffmpeg's filter arguments, as GStreamer's element
// properties and as tintpick flags.
struct Controls {
    const char* name;
    std::string frei0r;  // after "frei0r=tintpick", empty for none
    std::vector<std::string> flags;
    std::vector<std::string> properties = {};
};

// For the 96 x 64 frames below.
const Controls kFill {"fill",
                      ":0.25|0.75|0.1|all|n|0",
                      {"--point", "24,48", "--radius", "20", "--mode", "all", "--blend", "0"},
                      {"sample-point-x=0.25", "sample-point-y=0.75", "sample-radius=0.1",
                       "average-pixel-colors=all"}};
const Controls kAlphaBlend {"alpha-blend",
                            ":0.5|0.5|0.05|including-alpha|y|0.3",
                            {"--point", "48,32", "--radius", "10", "--mode", "including-alpha",
                             "--maintain-alpha", "--blend", "0.3"},
                            {"sample-point-x=0.5", "sample-point-y=0.5", "sample-radius=0.05",
                             "average-pixel-colors=Including Alpha",
                             "maintain-original-alpha=true", "blend-with-original=0.3"}};
// ffmpeg hands doubles over unclamped; the bridge holds them to range.
const Controls kClamped {"clamped", ":2|-1|3|All Premultiplied|y|0.6",
                         {"--point", "96,0", "--radius", "200", "--mode", "all-premultiplied",
                          "--maintain-alpha", "--blend", "0.6"}};
// Nothing set: the module's defaults, with the point at the frame's centre.
const Controls kDefaults {"defaults", "", {"--point", "center"}};

class VideoToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path(testing::TempDir()) / ("bridge-ffmpeg-" + std::to_string(getpid()) + "-"
                                                + test->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "in");
        // testsrc2 moves from frame to frame; the alpha is 0 in the left
        // quarter and rises across the rest, and with the frame number.
        Result r = Ffmpeg({"-filter_complex",
                           "testsrc2=s=96x64:d=0.3:r=10,format=rgba,"
                           "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
                           "a='if(lt(X,24),0,min(255,X*2+N*40))'",
                           "-f", "image2", (m_dir / "in/%03d.png").string()},
                          {}, false);
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(fs::exists(m_dir / "in/003.png"));
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(m_dir);
    }

    // A tool with the bridge on its plug-in path (and, in the sanitizer
    // build, the sanitizer's runtime preloaded).
    Result Tool(std::vector<std::string> args, Environment env, bool bridge = true)
    {
        if (bridge)
            env.emplace_back("FREI0R_PATH", BRIDGE_DIR);
        if (TOOL_PRELOAD[0] != '\0') {
            env.emplace_back("LD_PRELOAD", TOOL_PRELOAD);
            // Memory errors in the bridge still abort the tool. Leaks are
            // not looked for in it: the tools' own libraries leave blocks
            // at exit, and the leak checker's stop of the world trips over
            // thread pools still winding down. The dlopen tests look for
            // the bridge's leaks in an instrumented process.
            env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
        }
        return RunCommand(args, env);
    }

    Result Ffmpeg(std::vector<std::string> args, Environment env = {}, bool bridge = true)
    {
        args.insert(args.begin(), {FFMPEG_EXECUTABLE, "-nostdin", "-v", "warning", "-y"});
        return Tool(std::move(args), std::move(env), bridge);
    }

    // The clip through GStreamer's element for the bridge with `controls`,
    // into `out`. A registry of the test's own makes GStreamer look for
    // plug-ins afresh, on FREI0R_PATH.
    Result Gstreamer(const Controls& controls, const std::string& out)
    {
        fs::create_directories(m_dir / out);
        std::vector<std::string> args {GST_LAUNCH_EXECUTABLE, "-q", "multifilesrc",
                                       "location=" + (m_dir / "in/%03d.png").string(), "index=1",
                                       "caps=image/png,framerate=10/1", "!", "pngdec", "!",
                                       "video/x-raw,format=RGBA", "!", "frei0r-filter-tintpick"};
        args.insert(args.end(), controls.properties.begin(), controls.properties.end());
        args.insert(args.end(), {"!", "pngenc", "!", "multifilesink",
                                 "location=" + (m_dir / out / "%03d.png").string(), "index=1"});
        return Tool(args, {{"GST_REGISTRY", (m_dir / "registry.bin").string()}});
    }

    // The clip through the bridge with `controls`, into `out`.
    Result Filter(const Controls& controls, const std::string& out, Environment env = {})
    {
        fs::create_directories(m_dir / out);
        return Ffmpeg({"-i", (m_dir / "in/%03d.png").string(), "-vf",
                       "format=rgba,frei0r=tintpick" + controls.frei0r,
                       (m_dir / out / "%03d.png").string()},
                      std::move(env));
    }

    // The same frames through the tintpick command, into `out`.
    void Reference(const Controls& controls, const std::string& out, const std::string& in = "in")
    {
        fs::create_directories(m_dir / out);
        std::vector<std::string> args {TINTPICK_EXE, "render", (m_dir / in / "%03d.png").string(),
                                       (m_dir / out / "%03d.png").string(), "--frames",
                                       "1-" + std::to_string(kFrames), "--quiet"};
        args.insert(args.end(), controls.flags.begin(), controls.flags.end());
        Result r = RunCommand(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    std::vector<uint8_t> Frame(const std::string& folder, int frame)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%03d.png", frame);
        return ReadRgba(m_dir / folder / name);
    }

    // Every frame of `folder` against the same frame of `reference`.
    void ExpectSameFrames(const std::string& folder, const std::string& reference)
    {
        EXPECT_FALSE(fs::exists(m_dir / folder / "004.png")) << "more frames than the input";
        for (int f = 1; f <= kFrames; ++f) {
            SCOPED_TRACE(folder + " frame " + std::to_string(f));
            std::vector<uint8_t> got = Frame(folder, f), expected = Frame(reference, f);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }

    fs::path m_dir;
};



class FfmpegTest : public VideoToolTest {};
class GstreamerTest : public VideoToolTest {};



TEST_F(FfmpegTest, FramesEqualTheTintpickCommandsForEachSetOfControls)
{
    std::vector<uint8_t> previous;
    for (const Controls* c : {&kFill, &kAlphaBlend, &kClamped, &kDefaults}) {
        SCOPED_TRACE(c->name);
        Result r = Filter(*c, std::string("out-") + c->name);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << "the bridge said something for good controls";
        Reference(*c, std::string("ref-") + c->name);
        ExpectSameFrames(std::string("out-") + c->name, std::string("ref-") + c->name);

        // Each set makes other frames than the last and than the input,
        // so the controls did arrive.
        std::vector<uint8_t> first = Frame(std::string("out-") + c->name, 2);
        EXPECT_NE(first, previous);
        EXPECT_NE(first, Frame("in", 2));
        previous = first;
    }
}



TEST_F(FfmpegTest, TwoFiltersInOneGraphKeepTheirOwnControls)
{
    // ffmpeg opens and initialises the plug-in once per filter, and
    // deinitialises it as each filter goes.
    fs::create_directories(m_dir / "out-a");
    fs::create_directories(m_dir / "out-b");
    Result r = Ffmpeg({"-i", (m_dir / "in/%03d.png").string(), "-filter_complex",
                       "[0:v]format=rgba,split[a][b];[a]frei0r=tintpick" + kFill.frei0r
                           + "[oa];[b]frei0r=tintpick" + kAlphaBlend.frei0r + "[ob]",
                       "-map", "[oa]", (m_dir / "out-a/%03d.png").string(), "-map", "[ob]",
                       (m_dir / "out-b/%03d.png").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    Reference(kFill, "ref-a");
    Reference(kAlphaBlend, "ref-b");
    ExpectSameFrames("out-a", "ref-a");
    ExpectSameFrames("out-b", "ref-b");
}



TEST_F(FfmpegTest, ClosesCleanlyAfterFramesLargeEnoughToRenderInParallel)
{
    // From 1 MiB a frame the host's pixel services run on worker threads,
    // which are still alive when ffmpeg closes the plug-in's file.
    for (const char* controls : {"", ":0.5|0.5|0.05|including-alpha|y|0.3"}) {
        SCOPED_TRACE(controls);
        Result r = Ffmpeg({"-filter_complex",
                           std::string("testsrc2=s=640x480:d=0.2:r=10,format=rgba,frei0r=tintpick")
                               + controls,
                           "-f", "null", "-"});
        EXPECT_EQ(r.code, 0) << r.err;
    }
}



TEST_F(FfmpegTest, ABadModeIsReportedOnceAndTheDefaultKept)
{
    Result r = Filter({"bad-mode", ":0.25|0.75|0.1|bogus|n|0", {}}, "out");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(r.err, "no averaging mode 'bogus'; keeping skip-empty"), 1u) << r.err;
    Reference({"skip-empty", "", {"--point", "24,48", "--radius", "20"}}, "ref");
    ExpectSameFrames("out", "ref");
}



TEST_F(FfmpegTest, AModuleThatCannotBeLoadedStopsFfmpegWithTheReason)
{
    Result r = Filter(kFill, "out", {{"TINTPICK_MODULE", "/nonexistent/Tintpick.so"}});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("cannot load module /nonexistent/Tintpick.so"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(m_dir / "out/001.png"));
}



TEST_F(FfmpegTest, AFailingRenderPassesFramesThroughAndSaysSoOnce)
{
    Result r = Filter(kFill, "out", {{"TINTPICK_MODULE", BAD_RENDER_MODULE}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(r.err, "the render failed"), 1u) << r.err;
    EXPECT_NE(r.err.find("3 of 3 frames failed"), std::string::npos) << r.err;
    ExpectSameFrames("out", "in");
}

TEST_F(FfmpegTest, AnyWidthThroughPaddingToSixteenPixels)
{
    // ffmpeg 5.1's frei0r filter hands over rows as if packed, while its
    // RGBA rows are padded to 64 bytes: only widths that are multiples of 16
    // pixels come through whole. The documented route pads the width with
    // transparent pixels, filters, and crops back; the point is then a
    // fraction of the padded width. A disc that does not reach the padding
    // samples what it samples on the unpadded frame.
    for (int width : {854, 1918, 333}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int padded = (width + 15) / 16 * 16, height = 32;
        const int x = width / 3, y = 13;  // radius 8: nowhere near the padding
        std::string folder = "w" + std::to_string(width);
        fs::create_directories(m_dir / folder / "in");
        fs::create_directories(m_dir / folder / "out");
        Result r = Ffmpeg({"-filter_complex",
                           "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height)
                               + ":d=0.3:r=10,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
                                 "a='min(255,X+N*60)'",
                           (m_dir / folder / "in/%03d.png").string()},
                          {}, false);
        ASSERT_EQ(r.code, 0) << r.err;
        char point[64];
        std::snprintf(point, sizeof point, "%.17g|%.17g", double(x) / padded, double(y) / height);
        r = Ffmpeg({"-i", (m_dir / folder / "in/%03d.png").string(), "-vf",
                    "format=rgba,pad=" + std::to_string(padded) + ":ih:0:0:color=black@0,"
                        + "frei0r=tintpick:" + point + "|0.04|all|y|0.25,crop="
                        + std::to_string(width) + ":ih:0:0",
                    (m_dir / folder / "out/%03d.png").string()});
        ASSERT_EQ(r.code, 0) << r.err;
        Reference({"ref", "",
                   {"--point", std::to_string(x) + "," + std::to_string(y), "--radius", "8",
                    "--mode", "all", "--maintain-alpha", "--blend", "0.25"}},
                  folder + "/ref", folder + "/in");
        ExpectSameFrames(folder + "/out", folder + "/ref");
    }
}



TEST_F(GstreamerTest, FramesEqualTheTintpickCommandsForEachSetOfControls)
{
    // The defaults too: GStreamer reads them from an instance of another
    // size than the clip's.
    for (const Controls* c : {&kFill, &kAlphaBlend, &kDefaults}) {
        SCOPED_TRACE(c->name);
        Result r = Gstreamer(*c, std::string("out-") + c->name);
        ASSERT_EQ(r.code, 0) << r.err;
        Reference(*c, std::string("ref-") + c->name);
        ExpectSameFrames(std::string("out-") + c->name, std::string("ref-") + c->name);
    }
    EXPECT_NE(Frame("out-fill", 1), Frame("out-alpha-blend", 1));
}

}  // namespace
