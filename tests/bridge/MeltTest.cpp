// MeltTest.cpp: the bridge in MLT, through Debian's melt, and in the
// editors' project files. melt reads a short RGBA PNG clip through its
// avformat producer (with a profile of the picture's size) and writes RGBA
// PNG through its avformat consumer; every frame must equal, byte for byte,
// what the tintpick command makes of the same input frame with the same
// controls. The reference is one `tintpick render` of the whole sequence;
// keyframed controls take the same keys there, so MLT's interpolation and
// the command's are held against each other frame by frame.
//
// melt finds the bridge through FREI0R_PATH and the filter's description
// through MLT_DATA, the build tree's MLT data folder (MLT's own files with
// the bridge's added); installed copies are found as the install puts them.

#include "TextHelpers.h"
#include "ToolHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tooltest;

constexpr int kFrames = 5;  // frames 0 to 4 in MLT, files 001 to 005
constexpr int kSize   = 64;

std::string
Number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}



// One value of a control: fixed, or keyframed from `first` at MLT's frame
// 0 to `last` at its frame kFrames - 1, which are the command's frames 1
// and kFrames (files 001 to 005).
struct Animated {
    double first, last;
    bool animated() const { return first != last; }
    // MLT's property text.
    std::string mlt() const
    {
        if (!animated())
            return Number(first);
        return "0=" + Number(first) + ";" + std::to_string(kFrames - 1) + "=" + Number(last);
    }
};

// The command's text for a control: a constant, or keys at the sequence's
// first and last frames. `value` turns the first or last value into text.
template <typename Text>
std::string
CommandKeys(bool animated, Text value)
{
    if (!animated)
        return value(false);
    return "1:" + value(false) + ";" + std::to_string(kFrames) + ":" + value(true);
}

struct MeltControls {
    const char* name;
    Animated x, y, radius;
    const char* mode;
    bool maintainAlpha;
    Animated blend;

    // The filter's properties on melt's command line, by parameter index.
    std::vector<std::string> properties() const
    {
        return {"0=" + x.mlt(),
                "1=" + y.mlt(),
                "2=" + radius.mlt(),
                std::string("3=") + mode,
                std::string("4=") + (maintainAlpha ? "1" : "0"),
                "5=" + blend.mlt()};
    }
    // tintpick's flags for the clip at `size` x `size`: the point in pixels,
    // the radius as value x 200 pixels (x `radiusScale`), with the same keys.
    std::vector<std::string> flags(int size = kSize, double radiusScale = 1) const
    {
        auto point = [&](bool last) {
            return Number((last ? x.last : x.first) * size) + ","
                   + Number((last ? y.last : y.first) * size);
        };
        auto scaled = [](const Animated& a, double scale) {
            return [&a, scale](bool last) { return Number((last ? a.last : a.first) * scale); };
        };
        std::vector<std::string> f {
            "--point", CommandKeys(x.animated() || y.animated(), point),
            "--radius", CommandKeys(radius.animated(), scaled(radius, radiusScale * 200)),
            "--mode", mode,
            "--blend", CommandKeys(blend.animated(), scaled(blend, 1))};
        if (maintainAlpha)
            f.push_back("--maintain-alpha");
        return f;
    }
    // The same controls held at their first values.
    MeltControls held() const
    {
        MeltControls h = *this;
        for (Animated* a : {&h.x, &h.y, &h.radius, &h.blend})
            a->last = a->first;
        return h;
    }
};

const MeltControls kFixedFill {"fixed-fill", {0.25, 0.25}, {0.75, 0.75}, {0.1, 0.1}, "all", false,
                               {0, 0}};
const MeltControls kFixedAlphaBlend {"fixed-alpha-blend", {0.5, 0.5}, {0.5, 0.5}, {0.05, 0.05},
                                     "including-alpha", true, {0.3, 0.3}};
// Fractions that are exact in binary, and stay exact interpolated at a
// quarter's steps and scaled to pixels, so that MLT's values and the
// command's are the same numbers.
const MeltControls kKeyframed {"keyframed", {0.25, 0.75}, {0.75, 0.25}, {0.0625, 0.125},
                               "all-premultiplied", false, {0, 0.5}};

class MeltTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path(testing::TempDir())
                / ("bridge-melt-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "in");
        // Moving colours; alpha 0 in the left quarter, rising across the
        // rest and with the frame number.
        Result r = RunCommand({FFMPEG_EXECUTABLE, "-nostdin", "-v", "error", "-y",
                               "-filter_complex",
                               "testsrc2=s=64x64:d=0.2:r=25,format=rgba,"
                               "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
                               "a='if(lt(X,16),0,min(255,X*3+N*40))'",
                               (m_dir / "in/%03d.png").string()});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(fs::exists(m_dir / ("in/00" + std::to_string(kFrames) + ".png")));
        std::ofstream(m_dir / "profile") << "description=test\nframe_rate_num=25\n"
                                            "frame_rate_den=1\nwidth=64\nheight=64\n"
                                            "progressive=1\nsample_aspect_num=1\n"
                                            "sample_aspect_den=1\ndisplay_aspect_num=1\n"
                                            "display_aspect_den=1\ncolorspace=709\n";
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(m_dir);
    }

    Environment MeltEnvironment(const std::string& data = MLT_DATA_DIR) const
    {
        return {{"FREI0R_PATH", BRIDGE_DIR}, {"MLT_DATA", data}};
    }

    // melt with `args` between the producer and the consumer, into `out`.
    //
    // melt itself, with no filter at all, now and then never gets its
    // consumer going when the CPU it runs on is busy: it writes no frame and
    // then exits 0 or waits for ever (3 of 12 runs of plain melt beside six
    // busy loops on its core). Such a run, and only such a run, is made
    // again, twice at most; a run that wrote any frame, or failed, stands.
    Result Melt(const std::string& producer, const std::vector<std::string>& args,
                const std::string& out, Environment env, std::vector<std::string> consumer = {})
    {
        std::vector<std::string> argv {"-quiet", "-profile", (m_dir / "profile").string(),
                                       producer};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-consumer", "avformat:" + (m_dir / out / "%03d.png").string(),
                                 "vcodec=png", "pix_fmt=rgba"});
        argv.insert(argv.end(), consumer.begin(), consumer.end());
        ProcessOptions options;
        for (const auto& [name, value] : env)
            options.environment.emplace_back(name, value);
        options.deadline  = std::chrono::seconds(30);
        options.hangFails = false;
        for (int run = 1;; ++run) {
            fs::remove_all(m_dir / out);
            fs::create_directories(m_dir / out);
            Result r     = RunProcess(MELT_EXECUTABLE, argv, options);
            bool nothing = fs::is_empty(m_dir / out) && (r.code == 0 || r.timedOut);
            if (!nothing || run == 3) {
                EXPECT_FALSE(r.timedOut) << "melt had not ended 30 s after it started, " << run
                                         << " times, with no frame written";
                return r;
            }
            std::printf("melt wrote no frame (%s); once more\n",
                        r.timedOut ? "killed after 30 s" : "exit 0");
        }
    }

    Result MeltFilter(const MeltControls& c, const std::string& out,
                      std::vector<std::string> extra = {}, Environment env = {})
    {
        std::vector<std::string> args {"-attach", "frei0r.tintpick"};
        for (const std::string& p : c.properties())
            args.push_back(p);
        args.insert(args.end(), extra.begin(), extra.end());
        if (env.empty())
            env = MeltEnvironment();
        return Melt("avformat:" + (m_dir / "in/%03d.png").string(), args, out, env);
    }

    // The command on the whole sequence in `input`, into `out`: one
    // `tintpick render` with the controls' keys.
    void ReferenceClip(const MeltControls& c, const std::string& out, const std::string& input = "in",
                       int size = kSize, double radiusScale = 1)
    {
        fs::create_directories(m_dir / out);
        std::vector<std::string> args {TINTPICK_EXE,
                                       "render",
                                       (m_dir / input / "%03d.png").string(),
                                       (m_dir / out / "%03d.png").string(),
                                       "--frames",
                                       "1-" + std::to_string(kFrames),
                                       "--threads",
                                       "1",
                                       "--quiet"};
        std::vector<std::string> flags = c.flags(size, radiusScale);
        args.insert(args.end(), flags.begin(), flags.end());
        Result r = RunCommand(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    static std::string FrameName(int frame)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%03d.png", frame + 1);
        return name;
    }

    void ExpectSameFrames(const std::string& folder, const std::string& reference)
    {
        EXPECT_FALSE(fs::exists(m_dir / folder / FrameName(kFrames))) << "more frames than the input";
        for (int f = 0; f < kFrames; ++f) {
            SCOPED_TRACE(folder + " frame " + std::to_string(f));
            std::vector<uint8_t> got = ReadRgba(m_dir / folder / FrameName(f));
            std::vector<uint8_t> expected = ReadRgba(m_dir / reference / FrameName(f));
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }

    fs::path m_dir;
};



TEST_F(MeltTest, DescribesEveryParameterWithItsRangeDefaultAndChoices)
{
    fs::path out = m_dir / "query.txt";
    std::vector<std::string> argv {"/bin/sh", "-c",
                                   std::string(MELT_EXECUTABLE)
                                       + " -query filter=frei0r.tintpick > " + out.string()};
    Result r = RunCommand(argv, MeltEnvironment());
    ASSERT_EQ(r.code, 0) << r.err;
    std::string text = ReadFile(out);
    // In order: each parameter's identifier, title, range and default.
    const std::vector<std::string> expected {
        "identifier: frei0r.tintpick",
        "identifier: 0", "title: Sample Point X", "type: float", "minimum: 0", "maximum: 1",
        "default: 0.5", "animation: yes",
        "identifier: 1", "title: Sample Point Y", "type: float", "minimum: 0", "maximum: 1",
        "default: 0.5", "animation: yes",
        "identifier: 2", "title: Sample Radius", "minimum: 0.0025", "maximum: 1", "default: 0.05",
        "animation: yes",
        "identifier: 3", "title: Average Pixel Colors", "type: string", "- skip-empty", "- all",
        "- all-premultiplied", "- including-alpha", "default: skip-empty", "animation: no",
        "widget: combo",
        "identifier: 4", "title: Maintain Original Alpha", "type: boolean", "default: 0",
        "identifier: 5", "title: Blend With Original", "minimum: 0", "maximum: 1", "default: 0",
        "animation: yes"};
    size_t at = 0;
    for (const std::string& line : expected) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' after offset " << at << " in\n"
                                            << text;
        at = found + line.size();
    }
    EXPECT_EQ(text.find("identifier: 6"), std::string::npos) << text;
}



TEST_F(MeltTest, FixedControlsGiveTheTintpickCommandsFrames)
{
    for (const MeltControls* c : {&kFixedFill, &kFixedAlphaBlend}) {
        SCOPED_TRACE(c->name);
        Result r = MeltFilter(*c, std::string("out-") + c->name);
        ASSERT_EQ(r.code, 0) << r.err;
        ReferenceClip(*c, std::string("ref-") + c->name);
        ExpectSameFrames(std::string("out-") + c->name, std::string("ref-") + c->name);
    }
    EXPECT_NE(ReadRgba(m_dir / "out-fixed-fill" / FrameName(0)),
              ReadRgba(m_dir / "out-fixed-alpha-blend" / FrameName(0)));
}



TEST_F(MeltTest, KeyframedControlsGiveEachFramesValues)
{
    Result r = MeltFilter(kKeyframed, "out");
    ASSERT_EQ(r.code, 0) << r.err;
    ReferenceClip(kKeyframed, "ref");
    ExpectSameFrames("out", "ref");
    // The values did move: the last frame differs from what the first
    // frame's values would make of it.
    ReferenceClip(kKeyframed.held(), "first-values");
    EXPECT_NE(ReadRgba(m_dir / "out" / FrameName(kFrames - 1)),
              ReadRgba(m_dir / "first-values" / FrameName(kFrames - 1)));
}



TEST_F(MeltTest, SliceThreadingRequestedWithOneSliceInThePoolStaysRight)
{
    // With threads=N on the filter, MLT hands one instance horizontal
    // strips from N threads at once. MLT takes no more slices than its pool
    // has, so MLT_SLICES_COUNT=1 keeps the frame whole; the bridge's own
    // turn-taking keeps the frames' memory apart either way.
    Environment env = MeltEnvironment();
    env.emplace_back("MLT_SLICES_COUNT", "1");
    Result r = MeltFilter(kFixedFill, "out", {"threads=4"}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    ReferenceClip(kFixedFill, "ref");
    ExpectSameFrames("out", "ref");
}



TEST_F(MeltTest, APreviewAtHalfResolutionSamplesTheSamePartOfThePicture)
{
    // The picture melt hands the filter at half size.
    Result r = Melt("avformat:" + (m_dir / "in/%03d.png").string(), {}, "half", MeltEnvironment(),
                    {"scale=0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(ReadRgba(m_dir / "half" / FrameName(0)).size(), size_t(32 * 32 * 4));

    // With the build tree's data folder MLT halves the radius too: the
    // disc covers what it covers at full size.
    std::vector<std::string> args {"-attach", "frei0r.tintpick"};
    for (const std::string& p : kFixedFill.properties())
        args.push_back(p);
    r = Melt("avformat:" + (m_dir / "in/%03d.png").string(), args, "out", MeltEnvironment(),
             {"scale=0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("resolution_scale.yml"), std::string::npos) << r.err;
    ReferenceClip(kFixedFill, "ref", "half", 32, 0.5);
    ExpectSameFrames("out", "ref");

    // MLT's own data folder has no entry for the bridge: the radius stays
    // value x 200 pixels of the smaller picture, twice the part, and the
    // bridge says which lines are missing from which file.
    r = Melt("avformat:" + (m_dir / "in/%03d.png").string(), args, "out-system",
             {{"FREI0R_PATH", BRIDGE_DIR}}, {"scale=0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(r.err, "/frei0r/resolution_scale.yml has no entry for tintpick"), 1u) << r.err;
    EXPECT_NE(r.err.find("add the two lines \"tintpick:\" and \"  2: 1.0\""), std::string::npos)
        << r.err;
    ReferenceClip(kFixedFill, "ref-system", "half", 32, 1);
    ExpectSameFrames("out-system", "ref-system");
}

TEST_F(MeltTest, EditorProjectsWithAKeyframedPointRenderTheCommandsFrames)
{
    // A Kdenlive project (parameters by name, times as Kdenlive writes
    // them) and a Shotcut project (parameters by index), each with the
    // keyframed controls above; melt renders them as the editors do.
    ReferenceClip(kKeyframed, "ref");
    for (const char* project : {"keyframed-point.kdenlive", "keyframed-point.mlt"}) {
        SCOPED_TRACE(project);
        std::string text = ReadFile(fs::path(PROJECTS_DIR) / project);
        ASSERT_EQ(Count(text, "@INPUT@"), 1u) << "one clip in " << project;
        text.replace(text.find("@INPUT@"), 7, (m_dir / "in/%03d.png").string());
        std::ofstream(m_dir / project) << text;
        std::string out = std::string("out-") + project;
        Result r = Melt((m_dir / project).string(), {}, out, MeltEnvironment());
        ASSERT_EQ(r.code, 0) << r.err;
        ExpectSameFrames(out, "ref");
    }
}



TEST_F(MeltTest, AnInstalledCopyRendersThroughItsInstalledPathsAlone)
{
    fs::path prefix = m_dir / "prefix";
    Result r = RunCommand({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* file : {"lib/frei0r-1/tintpick.so", "share/tintpick/mlt/filter_frei0r.tintpick.yml",
                             "share/tintpick/mlt/resolution_scale.yml",
                             "share/kdenlive/effects/frei0r_tintpick.xml",
                             "share/shotcut/qml/filters/tintpick/meta.qml",
                             "share/shotcut/qml/filters/tintpick/ui.qml",
                             "share/shotcut/qml/filters/tintpick/vui.qml"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // No folder that looks like MLT's data folder and is not one: MLT_DATA
    // pointed at it would lose the rest of MLT. The install says where the
    // description is and what to do with it.
    EXPECT_FALSE(fs::exists(prefix / "share/mlt-7"));
    EXPECT_NE(r.out.find("is in " + (prefix / "share/tintpick/mlt").string() + "/ for you to copy "
                         "into MLT's frei0r/ folder"),
              std::string::npos) << r.out;
    if (!fs::exists(prefix / INSTALLED_MODULE))
        GTEST_SKIP() << "this tree installs no module at " << INSTALLED_MODULE
                     << " (the module's install rule is not here), so the installed bridge "
                        "has nothing to load";

    // Nothing of the build tree: the installed bridge on FREI0R_PATH, MLT's
    // own data folder, no TINTPICK_MODULE.
    std::vector<std::string> args {"-attach", "frei0r.tintpick"};
    for (const std::string& p : kFixedAlphaBlend.properties())
        args.push_back(p);
    unsetenv("TINTPICK_MODULE");
    r = Melt("avformat:" + (m_dir / "in/%03d.png").string(), args, "out",
             {{"FREI0R_PATH", (prefix / "lib/frei0r-1").string()}});
    ASSERT_EQ(r.code, 0) << r.err;
    ReferenceClip(kFixedAlphaBlend, "ref");
    ExpectSameFrames("out", "ref");
}



// A prefix whose share/mlt-7 is MLT's data folder (MLT's own prefix, as
// /usr is for Debian's MLT; here a whole copy of the system's, made of
// links): the description is installed into it and MLT reads it; the
// install names the radius's missing entry until the two lines are there.
TEST_F(MeltTest, InstalledBesideMltTheDescriptionIsWhereMltReadsIt)
{
    const fs::path prefix = m_dir / "mlt-prefix", data = prefix / "share/mlt-7";
    fs::create_directories(data / "frei0r");
    for (const auto& e : fs::directory_iterator(SYSTEM_MLT_DATA_DIR))
        if (e.path().filename() != "frei0r")
            fs::create_symlink(e.path(), data / e.path().filename());
    for (const auto& e : fs::directory_iterator(fs::path(SYSTEM_MLT_DATA_DIR) / "frei0r"))
        fs::copy_file(e.path(), data / "frei0r" / e.path().filename());

    Result r = RunCommand({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(data / "frei0r/filter_frei0r.tintpick.yml"));
    const std::string missing = (data / "frei0r/resolution_scale.yml").string()
                                + " has no entry for tintpick";
    EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Add these two lines to it"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ntintpick:\n  2: 1.0"), std::string::npos) << r.out;

    // MLT reads the description there: the mode's choices are the bridge's.
    fs::path out = m_dir / "query.txt";
    Environment env {{"FREI0R_PATH", BRIDGE_DIR}, {"MLT_DATA", data.string()}};
    r = RunCommand({"/bin/sh", "-c",
                    std::string(MELT_EXECUTABLE) + " -query filter=frei0r.tintpick > " + out.string()},
                   env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(ReadFile(out).find("- all-premultiplied"), std::string::npos) << ReadFile(out);

    // The lines added, the install has nothing to say and previews scale.
    std::ofstream(data / "frei0r/resolution_scale.yml", std::ios::app) << "tintpick:\n  2: 1.0\n";
    r = RunCommand({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("has no entry for tintpick"), std::string::npos) << r.out;
    std::vector<std::string> args {"-attach", "frei0r.tintpick"};
    for (const std::string& p : kFixedFill.properties())
        args.push_back(p);
    r = Melt("avformat:" + (m_dir / "in/%03d.png").string(), args, "out", env, {"scale=0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("resolution_scale.yml"), std::string::npos) << r.err;
    Result half = Melt("avformat:" + (m_dir / "in/%03d.png").string(), {}, "half", env, {"scale=0.5"});
    ASSERT_EQ(half.code, 0) << half.err;
    ReferenceClip(kFixedFill, "ref", "half", 32, 0.5);
    ExpectSameFrames("out", "ref");
}

}  // namespace
