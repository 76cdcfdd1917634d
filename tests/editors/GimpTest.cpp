// GimpTest.cpp: the plug-in inside GIMP 2.10, driven headless through its
// batch mode, as a user's script drives it.
//
// One GIMP run renders every case in turn (each picture loaded, prepared as
// the case says, filtered through plug-in-tintpick and exported as PNG with
// the colour under transparent pixels kept), and each output must hold the
// samples `tintpick render` writes for the same picture and controls: byte
// for byte for 8-bit images, and at 16 bits for the others, where an 8-bit
// result k must come back as k × 257 (GIMP exports images above 8 bits as
// 16-bit PNG). A selection must leave the pixels outside it as they were; a
// layer's offsets move the point, which is in image pixels. Calls GIMP must
// refuse run in the same GIMP process, each in a batch command of its own
// (GIMP carries on with the next), and must give GIMP's own error with the
// plug-in's reason and write nothing. Modules that fail, crash or are other
// modules each get a run with a profile of their own, since GIMP registers
// the plug-in's arguments once per profile.
//
// GIMP exits 0 even when a batch command fails, so every check is on
// pixels and on what GIMP printed.

#include "AppRunners.h"
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace editortest;

// A plug-in call: the procedure's control arguments, and the same
// controls as tintpick flags.
struct Controls {
    std::string arguments;
    std::vector<std::string> flags;
};

const Controls kFill {"70 305 40 2 0 0.0", {"--point", "70,305", "--radius", "40", "--mode", "all"}};
const Controls kSampleBlend {"320 180 25 4 1 0.3",
                             {"--point", "320,180", "--radius", "25", "--mode", "including-alpha",
                              "--maintain-alpha", "--blend", "0.3"}};
const Controls kDefaults {"50 50 10 1 0 0", {}};
const Controls kPremultiplied {"63 0 200 3 1 0.6",
                               {"--point", "63,0", "--radius", "200", "--mode",
                                "all-premultiplied", "--maintain-alpha", "--blend", "0.6"}};
const Controls kAlphaBlend {"40 30 12.5 4 1 0.25",
                            {"--point", "40,30", "--radius", "12.5", "--mode", "including-alpha",
                             "--maintain-alpha", "--blend", "0.25"}};
const Controls kAll {"24 18 12 2 0 0", {"--point", "24,18", "--radius", "12", "--mode", "all"}};

// How a case opens its picture: Scheme that binds `image` and `layer`
// from the file IN.
const char kLoad[] = "(image (car (gimp-file-load RUN-NONINTERACTIVE \"@IN@\" \"@IN@\")))"
                     "(layer (car (gimp-image-get-active-layer image)))";
// The fixture as a layer at (30, 20) of a larger image.
const char kOffsetLayer[] = "(image (car (gimp-image-new 200 150 RGB)))"
                            "(layer (car (gimp-file-load-layer RUN-NONINTERACTIVE image \"@IN@\")))";

struct Case {
    std::string name;
    std::string input;  // a fixture's file name, or the sample's path
    Controls controls;
    std::string prepare = {};  // Scheme run after opening
    std::string open    = kLoad;
    std::string mode    = "RUN-NONINTERACTIVE";
    std::string finish  = {};  // Scheme run after the filter, before the export
    // Half floats hold 11 significant bits, so a 16-bit export of k / 255
    // is only k × 257 to within its rounding: compared at 8 bits.
    bool eightBits = false;
};

class GimpTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestFolder("gimp");
        WriteTranslucentFixture(m_dir / "translucent.png", 4);
        WriteTranslucentFixture(m_dir / "grey.png", 2);
        WriteTranslucentFixture(m_dir / "opaque.png", 3);
        WriteTranslucentFixture(m_dir / "grey-opaque.png", 1);
    }

    fs::path input(const std::string& name) const
    {
        return name.find('/') != std::string::npos ? fs::path(name) : m_dir / name;
    }

    // GIMP with a profile of its own that finds the build tree's plug-in.
    ProcessResult runGimp(const std::string& profile, const std::vector<std::string>& batches,
                          const fs::path& module = {}) const
    {
        return RunGimp(GIMP_EXECUTABLE, m_dir / profile, GIMP_PLUGINS_DIR, batches, module);
    }

    // The batch command of one case: open, prepare, filter, export.
    std::string script(const Case& c) const
    {
        std::string open = c.open;
        Replace(open, "@IN@", input(c.input).string());
        std::string out = (m_dir / (c.name + ".gimp.png")).string();
        return "(let* (" + open + ") " + c.prepare + " (plug-in-tintpick " + c.mode
               + " image layer " + c.controls.arguments + ") " + c.finish + " (file-png-save2 RUN-NONINTERACTIVE "
               + "image layer \"" + out + "\" \"" + out + "\" 0 9 0 0 0 0 0 0 1) "
               + "(gimp-image-delete image))";
    }

    static void Replace(std::string& text, const std::string& from, const std::string& to)
    {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    fs::path m_dir;
};



TEST_F(GimpTest, RendersEveryPrecisionLayoutAndSelectionAsTheCommandDoes)
{
    const std::string sample = SAMPLE_PICTURE;
    const std::vector<Case> cases = {
        {"sample-fill", sample, kFill},
        {"sample-alpha-blend", sample, kSampleBlend},
        {"translucent-defaults", "translucent.png", kDefaults},
        {"translucent-premultiplied", "translucent.png", kPremultiplied},
        {"translucent-alpha-blend", "translucent.png", kAlphaBlend},
        // The previous call's values, whatever the arguments say.
        {"last-values", "translucent.png", {"0 0 1 1 0 0", kAlphaBlend.flags}, "", kLoad,
         "RUN-WITH-LAST-VALS"},
        {"u16", "translucent.png", kAlphaBlend, "(gimp-image-convert-precision image PRECISION-U16-GAMMA)"},
        {"half", "translucent.png", kPremultiplied,
         "(gimp-image-convert-precision image PRECISION-HALF-GAMMA)", kLoad, "RUN-NONINTERACTIVE",
         "", true},
        // GIMP exports a linear image's values as they are, so it is
        // converted back to perceptual values first, by GIMP.
        {"float-linear", "translucent.png", kAlphaBlend,
         "(gimp-image-convert-precision image PRECISION-FLOAT-LINEAR)", kLoad,
         "RUN-NONINTERACTIVE", "(gimp-image-convert-precision image PRECISION-U16-GAMMA)"},
        {"grey", "grey.png", kAlphaBlend},
        {"grey-opaque", "grey-opaque.png", kAll},
        {"opaque", "opaque.png", kPremultiplied},
        // The point in image pixels: (54, 38) is (24, 18) of the layer.
        {"offsets", "translucent.png", {"54 38 12 2 0 0", kAll.flags},
         "(gimp-image-insert-layer image layer 0 0) (gimp-layer-set-offsets layer 30 20)",
         kOffsetLayer},
        {"selection", "translucent.png", kAll,
         "(gimp-image-select-rectangle image CHANNEL-OP-REPLACE 10 8 30 20)"},
    };
    // Calls GIMP must refuse, each in a batch command of its own.
    struct Refused {
        std::string name, arguments, prepare, message;
    };
    const std::vector<Refused> refused = {
        {"radius-out-of-range", "24 18 300 2 0 0", "",
         "failed on invalid input arguments: 'Sample Radius' must be between 0.5 and 200.0; got 300"},
        {"no-such-choice", "24 18 10 9 0 0", "",
         "failed on invalid input arguments: 'Average Pixel Colors' has choices 1 to 4; got 9"},
        {"indexed", "24 18 10 2 0 0",
         "(gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE "
         "FALSE \"\")",
         "failed: the image is indexed"},
        // GIMP refuses to write either, and the procedure must say so,
        // not succeed with the picture unchanged.
        {"layer-group", "24 18 10 2 0 0",
         "(let ((group (car (gimp-layer-group-new image)))) (gimp-image-insert-layer image group 0 0) "
         "(gimp-image-reorder-item image layer group 0) (set! layer group))",
         "failed: the drawable is a layer group"},
        {"locked-pixels", "24 18 10 2 0 0", "(gimp-item-set-lock-content layer TRUE)",
         "failed: the drawable's pixels are locked"},
    };

    std::vector<std::string> batches;
    for (const Case& c : cases)
        batches.push_back(script(c));
    for (const Refused& r : refused)
        batches.push_back(script({r.name, "translucent.png", {r.arguments, {}}, r.prepare}));
    // What GIMP registered: every argument's name and description.
    batches.push_back("(let loop ((i 3)) (if (< i (nth 6 (gimp-procedural-db-proc-info "
                      "\"plug-in-tintpick\"))) (let ((a (gimp-procedural-db-proc-arg "
                      "\"plug-in-tintpick\" i))) (gimp-message (string-append \"argument|\" "
                      "(cadr a) \"|\" (caddr a))) (loop (+ i 1)))))");

    ProcessResult r = runGimp("profile", batches);
    const std::string printed = r.out + r.err;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path got = m_dir / (c.name + ".gimp.png");
        ASSERT_TRUE(fs::exists(got)) << "GIMP wrote no " << got << "; it printed:\n" << printed;
        fs::path want = m_dir / (c.name + ".tintpick.png");
        TintpickRender(TINTPICK_EXE, input(c.input), want, c.controls.flags);
        Picture expected = ReadPicture(want);
        if (c.name == "selection") {
            // Outside the rectangle GIMP keeps the layer's own pixels.
            Picture original = ReadPicture(input(c.input));
            for (int y = 0; y < expected.height; ++y)
                for (int x = 0; x < expected.width; ++x)
                    if (!(x >= 10 && x < 40 && y >= 8 && y < 28))
                        for (int ch = 0; ch < expected.channels; ++ch)
                            expected.samples[(size_t(y) * expected.width + x) * expected.channels + ch]
                                = original.at(x, y, ch);
        }
        Picture result = ReadPicture(got);
        if (c.eightBits)
            for (Picture* p : {&result, &expected})
                for (uint16_t& v : p->samples)
                    v = uint16_t((v + 128) / 257);
        EXPECT_EQ(Difference(result, expected), "");
    }
    for (const Refused& f : refused) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(printed.find("Procedure execution of plug-in-tintpick " + f.message), std::string::npos)
            << printed;
        EXPECT_FALSE(fs::exists(m_dir / (f.name + ".gimp.png")));
    }
    for (const char* argument :
         {"argument|sample-point-x|Sample Point: x in image pixels from the left (default 50.0)",
          "argument|sample-point-y|Sample Point: y in image pixels from the top (default 50.0)",
          "argument|sample-radius|Sample Radius: 0.5 to 200.0 (default 10.0)",
          "argument|average-pixel-colors|Average Pixel Colors: 1 Skip Empty, 2 All, 3 All "
          "Premultiplied, 4 Including Alpha (default 1)",
          "argument|maintain-original-alpha|Maintain Original Alpha: 0 off, 1 on (default 0)",
          "argument|blend-with-original|Blend With Original: 0.0 to 1.0 (default 0.0)"})
        EXPECT_NE(printed.find(argument), std::string::npos) << argument << " in\n" << printed;
}



// Another module built to the contract: its own controls become the
// procedure's arguments, and reach it with the values given.
TEST_F(GimpTest, OtherModulesControlsAreTheProceduresArguments)
{
    // Channel (popup) 3, Gain 2.5, Invert on, Centre (7, 9).
    Case c {"other", "translucent.png", {"3 2.5 1 7 9", {}}};
    ProcessResult r = runGimp("profile", {script(c)}, OTHER_MODULE);
    Picture got = ReadPicture(m_dir / "other.gimp.png");
    // The module writes red round(Gain × 50), green Channel × 10 + Invert,
    // blue and alpha the point's x and y.
    ASSERT_EQ(got.channels, 4) << r.out << r.err;
    EXPECT_EQ(got.at(5, 5, 0), 125 * 257);
    EXPECT_EQ(got.at(5, 5, 1), 31 * 257);
    EXPECT_EQ(got.at(5, 5, 2), 7 * 257);
    EXPECT_EQ(got.at(5, 5, 3), 9 * 257);
}



// A module that fails, or is not there, or does not start: GIMP's error
// with the reason, and no picture written.
TEST_F(GimpTest, ModuleThatFailsGivesGimpsErrorAndNoPicture)
{
    struct Failing {
        std::string name;
        fs::path module;
        std::string arguments, message;
    };
    const std::vector<Failing> failing = {
        {"render-fails", BAD_RENDER_MODULE, "24 18 10 2 0 0",
         "Procedure execution of plug-in-tintpick failed: the effect module "
         "bad_module_render.so failed: render command failed with code -50"},
        {"missing", m_dir / "nowhere" / "Tintpick.so", "",
         "Procedure execution of plug-in-tintpick failed:"},
        {"start-fails", BAD_INIT_MODULE, "",
         "failed to start: global init command failed with code 7 (code 7): Bad module could not start."},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        ProcessResult r = runGimp(f.name, {script({f.name, "translucent.png", {f.arguments, {}}})},
                                  f.module);
        EXPECT_NE((r.out + r.err).find(f.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(m_dir / (f.name + ".gimp.png")));
    }
}



// A module that crashes takes only the plug-in's process down: GIMP says
// the plug-in crashed, the batch command fails, and no picture is written.
TEST_F(GimpTest, ModuleThatCrashesGivesGimpsCrashReport)
{
    ProcessResult r = runGimp("crash", {script({"crash", "translucent.png", {"1.0", {}}})},
                              CRASHING_MODULE);
    const std::string printed = r.out + r.err;
    EXPECT_NE(printed.find("Plug-in crashed"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Procedure execution of plug-in-tintpick failed"), std::string::npos)
        << printed;
    EXPECT_FALSE(fs::exists(m_dir / "crash.gimp.png"));
}

}  // namespace
