// GeglTest.cpp: the operation inside GEGL, through the `gegl` command, as
// a user's shell script drives it.
//
// GEGL finds the operation in $XDG_DATA_HOME/gegl-0.4/plug-ins, where each
// test links the build tree's file. Each render must hold the samples
// `tintpick render` writes for the same picture and controls (GEGL writes
// 16-bit PNG, so an 8-bit result k comes back as k × 257): 8-bit and 16-bit
// inputs, a linear float buffer (which the operation takes at 8 bits in its
// perceptual encoding), a buffer whose region does not start at 0,0 (the
// point is in the buffer's coordinates), and another module's controls as
// the operation's properties. The gegl command exits 0 whatever happens, so
// every check is on pixels and on what it printed: a module that fails
// must give GEGL's warning with the reason and a transparent picture,
// never the input unchanged.

#include "AppRunners.h"
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace editortest;

struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> chain;  // the operations after "--"
    std::vector<std::string> flags;  // the same for tintpick render
};

class GeglTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestFolder("gegl");
        fs::create_directories(m_dir / "data/gegl-0.4/plug-ins");
        fs::create_symlink(GEGL_OPERATION, m_dir / "data/gegl-0.4/plug-ins/tintpick.so");
        WriteTranslucentFixture(m_dir / "translucent.png", 4);
        WriteDeepFixture(m_dir / "deep.png");
    }

    // A 16-bit RGBA picture whose values are not all multiples of 257.
    void WriteDeepFixture(const fs::path& path)
    {
        std::vector<uint16_t> s;
        for (int y = 0; y < kFixtureHeight; ++y)
            for (int x = 0; x < kFixtureWidth; ++x)
                s.insert(s.end(), {uint16_t(x * 1000 + 7), uint16_t(65535 - y * 1200),
                                   uint16_t((x * y * 611) % 65536),
                                   uint16_t(x < 16 ? 0 : std::min(65535, x * 900 + y * 300))});
        auto out = OIIO::ImageOutput::create(path.string());
        OIIO::ImageSpec spec(kFixtureWidth, kFixtureHeight, 4, OIIO::TypeDesc::UINT16);
        spec.alpha_channel = 3;
        spec.attribute("oiio:UnassociatedAlpha", 1);
        ASSERT_TRUE(out && out->open(path.string(), spec)
                    && out->write_image(OIIO::TypeDesc::UINT16, s.data()) && out->close());
    }

    ProcessResult gegl(const fs::path& in, const fs::path& out, const std::vector<std::string>& chain,
                       const fs::path& module = {}) const
    {
        std::vector<std::string> args = {in.string(), "-o", out.string(), "--"};
        args.insert(args.end(), chain.begin(), chain.end());
        return RunGegl(GEGL_EXECUTABLE, args, environment(), module);
    }

    std::vector<std::pair<std::string, std::string>> environment() const
    {
        return {{"XDG_DATA_HOME", (m_dir / "data").string()},
                {"XDG_CACHE_HOME", (m_dir / "cache").string()}};
    }

    fs::path m_dir;
};



TEST_F(GeglTest, RendersEveryDepthAndRegionAsTheCommandDoes)
{
    const std::string sample = SAMPLE_PICTURE;
    const std::string fixture = (m_dir / "translucent.png").string();
    const std::vector<std::string> alphaBlend = {
        "sample-point-x=40", "sample-point-y=30", "sample-radius=12.5",
        "average-pixel-colors=including-alpha", "maintain-original-alpha=true",
        "blend-with-original=0.25"};
    const std::vector<std::string> alphaBlendFlags = {
        "--point", "40,30", "--radius", "12.5", "--mode", "including-alpha", "--maintain-alpha",
        "--blend", "0.25"};
    auto with = [](std::vector<std::string> before, const std::vector<std::string>& after) {
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::vector<Case> cases = {
        {"sample-fill", sample,
         {"tintpick:tintpick", "sample-point-x=70", "sample-point-y=305", "sample-radius=40",
          "average-pixel-colors=all"},
         {"--point", "70,305", "--radius", "40", "--mode", "all"}},
        {"sample-alpha-blend", sample, with({"tintpick:tintpick"}, alphaBlend), alphaBlendFlags},
        {"translucent-defaults", fixture, {"tintpick:tintpick"}, {}},
        {"translucent-premultiplied", fixture,
         {"tintpick:tintpick", "sample-point-x=63", "sample-point-y=0", "sample-radius=200",
          "average-pixel-colors=all-premultiplied", "maintain-original-alpha=true",
          "blend-with-original=0.6"},
         {"--point", "63,0", "--radius", "200", "--mode", "all-premultiplied", "--maintain-alpha",
          "--blend", "0.6"}},
        {"translucent-alpha-blend", fixture, with({"tintpick:tintpick"}, alphaBlend), alphaBlendFlags},
        {"deep", (m_dir / "deep.png").string(), with({"tintpick:tintpick"}, alphaBlend),
         alphaBlendFlags},
        // A linear float buffer is taken in its perceptual encoding.
        {"linear-float", fixture,
         with({"gegl:convert-format", "format=RGBA float", "tintpick:tintpick"}, alphaBlend),
         alphaBlendFlags},
        // The region starts at (10, 5); the point is in its coordinates.
        {"translated", fixture,
         {"gegl:translate", "x=10", "y=5", "tintpick:tintpick", "sample-point-x=34",
          "sample-point-y=23", "sample-radius=12", "average-pixel-colors=all"},
         {"--point", "24,18", "--radius", "12", "--mode", "all"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path got = m_dir / (c.name + ".gegl.png"), want = m_dir / (c.name + ".tintpick.png");
        ProcessResult r = gegl(c.input, got, c.chain);
        ASSERT_TRUE(fs::exists(got)) << r.out << r.err;
        EXPECT_EQ(r.err.find("tintpick-WARNING"), std::string::npos) << r.err;
        TintpickRender(TINTPICK_EXE, c.input, want, c.flags);
        EXPECT_EQ(Difference(ReadPicture(got), ReadPicture(want)), "") << r.err;
    }
}



// What `gegl --info` shows is the module's controls, as `tintpick info`
// shows them.
TEST_F(GeglTest, PropertiesAreTheModulesControls)
{
    ProcessResult r = RunGegl(GEGL_EXECUTABLE, {"--info", "tintpick:tintpick"}, environment());
    for (const char* line :
         {"sample-point-x       [gdouble] Sample Point: x in pixels of the buffer (default: 50.000000)",
          "sample-radius        [gdouble] Sample Radius: 0.5 to 200.0 (default: 10.000000)",
          "average-pixel-colors [TintpickChoicesaverage_pixel_colors] Average Pixel Colors",
          "maintain-original-alpha [gboolean] Maintain Original Alpha (default: FALSE)",
          "blend-with-original  [gdouble] Blend With Original: 0.0 to 1.0 (default: 0.000000)",
          "title                Tintpick"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}



// Another module built to the contract: its controls are the properties,
// and reach it with the values given.
TEST_F(GeglTest, OtherModulesControlsAreTheProperties)
{
    fs::path got = m_dir / "other.png";
    ProcessResult r = gegl(m_dir / "translucent.png", got,
                           {"tintpick:tintpick", "channel=blue", "gain=2.5", "invert=true",
                            "centre-x=7", "centre-y=9"},
                           OTHER_MODULE);
    Picture p = ReadPicture(got);
    ASSERT_EQ(p.channels, 4) << r.err;
    // Red round(Gain × 50), green Channel × 10 + Invert, blue and alpha the
    // point's x and y.
    EXPECT_EQ(p.at(3, 3, 0), 125 * 257);
    EXPECT_EQ(p.at(3, 3, 1), 31 * 257);
    EXPECT_EQ(p.at(3, 3, 2), 7 * 257);
    EXPECT_EQ(p.at(3, 3, 3), 9 * 257);
}



// A module that fails, crashes or cannot be found: GEGL's warning with the
// reason, and a transparent picture, not the input; a crash costs the
// render, not the gegl command, which goes on to write its file.
TEST_F(GeglTest, ModuleThatFailsGivesAWarningAndNoPicture)
{
    struct Failing {
        std::string name;
        fs::path module;
        std::string warning;
    };
    const std::vector<Failing> failing = {
        {"render-fails", BAD_RENDER_MODULE,
         "tintpick:tintpick failed: the effect module bad_module_render.so failed: render "
         "command failed with code -50"},
        {"crashes", CRASHING_MODULE,
         "tintpick:tintpick failed: the effect module crashing_module.so crashed (SIGSEGV) during "
         "the render"},
        {"missing", m_dir / "nowhere.so",
         "tintpick:tintpick failed: the effect module cannot be used: cannot load module"},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        fs::path got = m_dir / (f.name + ".png");
        ProcessResult r = gegl(m_dir / "translucent.png", got, {"tintpick:tintpick"}, f.module);
        EXPECT_NE(r.err.find("tintpick-WARNING"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.warning), std::string::npos) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        if (f.name == "crashes")
            ASSERT_TRUE(fs::exists(got)) << r.err;
        if (fs::exists(got)) {
            Picture p = ReadPicture(got);
            for (uint16_t v : p.samples)
                ASSERT_EQ(v, 0) << "the picture is not left transparent";
        }
    }
}

}  // namespace
