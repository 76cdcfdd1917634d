// The tintpick command, run as a user runs it: golden outputs for every
// mode, sequences with a broken frame, every error with its message and exit
// code, and round trips through PNG, TIFF and EXR.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Channels are ints, not bytes, so the tests can add and shift them without wrapping at 255. The
// order is alpha first, as in every brace list here, while pixel buffers in files are red, green,
// blue, alpha; WritePicture and ReadPicture do the swap. The defaulted comparison is what lets
// whole pictures be compared with one EXPECT_EQ.
struct Argb {
    int a, r, g, b;
    bool operator==(const Argb&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and prints mismatched pixels
// with it, in the same alpha-first order as the brace lists.
std::ostream&
operator<<(std::ostream& os, const Argb& p)
{
    return os << "(" << p.a << ", " << p.r << ", " << p.g << ", " << p.b << ")";
}

using Picture = std::vector<std::vector<Argb>>;  // [y][x]

using Result = ProcessResult;

using tooltest::Tintpick;

// Runs `command` through /bin/sh, as RunProcess runs a program (with its
// deadline, and nothing it starts left running); returns its exit status.
// What it prints on standard error is passed on.
int
Shell(const std::string& command)
{
    Result r = RunProcess("/bin/sh", {"-c", command});
    std::cerr << r.err;
    return r.code;
}

// Writes an 8-bit RGBA file whose format OpenImageIO picks from the extension. The picture needs
// at least one row, and all rows the width of the first. The ASSERT macros need a void function
// and return from this helper alone: the calling test runs on after a failure here.
void
WritePicture(const fs::path& path, const Picture& p)
{
    int h = int(p.size()), w = int(p[0].size());
    std::vector<uint8_t> bytes;
    // Reorders alpha-first pixels to red, green, blue, alpha. The casts keep the low eight bits,
    // so a channel of 256 would be stored as 0; test pictures must stay within 0 to 255.
    for (const auto& row : p)
        for (const Argb& c : row)
            bytes.insert(bytes.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), uint8_t(c.a)});
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    OIIO::ImageSpec imageSpec(w, h, 4, OIIO::TypeDesc::UINT8);
    // Tells OpenImageIO that the colours are not multiplied by alpha. Without it the writer would
    // take them as premultiplied and divide by alpha, which changes half-transparent pixels and
    // loses the colour stored under alpha 0.
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path.string(), imageSpec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes.data()));
    out->close();
}

// Reads a picture of one to four or more channels into alpha-first pixels, converted to 8 bits. A
// file that does not open records a failure and gives an empty picture. EXPECT is used because the
// ASSERT macros cannot stand in a function that returns a value.
Picture
ReadPicture(const fs::path& path)
{
    OIIO::ImageSpec config;
    // The same hint as for writing, now for the reader: without it OpenImageIO multiplies colour
    // by alpha while loading, and the pixels would no longer match the bytes in the file.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    EXPECT_TRUE(in) << "cannot read " << path;
    if (!in)
        return {};
    const auto& imageSpec = in->spec();
    // The cast comes first so that the whole product is computed as size_t rather than int.
    std::vector<uint8_t> bytes(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    in->read_image(0, 0, 0, imageSpec.nchannels, OIIO::TypeDesc::UINT8, bytes.data());
    Picture p(imageSpec.height, std::vector<Argb>(imageSpec.width));
    for (int y = 0; y < imageSpec.height; ++y)
        for (int x = 0; x < imageSpec.width; ++x) {
            // Start of pixel (x, y) in the packed buffer. With width 5 and 4 channels, pixel (3,
            // 2) starts at (2 * 5 + 3) * 4 = byte 52.
            const uint8_t* v = &bytes[(size_t(y) * imageSpec.width + x) * imageSpec.nchannels];
            int n = imageSpec.nchannels;
            // One or two channels mean grey, which is spread over red, green and blue; three or
            // more are taken as colour. Where there is no alpha channel the pixel counts as
            // opaque, so an output saved without alpha compares equal to one saved with 255.
            if (n < 3)  // grey, and grey with alpha
                p[y][x] = {n == 2 ? v[1] : 255, v[0], v[0], v[0]};
            else
                p[y][x] = {n > 3 ? v[3] : 255, v[0], v[1], v[2]};
        }
    return p;
}

// The test picture: 5 x 5, sampled at (2, 2) with a radius of 0.5 (a disc of
// 1.3 pixels). The disc holds the centre, which weighs 0, and its four
// neighbours, which weigh 1: two opaque, two transparent.
Picture
Golden()
{
    // The filler has a colour and alpha of its own, so a disc that reached one pixel too far would
    // shift the averages in kFill.
    Picture p(5, std::vector<Argb>(5, Argb {64, 10, 20, 30}));
    p[2][1] = {255, 200, 100, 40};
    p[2][3] = {255, 100, 50, 20};
    p[1][2] = {0, 240, 240, 240};
    p[3][2] = {0, 60, 20, 0};
    p[2][2] = {255, 255, 255, 255};
    // The three corners lie outside the disc. With the filler's 64 they give source alphas of 0,
    // 64, 200 and 255, which the maintained-alpha and blend checks need to cover both ends and the
    // middle.
    p[0][0] = {0, 1, 2, 3};
    p[4][4] = {255, 9, 9, 9};
    p[0][4] = {200, 90, 80, 70};
    return p;
}

// The colour each mode fills with, worked out by hand:
//   skip empty: the two opaque neighbours, halved: (255, 150, 75, 30)
//   all: all four, quartered: alpha 510/4 = 127.5 -> 127, red 600/4 = 150,
//        green 410/4 = 102.5 -> 102, blue 300/4 = 75; alpha forced to 255
//   all premultiplied: 150*127/255 = 74.7 -> 74, 102*127/255 = 50.8 -> 50,
//        75*127/255 = 37.4 -> 37
//   including alpha: the sampled colour with its alpha
const std::map<std::string, Argb> kFill = {
    {"skip-empty", {255, 150, 75, 30}},
    {"all", {255, 150, 102, 75}},
    {"all-premultiplied", {255, 74, 50, 37}},
    {"including-alpha", {127, 150, 102, 75}},
};

// JSON without the spaces and line breaks between its tokens (for reports
// whose strings hold none).
std::string
Compact(const std::string& json)
{
    std::string s;
    // Drops spaces and newlines wherever they stand, inside strings too: a text of several words
    // has to be searched for with its words run together. For example, "threads": 2, becomes
    // "threads":2, whatever the indentation.
    for (char c : json)
        if (c != ' ' && c != '\n')
            s += c;
    return s;
}

// Builds names such as in.0007.png from "in" and 7, the spelling that both %04d and #### stand for
// in the patterns the tests pass. Four digits are a minimum: frame 10000 would take five.
std::string
FrameFile(const char* prefix, int frame)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.png", prefix, frame);
    return name;
}


// Gives each test an empty folder of its own in dir. The name joins the process id and the test's
// name, so tests run at the same time from several processes do not share files.
class ToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A parameterised test's name holds a '/': one folder, not two.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '.');
        dir = fs::path(testing::TempDir()) / ("tintpick-" + std::to_string(getpid()) + "-" + name);
        // Process ids come round again and a failed test leaves its folder behind, so leftovers
        // are cleared first. Otherwise checks that a file does or does not exist could answer for
        // an earlier run.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // A failed test's folder stays for a look.
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    fs::path dir;
};

}  // namespace



// Runs 4 modes x 2 alpha settings x 2 blends, 16 renders, and compares all 25 pixels of each. The
// expected pixel is built in steps: the mode's fill, then the kept alpha, then the mix with the
// source.
TEST_F(ToolTest, GoldenOutputsInEveryMode)
{
    Picture in = Golden();
    WritePicture(dir / "in.png", in);
    for (const auto& [mode, fill] : kFill)
        for (bool maintain : {false, true})
            for (const char* blend : {"0", "0.5"}) {
                std::vector<std::string> args = {"render", (dir / "in.png").string(),
                                                 (dir / "out.png").string(), "--point", "2,2",
                                                 "--radius", "0.5", "--mode", mode, "--blend",
                                                 blend};
                if (maintain)
                    args.push_back("--maintain-alpha");
                std::string what = mode + (maintain ? " maintained" : "") + " blend " + blend;
                Result r = Tintpick(args);
                // Stops the test rather than going on: out.png is reused by every pass, so after a
                // failed render the comparison would read the picture of the pass before.
                ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
                Picture out = ReadPicture(dir / "out.png");
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 5; ++x) {
                        // With including-alpha the kept alpha is the source's scaled by the fill's
                        // 127: a source of 255 gives 256 * 127 >> 8 = 127, 200 gives 201 * 127 >>
                        // 8 = 99, and 64 gives 65 * 127 >> 8 = 32. In the other modes the source
                        // alpha is taken over unchanged.
                        Argb src = in[y][x], e = fill;
                        if (maintain)
                            e.a = mode == "including-alpha"
                                      ? (src.a == 0 ? 0 : ((src.a + 1) * fill.a) >> 8)
                                      : src.a;
                        // The mix comes after the alpha step because it blends the final alpha
                        // too. For skip-empty, red 150 over a source red of 10 gives (150 + 10 +
                        // 1) >> 1 = 80; alpha 255 over 64 gives 320 >> 1 = 160. The text is
                        // wrapped in a string since two char pointers would compare by address.
                        if (std::string(blend) == "0.5") {
                            // Ratio 0x8000: (a * 0x8000 + b * 0x8000 + 0x8000) >> 16.
                            auto mix = [](int a, int b) { return (a + b + 1) >> 1; };
                            e = {mix(e.a, src.a), mix(e.r, src.r), mix(e.g, src.g), mix(e.b, src.b)};
                        }
                        EXPECT_EQ(out[y][x], e) << what << " at " << x << "," << y;
                    }
            }
}



TEST_F(ToolTest, FullBlendIsACopyAndJsonReportsTheColour)
{
    WritePicture(dir / "in.png", Golden());
    // No point is given, and the default (50, 50) lies outside this 5 x 5 picture. That does not
    // matter at blend 1, where the result is the input and no fill is needed.
    Result r = Tintpick({"render", (dir / "in.png").string(), (dir / "copy.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPicture(dir / "copy.png"), Golden()) << "colour under alpha 0 included";

    r = Tintpick({"render", (dir / "in.png").string(), (dir / "j.png").string(), "--point", "2,2",
                  "--radius", "0.5", "--mode", "all", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Hexadecimal 96, 66 and 4B are 150, 102 and 75, the "all" entry of kFill. The search includes
    // the space after the colon, so it also fixes how the report is laid out.
    EXPECT_NE(r.out.find("\"hex\": \"#96664B\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"succeeded\": 1"), std::string::npos) << r.out;
}



TEST_F(ToolTest, DefaultsComeFromTheModule)
{
    // Unset flags take the module's defaults: point (50, 50), radius 10,
    // skip empty, alpha not kept, no blend. A 101 x 101 picture, red inside
    // the default disc and blue beyond it, fills red.
    Picture p(101, std::vector<Argb>(101, Argb {255, 0, 0, 255}));
    // The red square reaches 12 pixels from (50, 50) each way, two more than the default radius of
    // 10. A default radius or point that had moved by more than that margin would take in blue and
    // change the fill.
    for (int y = 38; y <= 62; ++y)
        for (int x = 38; x <= 62; ++x)
            p[y][x] = {255, 255, 0, 0};
    WritePicture(dir / "in.png", p);
    Result r = Tintpick({"render", (dir / "in.png").string(), (dir / "out.png").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The corner was blue in the input, so red there shows that the fill was computed from the
    // disc and laid over the whole picture.
    EXPECT_EQ(ReadPicture(dir / "out.png")[0][0], (Argb {255, 255, 0, 0}));

    r = Tintpick({"info", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"identifierName\": \"ZORV Tintpick\""), std::string::npos);
    EXPECT_NE(r.out.find("\"allowed\": [\n"), std::string::npos);
    r = Tintpick({"info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Tintpick, v1.0"), std::string::npos) << r.out;
    // The range of years reads as one year while it is that year.
    int year = int(std::chrono::year_month_day(
                       std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()))
                       .year());
    std::string years = year == 2026 ? "2026" : "2026-" + std::to_string(year);
    EXPECT_NE(r.out.find("Copyright \xC2\xA9 " + years + " Vantor."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Skip Empty | All | All Premultiplied | Including Alpha"),
              std::string::npos) << r.out;
}



TEST_F(ToolTest, LocalizationReplacesTheModulesTexts)
{
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before tintpick is started to read it. The table replaces texts 0 and 2 and leaves the
    // rest out on purpose, so the checks below can see both kinds.
    std::ofstream(dir / "it.txt") << "# Italian\n"
                                     "$$$/Vantor/Tintpick/LStr/0002=Raggio di campionamento\n"
                                     "$$$/Vantor/Tintpick/LStr/0000=Tintpick, versione %ld.%ld\n";
    Result r = Tintpick({"info", "--localization", (dir / "it.txt").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"Raggio di campionamento\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tintpick, versione 1.0"), std::string::npos) << r.out;
    // Text 1 has no line in the table, so its built-in wording must still be shown.
    EXPECT_NE(r.out.find("\"Sample Point\""), std::string::npos) << "others keep their defaults";
    EXPECT_EQ(r.out.find("LStr/0002"), std::string::npos) << "keys only when asked";

    // --keys: each text beside its key, the localized ones marked.
    r = Tintpick({"info", "--keys", "--localization", (dir / "it.txt").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The match includes the index, the padding, the quotes and the line's end, so it fixes the
    // column layout as well as the mark; the next check shows that an untouched text ends its line
    // without the mark.
    EXPECT_NE(r.out.find("  2  $$$/Vantor/Tintpick/LStr/0002      \"Raggio di campionamento\"   "
                         "(localized)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1  $$$/Vantor/Tintpick/LStr/0001      \"Sample Point\"\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  5  $$$/Vantor/Tintpick/LStr/0005      \" \"\n"), std::string::npos)
        << r.out;
    // Run without a table, so no entry may be marked as localized. Compact also removes the spaces
    // within the text, which is why it is searched for as one word.
    r = Tintpick({"info", "--keys", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Compact(r.out).find(R"({"index":3,"key":"$$$/Vantor/Tintpick/LStr/0003","text":"AveragePixelColors","localized":false})"),
              std::string::npos) << r.out;

    WritePicture(dir / "in.png", Golden());
    // A radius of 900 is over the limit of 200. The usage error has to name the control by its
    // localized text and still show the flag, which is not translated.
    r = Tintpick({"render", (dir / "in.png").string(), (dir / "out.png").string(), "--localization",
                  (dir / "it.txt").string(), "--radius", "900"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("'Raggio di campionamento' (--radius) must be between"), std::string::npos)
        << r.err;

    // A line without an equals sign is a usage error that names the file and the line, counted
    // from 1.
    std::ofstream(dir / "bad.txt") << "no equals sign here\n";
    r = Tintpick({"info", "--localization", (dir / "bad.txt").string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("bad.txt:1"), std::string::npos) << r.err;
}



// Renders the same folder three times: all four frames, the same with --quiet, and a stepped range
// that leaves the broken frame out. One bad frame must not stop the others, but it turns the exit
// code into 1.
TEST_F(ToolTest, SequenceWithABrokenFrame)
{
    for (int f = 1; f <= 4; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "in.%04d.png", f);
        // Frame 3 has the right name but holds plain text, so it is found and fails only when it
        // is decoded.
        if (f == 3) {
            std::ofstream(dir / name) << "this is not a picture";
        } else {
            Picture p(4, std::vector<Argb>(4, Argb {255, 10 * f, 0, 0}));
            WritePicture(dir / name, p);
        }
    }
    // Input and output use different spellings of the same four-digit pattern, so both are tried
    // in one run.
    Result r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.####.png").string(),
                         "--frames", "1-4", "--point", "1,1", "--radius", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("frame 3 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.0003.png"), std::string::npos) << r.err;
    // Each frame is one flat colour with red 10 * f, and the average of a flat picture is that
    // colour: frame 4 must give red 40. As the colours differ, an output made from the wrong input
    // would be seen.
    for (int f : {1, 2, 4}) {
        char name[32];
        std::snprintf(name, sizeof name, "out.%04d.png", f);
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_EQ(ReadPicture(dir / name)[0][0], (Argb {255, 10 * f, 0, 0})) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "out.0003.png"));
    // Outputs pass through temporary names, and neither the finished frames nor the failed one may
    // leave such a file in the folder.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "left behind: " << entry.path();

    // With --quiet, the failure and the summary that counts it, nothing
    // about the frames that rendered.
    r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.####.png").string(),
                  "--frames", "1-4", "--point", "1,1", "--quiet"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("frame 3 failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 of 4 frames rendered in "), std::string::npos) << r.out;

    // A stepped range renders only its frames; quiet, a run without a
    // failure says nothing at all.
    fs::remove(dir / "out.0001.png");
    // The earlier runs wrote frames 1 and 2. With both removed, the existence checks below can
    // only speak about the stepped run.
    fs::remove(dir / "out.0002.png");
    // 2-4x2 means frames 2 and 4. The broken frame 3 is not among them, which is why this run
    // exits with 0 and prints nothing.
    r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.####.png").string(),
                  "--frames", "2-4x2", "--point", "1,1", "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir / "out.0002.png"));
    EXPECT_FALSE(fs::exists(dir / "out.0001.png"));
}



// Any file name renders as the picture it is: a name that exists is one
// picture however it reads as a pattern, %# and %% write '#' and '%' in
// other names, a frame field in the output of one picture is refused
// (naming the escapes) rather than taken by surprise, --literal-names takes
// both names as written, and --frames still makes an input a pattern.
TEST_F(ToolTest, AnyFileNameRenders)
{
    Picture p(4, std::vector<Argb>(4, Argb {255, 40, 50, 60}));
    for (const char* name : {"issue#403.png", "50%.png", "a%%b.png", "shot.%04d.png"})
        WritePicture(dir / name, p);
    WritePicture(dir / "shot.0001.png", p);
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> flags;
        int code;
        const char* written;  // the file the render makes; null: none
    } cases[] = {
        {"issue#403.png", "copy.png", {}, 0, "copy.png"},
        {"50%.png", "51%.png", {}, 0, "51%.png"},
        {"issue#403.png", "out%#1.png", {}, 0, "out#1.png"},
        {"a%%b.png", "c%%d.png", {}, 0, "c%d.png"},  // a%%b.png exists as it is
        {"issue%#403.png", "e%%.png", {}, 0, "e%.png"},  // escapes, the input does not exist
        {"issue#403.png", "out#1.png", {}, 2, nullptr},
        {"issue#403.png", "lit#1.png", {"--literal-names"}, 0, "lit#1.png"},
        {"shot.%04d.png", "one.png", {}, 0, "one.png"},  // exists as named
        {"shot.%04d.png", "seq.%04d.png", {"--frames", "1"}, 0, "seq.0001.png"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", (dir / c.input).string(),
                                         (dir / c.output).string(), "--blend", "1"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = Tintpick(args);
        EXPECT_EQ(r.code, c.code) << c.input << " -> " << c.output << "\n" << r.err;
        if (c.written) {
            ASSERT_TRUE(fs::exists(dir / c.written)) << c.input << " -> " << c.written;
            EXPECT_EQ(ReadPicture(dir / c.written)[1][1], (Argb {255, 40, 50, 60})) << c.written;
        } else {
            EXPECT_NE(r.err.find("write %# for a '#'"), std::string::npos) << r.err;
        }
    }
}


// --dry-run checks what a render would check first and says what it would
// do, reading and writing nothing: missing inputs are a warning (they may
// be made before the render runs), the rest as a render has them.
TEST_F(ToolTest, DryRunChecksTheRenderAndWritesNothing)
{
    for (int f = 1; f <= 3; ++f)
        WritePicture(dir / FrameFile("in", f), Picture(4, std::vector<Argb>(4, Argb {255, f, 0, 0})));
    // Frame 2's output exists already, so --no-overwrite has one frame to skip. It is plain text,
    // which also shows that a dry run does not open it.
    std::ofstream(dir / FrameFile("out", 2)) << "done before";
    std::ofstream(dir / ".out.0001.png.tmp1-0") << "left by someone";
    // The temporary file is made five minutes old so that it looks abandoned. The list of files at
    // the end demands that a dry run leaves even this one in place.
    fs::last_write_time(dir / ".out.0001.png.tmp1-0",
                        fs::file_time_type::clock::now() - std::chrono::minutes(5));
    const std::string in = (dir / "in.%04d.png").string(), out = (dir / "out.%04d.png").string();
    // One dry run and what it must give. For the first case, frames 1-5 less the finished frame 2
    // leave 4 to render, and inputs 4 and 5 were not made, hence 2 of 5. Chunk 0/2 of five frames
    // takes the larger half, 1-3, whose inputs all exist.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {"a sequence", {in, out, "--frames", "1-5", "--no-overwrite"}, 0,
         "dry run: 4 frames (1-5) would render; 1 skipped, their outputs exist; nothing was read "
         "or written\n",
         "tintpick: warning: 2 of 5 inputs do not exist (yet): "},
        {"a chunk", {in, out, "--frames", "1-5", "--chunk", "0/2"}, 0,
         "dry run: chunk 0/2 (frames 1-3, 3 of 5): 3 frames would render; nothing was read or "
         "written\n", ""},
        {"no output folder", {in, (dir / "none" / "o.%04d.png").string(), "--frames", "1-3"}, 2,
         "", "cannot write: the folder '" + (dir / "none").string() + "' does not exist"},
        {"a bad control", {in, out, "--frames", "1-3", "--point", "1,2,3"}, 2, "",
         "--point '1,2,3': expected X,Y in pixels"},
        {"keys on one picture", {(dir / FrameFile("in", 1)).string(), (dir / "o.png").string(),
                                 "--radius", "1:2;3:4"}, 2, "", "has keyframes, which need frames"},
        {"a bad module", {in, out, "--frames", "1-3", "--module", (dir / "none.so").string()}, 3,
         "", "none.so"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args {"render", "--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Tintpick(args);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
        // Standard output is compared whole, so an extra line fails the case; standard error only
        // has to contain the message.
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files.push_back(e.path().filename().string());
    // A folder is listed in no set order, so the names are sorted before they are compared. The
    // list is exactly what the test itself put there: nothing was added, renamed or removed by the
    // six runs.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string> {".out.0001.png.tmp1-0", "in.0001.png", "in.0002.png",
                                                "in.0003.png", "out.0002.png"}));
}



// A farm task renders its chunk only; --no-overwrite skips what exists, so a
// stopped sequence is finished by running the same command again.
TEST_F(ToolTest, ChunksAndNoOverwrite)
{
    for (int f = 1; f <= 10; ++f)
        WritePicture(dir / FrameFile("in", f), Picture(4, std::vector<Argb>(4, Argb {255, f, 0, 0})));
    // The command that all the steps share. The steps build on each other, since outputs are not
    // cleared between them, so their order matters.
    std::vector<std::string> sequence = {"render", (dir / "in.%04d.png").string(),
                                         (dir / "out.%04d.png").string(), "--frames", "1-10",
                                         "--point", "1,1"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = sequence;
        args.insert(args.end(), extra.begin(), extra.end());
        return Tintpick(args);
    };
    // Lists the frames whose output exists now, from this step or an earlier one, without opening
    // the files.
    auto rendered = [&]() {
        std::vector<int> frames;
        for (int f = 1; f <= 10; ++f)
            if (fs::exists(dir / FrameFile("out", f)))
                frames.push_back(f);
        return frames;
    };

    // 10 frames in 3 chunks: 1-4, 5-7, 8-10.
    Result r = with({"--chunk", "1/3", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Chunks are numbered from 0, and the frames left over go to the first ones: 10 frames in 3
    // parts are 4, 3 and 3, so chunk 1 is frames 5 to 7.
    EXPECT_EQ(rendered(), (std::vector<int> {5, 6, 7}));
    EXPECT_NE(Compact(r.out).find(R"("chunk":{"index":1,"count":3,"frames":[5,6,7],"sequenceFrames":10})"),
              std::string::npos) << r.out;
    r = with({"--chunk", "2/3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("chunk 2/3 (frames 8-10, 3 of 10): 3 of 3 frames rendered"),
              std::string::npos) << r.out;
    // Chunk 2 adds 8 to 10 to the three frames already there. Frames 1 to 4 belong to chunk 0,
    // which is not run, so that the next step has something left to do.
    EXPECT_EQ(rendered(), (std::vector<int> {5, 6, 7, 8, 9, 10}));

    // Frame 1's output is someone else's file: kept as it is.
    std::ofstream(dir / FrameFile("out", 1)) << "keep me";
    // Seven outputs exist by now: 5 to 10 from the chunks and the text file in frame 1's place.
    // That leaves 2, 3 and 4, the 3 of 10 and 7 skipped in the summary.
    r = with({"--no-overwrite"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(rendered(), (std::vector<int> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_NE(r.out.find("frame 5: skipped, " + (dir / FrameFile("out", 5)).string() + " exists"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame 2: wrote"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 of 10 frames rendered in 0:00; 7 skipped (output exists)"),
              std::string::npos) << r.out;
    std::ifstream kept(dir / FrameFile("out", 1));
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    // Existence alone decides whether a frame is skipped: the file is not a picture, and it must
    // still hold its text afterwards.
    EXPECT_EQ(text, "keep me");

    // With all ten outputs in place nothing is left to render. That is a success, not an error,
    // and the report counts ten skipped and none succeeded.
    r = with({"--no-overwrite", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Compact(r.out).find(R"("status":"skipped")"), std::string::npos) << r.out;
    EXPECT_NE(Compact(r.out).find(R"("skipped":10,)"), std::string::npos) << r.out;
    EXPECT_NE(Compact(r.out).find(R"("succeeded":0,)"), std::string::npos) << r.out;

    // Without it, outputs are overwritten as before.
    r = with({});
    ASSERT_EQ(r.code, 0) << r.err;
    // The text file at frame 1 has now been replaced by the rendered picture, whose red is the
    // frame number.
    EXPECT_EQ(ReadPicture(dir / FrameFile("out", 1))[0][0], (Argb {255, 1, 0, 0}));
}



// Without --frames, the frames on disk render, sorted, with the gaps named;
// a frame named twice renders once.
TEST_F(ToolTest, FramesOnDiskAndRepeatedFrames)
{
    // The files are made out of order, so a listing in order of creation would not pass the checks
    // on sorting.
    for (int f : {7, 1, 2, 3, 5, 12})
        WritePicture(dir / FrameFile("in", f), Picture(2, std::vector<Argb>(2, Argb {255, f, 0, 0})));
    // For %04d, frame 13 is spelled 0013 and frame 14 is 0014. A name with fewer or more digits
    // must not be taken for a frame, or the render would ask for a file that does not exist.
    WritePicture(dir / "in.13.png", Golden());     // not this pattern's spelling
    WritePicture(dir / "in.00014.png", Golden());  // nor this
    std::string in = (dir / "in.%04d.png").string(), out = (dir / "out.####.png").string();
    // One thread writes the frames in turn, which the check on the order of the output lines below
    // relies on.
    Result r = Tintpick({"render", in, out, "--threads", "1", "--point", "0,0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("note: frames 1-3,5,7,12 of '" + in + "' are on disk; missing: 4,6,8-11"),
              std::string::npos) << r.err;
    EXPECT_NE(r.out.find("6 of 6 frames rendered"), std::string::npos) << r.out;
    size_t previous = 0;
    for (int f : {1, 2, 3, 5, 7, 12}) {
        // The colon after the number keeps frame 1 from matching the line of frame 12. Each
        // position found must not lie before the previous one, which shows that the frames were
        // handled in ascending order.
        size_t at = r.out.find("frame " + std::to_string(f) + ": wrote");
        EXPECT_NE(at, std::string::npos) << f << r.out;
        EXPECT_GE(at, previous) << "in order: " << f;
        previous = at;
        EXPECT_EQ(ReadPicture(dir / FrameFile("out", f))[0][0], (Argb {255, f, 0, 0}));
    }
    EXPECT_FALSE(fs::exists(dir / "out.0013.png"));
    EXPECT_FALSE(fs::exists(dir / "out.0014.png"));

    // With --json the same note belongs to the report, as the last text in its list.
    r = Tintpick({"render", in, out, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("missing: 4,6,8-11\"\n  ],"), std::string::npos) << r.out;

    // Written out, the range is 1, 2, 3, 2, 1, 3, 5. Without the repeats that is 1, 2, 3 and 5, so
    // four frames.
    r = Tintpick({"render", in, out, "--frames", "1-3,2,1,3-5x2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("4 of 4 frames rendered"), std::string::npos) << r.out;

    // With no --frames and no matching file there is nothing to take the range from, so this is a
    // usage error that points to the flag.
    r = Tintpick({"render", (dir / "none.%04d.png").string(), out});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no files match '" + (dir / "none.%04d.png").string()
                         + "'; give --frames"),
              std::string::npos) << r.err;
}



// An output that is an input, however it is spelled or linked, is refused
// before anything renders, and the input stays as it was.
TEST_F(ToolTest, RefusesToOverwriteAnInput)
{
    WritePicture(dir / "in.png", Golden());
    for (int f = 1; f <= 3; ++f)
        WritePicture(dir / FrameFile("in", f), Golden());
    // Inputs for the last case below: a%d names them for frames 0 and 10, while the output pattern
    // a1%d gives a10.png for frame 0.
    WritePicture(dir / "a0.png", Golden());
    WritePicture(dir / "a10.png", Golden());
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "in.png", dir / "link.png");
    // A hard link has no target to resolve: it is a second name for the same file. Comparing
    // resolved paths would miss it; the two names agree only in their device and inode numbers.
    fs::create_hard_link(dir / "in.png", dir / "hard.png");
    // The link leads back to the folder that holds it. Removing the folder afterwards is no
    // trouble, because remove_all deletes a symbolic link and does not go through it.
    fs::create_directory_symlink(dir, dir / "again");
    std::string in = (dir / "in.png").string();
    std::string seq = (dir / "in.%04d.png").string();
    // One command that must be refused, and the two paths its message must name, the output as the
    // user spelled it. In the case with %03d, frames 1-3 give new names such as in.001.png, but
    // frame 1000 is in.1000.png in both patterns. That file is not on disk, so the names alone
    // must be enough. In the chunk case only frame 0 would render, yet its output a10.png is the
    // input of frame 10 in the other chunk.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string output, input;
    } cases[] = {
        {"the same path", {"render", in, in}, in, in},
        {"another spelling", {"render", in, (dir / "sub/../in.png").string()},
         (dir / "sub/../in.png").string(), in},
        {"a symbolic link", {"render", in, (dir / "link.png").string()},
         (dir / "link.png").string(), in},
        {"a hard link", {"render", in, (dir / "hard.png").string()}, (dir / "hard.png").string(),
         in},
        {"through a linked folder", {"render", in, (dir / "again/in.png").string()},
         (dir / "again/in.png").string(), in},
        {"a preview", {"preview", in, (dir / "link.png").string()}, (dir / "link.png").string(),
         in},
        {"the same pattern", {"render", seq, seq, "--frames", "1-3"}, (dir / "in.0001.png").string(),
         (dir / "in.0001.png").string()},
        {"a pattern spelled with hashes", {"render", seq, (dir / "in.####.png").string(),
                                           "--frames", "2-3"},
         (dir / "in.0002.png").string(), (dir / "in.0002.png").string()},
        {"another frame of the input", {"render", seq, (dir / "in.%03d.png").string(),
                                        "--frames", "1-3,1000"},
         (dir / "in.1000.png").string(), (dir / "in.1000.png").string()},
        {"a chunk whose output is another chunk's input",
         {"render", (dir / "a%d.png").string(), (dir / "a1%d.png").string(), "--frames", "0,10",
          "--chunk", "0/2"},
         (dir / "a10.png").string(), (dir / "a10.png").string()},
    };
    for (const Case& c : cases) {
        Result r = Tintpick(c.args);
        EXPECT_EQ(r.code, 2) << c.what << "\n" << r.err;
        std::string named = "the output '" + c.output + "' is the input '" + c.input + "'";
        EXPECT_NE(r.err.find(named), std::string::npos) << c.what << ": " << r.err;
    }
    // Checked after all the refusals, so one command that had written before it stopped would show
    // up here.
    EXPECT_EQ(ReadPicture(dir / "in.png"), Golden());
    for (int f = 1; f <= 3; ++f)
        EXPECT_EQ(ReadPicture(dir / FrameFile("in", f)), Golden()) << f;

    // A link to another file, or a name beside the input, is fine.
    EXPECT_EQ(Tintpick({"render", in, (dir / "out.png").string()}).code, 0);
}



// A long sequence needs no more memory than a short one on as many threads:
// what a render holds is the frames in flight.
TEST_F(ToolTest, MemoryIsBoundedByTheFramesInFlight)
{
    if (TINTPICK_SANITIZED)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
    WritePicture(dir / FrameFile("in", 1),
                 Picture(2000, std::vector<Argb>(2000, Argb {128, 200, 100, 50})));
    // The frames are copies of one file, which is quicker than encoding ten, and gives every frame
    // the same size.
    for (int f = 2; f <= 10; ++f)
        fs::copy_file(dir / FrameFile("in", 1), dir / FrameFile("in", f));
    // Peak memory in kilobytes, first for two frames and then for ten, both on one thread, so the
    // number of frames is all that differs.
    long peak[2] = {};
    for (int i : {0, 1}) {
        Result r = Tintpick({"render", (dir / "in.%04d.png").string(),
                             (dir / "out.%04d.png").string(), "--frames", i ? "1-10" : "1-2",
                             "--threads", "1", "--quiet"});
        ASSERT_EQ(r.code, 0) << r.err;
        peak[i] = r.peakKb;
    }
    // A 2000 x 2000 frame is 16 MB a buffer; ten frames leaving even one
    // behind each would add 100 MB or more.
    EXPECT_LT(peak[1], peak[0] + 24 * 1024) << "2 frames: " << peak[0] << " kB, 10 frames: "
                                            << peak[1] << " kB";
}



// A disc that averages nothing fills black whatever the picture: said on
// standard error and in the report, with the fill it gives.
TEST_F(ToolTest, WarnsWhenTheDiscAveragesNothing)
{
    WritePicture(dir / "in.png", Golden());
    // Each pixel has colour but alpha 0. The default mode skips such pixels and is left with
    // nothing, while "all" counts them, so the same picture serves both a case with a warning and
    // one without.
    WritePicture(dir / "clear.png", Picture(5, std::vector<Argb>(5, Argb {0, 90, 90, 90})));
    // One disc and the warning it must give. The partly outside disc is centred at (-1, 2) with
    // radius 1.5 and still reaches pixel (0, 2), one pixel away, so something is averaged and no
    // warning is due.
    struct Case {
        const char* what;
        const char* picture;
        std::vector<std::string> flags;
        std::string warning;  // "" for none
        Argb fill;
    } cases[] = {
        {"beyond the frame", "in.png", {"--point", "50,50", "--radius", "10", "--mode", "all"},
         "the sample disc at 50.00,50.00 with radius 10.00 lies wholly outside the 5 x 5 frame; "
         "nothing is averaged, so the fill is opaque black",
         {255, 0, 0, 0}},
        {"beyond the left edge", "in.png",
         {"--point", "-20,2", "--radius", "5", "--mode", "including-alpha"},
         "lies wholly outside the 5 x 5 frame; nothing is averaged, so the fill is transparent black",
         {0, 0, 0, 0}},
        {"only transparent pixels", "clear.png", {"--point", "2,2", "--radius", "3"},
         "holds no weight: only transparent pixels or the sample point's own", {255, 0, 0, 0}},
        {"only the point's own pixel", "in.png",
         {"--point", "2,2", "--radius", "0.5", "--downsample", "1/4", "--mode", "all"},
         "holds no weight: only the sample point's own pixel", {255, 0, 0, 0}},
        {"partly outside", "in.png", {"--point", "-1,2", "--radius", "1.5", "--mode", "all"}, "",
         {}},
        {"transparent pixels in all", "clear.png", {"--point", "2,2", "--radius", "3", "--mode",
                                                    "all"},
         "", {}},
        {"a copy samples nothing", "in.png", {"--point", "50,50", "--blend", "1"}, "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", (dir / c.picture).string(),
                                         (dir / "out.png").string(), "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = Tintpick(args);
        // A disc that averages nothing is worth a warning but not a failure, so all the cases must
        // exit with 0.
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << c.what << ": " << r.err;
            EXPECT_EQ(r.out.find("\"warnings\""), std::string::npos) << c.what << ": " << r.out;
            // The cases without a warning list no fill to compare, so they end here.
            continue;
        }
        EXPECT_NE(r.err.find("tintpick: warning: "), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find("\"warnings\": [\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << c.what << ": " << r.out;
        // The fill is the same all over, so one pixel is enough. This one is {64, 10, 20, 30} in
        // in.png and {0, 90, 90, 90} in clear.png; neither can be mistaken for black.
        EXPECT_EQ(ReadPicture(dir / "out.png")[1][3], c.fill) << c.what;
    }
}



// Every option of every subcommand says what it is when not given.
TEST_F(ToolTest, HelpShowsEveryDefault)
{
    for (const char* sub : {"info", "render", "preview"}) {
        Result r = Tintpick({sub, "--help"});
        ASSERT_EQ(r.code, 0) << r.err;
        // An option's entry starts with "  -" and may run on over lines
        // indented further.
        std::vector<std::string> entries;
        // Rebuilds the option entries from the printed help. Searching backwards from position 0
        // is a test for a prefix. A line with "  -" opens an entry, a line indented by three or
        // more spaces is joined to the last one, and a blank or unindented line closes it, so a
        // heading's text does not end up in the option before it.
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  -", 0) == 0)
                entries.push_back(line);
            else if (line.rfind("   ", 0) == 0 && !entries.empty())
                entries.back() += line;
            else if (line.empty() || line[0] != ' ')
                entries.push_back("");
        }
        int options = 0;
        for (const std::string& e : entries) {
            // Skips the closing marks and the --help option, which has no value that could have a
            // default.
            if (e.empty() || e.find("--help") != std::string::npos)
                continue;
            ++options;
            EXPECT_NE(e.find("(default: "), std::string::npos) << sub << ": " << e;
        }
        // Guards the test itself: if the help were laid out differently and no entries were
        // recognised, the loop above would check nothing and still pass.
        EXPECT_GE(options, 3) << r.out;
    }
    EXPECT_NE(Tintpick({"preview", "--help"}).out.find("(default: 320)"), std::string::npos);
}

namespace {

// Runs tintpick on the first `cpus` CPUs this test may use.
Result
OnCpus(int cpus, const std::vector<std::string>& args)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // Starts from the CPUs this test is allowed to use, since a container or a batch system may
    // have taken some away; picking CPU 0 by number could name one that is not allowed.
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Copies allowed CPUs into the new set until there are enough. If fewer are allowed than asked
    // for, the set simply holds those.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < cpus; ++c)
        if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &set);
            ++n;
        }
    ProcessOptions options;
    // Process id 0 means the caller, so the hook has to run in the new process to bind tintpick
    // and not the test; the mask then survives the exec. The set is captured by reference, which
    // holds because RunProcess returns before this function does.
    options.prepare = [&] { sched_setaffinity(0, sizeof set, &set); };
    return RunProcess(TINTPICK_EXE, args, options);
}

}  // namespace

// By default a render uses the CPUs the process may run on, not the
// machine's core count.
TEST_F(ToolTest, DefaultThreadsFollowTheCpusAllowed)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    // The test tries 1 and 2 CPUs. With at least 3 allowed, both numbers differ from what a plain
    // core count would report, so a tool that ignored the affinity could not pass by chance.
    if (CPU_COUNT(&mine) < 3)
        GTEST_SKIP() << "needs at least 3 CPUs to tell the affinity from the machine";
    for (int f = 1; f <= 4; ++f)
        WritePicture(dir / FrameFile("in", f), Golden());
    for (int cpus : {1, 2}) {
        Result r = OnCpus(cpus, {"render", (dir / "in.%04d.png").string(),
                                 (dir / "out.%04d.png").string(), "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        // The comma after the number ends the match, so 1 does not pass for 10 or more threads.
        EXPECT_NE(Compact(r.out).find("\"threads\":" + std::to_string(cpus) + ","),
                  std::string::npos) << r.out;
        r = OnCpus(cpus, {"render", "--help"});
        EXPECT_NE(r.out.find("(default: " + std::to_string(cpus) + ", the CPUs this process"),
                  std::string::npos) << r.out;
    }
}



// --threads bounds every thread the render runs, its codecs' and the render
// services' included: with --threads 1 the process starts none, one picture
// or a sequence, in each format with a codec of its own (strace counts the
// threads started).
TEST_F(ToolTest, ThreadsBoundEveryThreadTheRenderRuns)
{
    const fs::path strace = FindProgram("strace");
    if (strace.empty())
        GTEST_SKIP() << "needs strace (Debian package strace)";
    if (TINTPICK_SANITIZED)
        GTEST_SKIP() << "a sanitizer's leak checker stops under strace's tracing";
    // Large enough that each conversion and fill would be split.
    Picture big(640, std::vector<Argb>(640, Argb {255, 30, 160, 90}));
    for (const char* ext : {"png", "tif", "jpg", "dpx", "exr"}) {
        SCOPED_TRACE(ext);
        WritePicture(dir / ("in." + std::string(ext)), big);
        WritePicture(dir / FrameFile("in", 1), big);
        fs::copy_file(dir / FrameFile("in", 1), dir / FrameFile("in", 2),
                      fs::copy_options::overwrite_existing);
        for (auto [input, output] : {std::pair {"in." + std::string(ext), "out." + std::string(ext)},
                                     std::pair {std::string("in.%04d.png"), "out.%04d." + std::string(ext)}}) {
            fs::path trace = dir / "clones.txt";
            Result r = RunProcess(strace, {"-f", "-qq", "-e", "trace=clone,clone3", "-o",
                                           trace.string(), TINTPICK_EXE, "render",
                                           (dir / input).string(), (dir / output).string(),
                                           "--blend", "0.5", "--threads", "1", "--quiet"});
            ASSERT_EQ(r.code, 0) << r.err;
            std::string clones = ReadFile(trace);
            EXPECT_EQ(clones.find("clone"), std::string::npos) << input << ":\n" << clones;
        }
    }
}



TEST_F(ToolTest, ErrorsNameTheProblemWithDistinctExitCodes)
{
    WritePicture(dir / "in.png", Golden());
    std::ofstream(dir / "junk.png") << "not a png";
    std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {"missing input", {"render", (dir / "nope.png").string(), out}, 1,
         "nope.png: cannot read: No such file or directory"},
        {"unreadable input", {"render", (dir / "junk.png").string(), out}, 1, "cannot read"},
        {"unknown format", {"render", in, (dir / "out.xyz").string()}, 2,
         "'.xyz' is not an image format"},
        {"no such folder", {"render", in, (dir / "none/out.png").string()}, 2,
         "does not exist"},
        {"output is a folder", {"render", in, dir.string()}, 2,
         ": cannot write: it is a folder, not a file"},
        {"malformed point", {"render", in, out, "--point", "3;4"}, 2, "expected X,Y"},
        {"radius out of range", {"render", in, out, "--radius", "500"}, 2,
         "'Sample Radius' (--radius) must be between 0.5 and 200.0"},
        {"blend out of range", {"render", in, out, "--blend", "1.5"}, 2,
         "'Blend With Original' (--blend) must be between 0.0 and 1.0"},
        {"unknown mode", {"render", in, out, "--mode", "median"}, 2,
         "choose one of skip-empty, all, all-premultiplied, including-alpha"},
        {"malformed range", {"render", (dir / "in.%04d.png").string(),
                             (dir / "o.%04d.png").string(), "--frames", "5-1"}, 2,
         "runs backwards"},
        {"frame number in a folder's name", {"render", (dir / "shot%02d/in.png").string(),
                                             (dir / "o.%04d.png").string()}, 2,
         "the frame number is in a folder's name"},
        {"range without pattern", {"render", in, out, "--frames", "1-3"}, 2,
         "--frames needs frame patterns"},
        {"bad downsample", {"render", in, out, "--downsample", "2/0"}, 2, "expected N/D"},
        {"chunk out of range", {"render", (dir / "in.%04d.png").string(),
                                (dir / "o.%04d.png").string(), "--frames", "1-8", "--chunk", "4/4"},
         2, "part 4 is out of range: parts run from 0 to 3"},
        {"malformed chunk", {"render", (dir / "in.%04d.png").string(),
                             (dir / "o.%04d.png").string(), "--frames", "1-8", "--chunk", "1of4"},
         2, "--chunk '1of4'"},
        {"chunk of no parts", {"render", (dir / "in.%04d.png").string(),
                               (dir / "o.%04d.png").string(), "--frames", "1-8", "--chunk", "0/0"},
         2, "at least 1"},
        {"chunk without pattern", {"render", in, out, "--chunk", "0/2"}, 2,
         "--chunk needs frame patterns"},
        {"unknown flag", {"render", in, out, "--colour", "red"}, 2, "--colour"},
        {"mistyped subcommand", {"rendr", in, out}, 2,
         "'rendr' is not a subcommand; did you mean 'render'? (the subcommands: info, render,"},
        {"subcommand in capitals", {"Stream", "--size", "2x2"}, 2, "did you mean 'stream'?"},
        {"no subcommand, a file", {in, out}, 2, "in.png' is not a subcommand (the subcommands:"},
        {"module missing", {"render", in, out, "--module", (dir / "none.so").string()}, 3,
         "none.so"},
        {"module fails to start", {"render", in, out, "--module", BAD_INIT_MODULE}, 3,
         "failed to start"},
        {"module fails to render", {"render", in, out, "--module", BAD_RENDER_MODULE}, 1,
         "in.png failed: the module's render failed with code -50\n"},
        {"module out of memory", {"render", in, out, "--module", OOM_MODULE}, 1,
         "the module's render failed with code 4 (out of memory)\n"},
    };
    for (const Case& c : cases) {
        Result r = Tintpick(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(out)) << "nothing written by a failed render";
    Result r = Tintpick({"render", in, out, "--module", BAD_INIT_MODULE});
    EXPECT_NE(r.err.find("failed to start: its global init failed with code 7: "
                         "Bad module could not start.\n"),
              std::string::npos) << r.err;
    // Each code is printed once.
    for (auto [module, code] : {std::pair {BAD_INIT_MODULE, " 7"}, {BAD_RENDER_MODULE, "-50"},
                                {OOM_MODULE, " 4"}}) {
        std::string err = Tintpick({"render", in, out, "--module", module}).err;
        size_t first    = err.find(code);
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(code, first + 1), std::string::npos) << "twice: " << err;
    }
}



// 8-bit straight alpha survives PNG and TIFF byte for byte, colour under
// alpha 0 included. EXR stores premultiplied colour, so there the colour of
// fully transparent pixels is black by the format's own rule; every other
// pixel comes back exact.
TEST_F(ToolTest, RoundTripsThroughPngTiffAndExr)
{
    Picture in = Golden();
    // Replaces the filler with varied pixels and leaves the pixels with other alphas alone. All
    // channels stay in range: at (4, 4) the pixel is {201, 148, 203, 112}. Alpha runs from 1 to
    // 201; at x = 0 it is 1, the hardest value for a format that stores colour multiplied by
    // alpha.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            if (in[y][x].a == 64)
                in[y][x] = {1 + 50 * x, 37 * y, 255 - 13 * x, 7 * x * y};
    WritePicture(dir / "in.png", in);
    for (const char* ext : {".png", ".tif", ".exr"}) {
        fs::path mid = dir / (std::string("mid") + ext), back = dir / "back.png";
        // The first render converts the PNG to the format under test and the next one converts it
        // back. Blend 1 makes both plain copies, so a difference can only come from reading or
        // writing.
        ASSERT_EQ(Tintpick({"render", (dir / "in.png").string(), mid.string(), "--blend", "1"}).code, 0);
        Result r = Tintpick({"render", mid.string(), back.string(), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << ext << r.err;
        Picture got = ReadPicture(back);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) {
                Argb e = in[y][x];
                // Colour multiplied by an alpha of 0 is 0, and nothing can bring it back, so black
                // is expected there for EXR alone.
                if (std::string(ext) == ".exr" && e.a == 0)
                    e = {0, 0, 0, 0};
                EXPECT_EQ(got[y][x], e) << ext << " at " << x << "," << y;
            }
    }
}



TEST_F(ToolTest, SixteenBitInputIsScaledAndRounded)
{
    // 16-bit grey with alpha: v -> round(v * 255 / 65535).
    std::vector<uint16_t> values = {0, 128, 129, 257, 32767, 32896, 65280, 65535};
    std::vector<uint16_t> data;
    // Each grey value is followed by a full alpha, which makes it a picture with two interleaved
    // channels.
    for (uint16_t v : values)
        data.insert(data.end(), {v, 65535});
    auto out = OIIO::ImageOutput::create((dir / "in16.png").string());
    OIIO::ImageSpec imageSpec(int(values.size()), 1, 2, OIIO::TypeDesc::UINT16);
    // Names the second channel as alpha. In a picture with two channels this has to be said for it
    // to be written as grey with alpha.
    imageSpec.alpha_channel = 1;
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open((dir / "in16.png").string(), imageSpec));
    out->write_image(OIIO::TypeDesc::UINT16, data.data());
    out->close();
    Result r = Tintpick({"render", (dir / "in16.png").string(), (dir / "out.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Picture got = ReadPicture(dir / "out.png");
    // 65535 / 255 is 257, so each result is v / 257 rounded. 128 gives 0.498 and becomes 0, while
    // 129 gives 0.502 and becomes 1; 32767 gives 127.498 and stays 127; 32896 is 128 exactly.
    // Cutting off the fraction, or keeping just the high byte, would fail on 129.
    int expected[] = {0, 0, 1, 1, 127, 128, 254, 255};
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(got[0][i], (Argb {255, expected[i], expected[i], expected[i]})) << values[i];
}



TEST_F(ToolTest, PreviewPicture)
{
    WritePicture(dir / "in.png", Golden());
    Result r = Tintpick({"preview", (dir / "in.png").string(), (dir / "preview.png").string(),
                         "--point", "2,2", "--radius", "0.5", "--panel-width", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    Picture p = ReadPicture(dir / "preview.png");
    ASSERT_FALSE(p.empty());
    // Five panels of 100 pixels, each followed by a gap of 16, after a first gap of 16: 596 pixels
    // in all.
    EXPECT_EQ(p[0].size(), 16u + 5 * (100 + 16)) << "the input and four modes side by side";
    for (const auto& [mode, fill] : kFill) {
        char hex[16];
        // The fills as hexadecimal colours: skip-empty is #964B1E and all-premultiplied is
        // #4A3225. The modes all and including-alpha differ only in alpha, so they share #96664B.
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", fill.r, fill.g, fill.b);
        EXPECT_NE(r.out.find(hex), std::string::npos) << mode << "\n" << r.out;
    }
}



// --set reaches a module whose controls are not Tintpick's, by name or by
// index; the test module writes what it received into its pixels, and the
// C example darkens the input by its Amount.
TEST_F(ToolTest, SetDrivesAnyModulesControls)
{
    WritePicture(dir / "in.png", Picture(2, std::vector<Argb>(3, Argb {128, 200, 100, 40})));
    std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    struct Case {
        const char* what;
        std::vector<std::string> sets;
        // The test module's: alpha y, red gain * 50, green channel * 10 +
        // invert, blue x.
        Argb pixel;
        const char* module = OTHER_MODULE;
    } cases[] = {
        {"defaults", {}, {3, 50, 20, 4}},
        {"by name", {"Gain=1.5", "Channel=blue", "Invert=on", "Centre=20,7"}, {7, 75, 31, 20}},
        {"by index, any case", {"2=0.5", "1=1", "invert=false", "4=center"}, {1, 25, 10, 1}},
        {"choice by name, checkbox as 1", {"channel=Red", "INVERT=1"}, {3, 50, 11, 4}},
        // Amount 75 keeps a quarter of the input over opaque black:
        // (black * 49152 + input * 16384 + 32768) >> 16 per channel (the
        // default, 50, would give {192, 100, 50, 20}).
        {"the C example's Amount", {"Amount=75"}, {223, 50, 25, 10}, DIM_MODULE},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", in, out, "--module", c.module};
        for (const std::string& s : c.sets)
            args.insert(args.end(), {"--set", s});
        Result r = Tintpick(args);
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(ReadPicture(out)[1][2], c.pixel) << c.what;
    }

    // Preview shows such a module's output in one panel beside the input.
    Result r = Tintpick({"preview", in, (dir / "p.png").string(), "--module", OTHER_MODULE, "--set",
                         "Gain=2", "--panel-width", "64"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPicture(dir / "p.png")[0].size(), 16u + 2 * (64 + 16));

    // And a stream: each pixel is (red, green, blue, alpha) = (100, 20, 4, 3).
    std::ofstream(dir / "in.rgba", std::ios::binary) << std::string(2 * 3 * 4 * 2, '\x7f');
    ASSERT_EQ(Shell(std::string(TINTPICK_EXE) + " stream --size 3x2 --quiet --module " + OTHER_MODULE
                    + " --set Gain=2 <'" + (dir / "in.rgba").string() + "' >'"
                    + (dir / "out.rgba").string() + "'"),
              0);
    std::string pixel = "\x64\x14\x04\x03", expected;
    for (int i = 0; i < 2 * 3 * 2; ++i)
        expected += pixel;
    std::ifstream got(dir / "out.rgba", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), expected);
}



TEST_F(ToolTest, SetErrorsNameTheControl)
{
    WritePicture(dir / "in.png", Golden());
    std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    // One mistake and the message it must give, which names both the control and the flag it was
    // set with. Controls are numbered from 1: in the test module 2 is Gain, so Gain=1 with 2=2
    // sets it twice, and 5 is past its four controls. In Tintpick 5 is the blend, so 5=2 is out of
    // range.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"slider out of range", {"--module", OTHER_MODULE, "--set", "Gain=5"},
         "'Gain' (--set) must be between 0.00 and 4.00; got 5.000"},
        {"slider not a number", {"--module", OTHER_MODULE, "--set", "Gain=loud"},
         "--set 'Gain=loud': expected a number"},
        {"unknown choice", {"--module", OTHER_MODULE, "--set", "Channel=alpha"},
         "'Channel' (--set) has no choice 'alpha'; choose one of red, green, blue"},
        {"choice number", {"--module", OTHER_MODULE, "--set", "Channel=4"},
         "'Channel' (--set) has choices 1 to 3; got 4"},
        {"checkbox", {"--module", OTHER_MODULE, "--set", "Invert=maybe"},
         "'Invert' (--set) is a checkbox: expected on, off, true, false, 1 or 0; got 'maybe'"},
        {"point", {"--module", OTHER_MODULE, "--set", "Centre=3"}, "expected X,Y in pixels"},
        {"unknown name", {"--module", OTHER_MODULE, "--set", "Hue=3"},
         "no control named 'Hue'; its controls are 'Channel', 'Gain', 'Invert', 'Centre'"},
        {"index beyond", {"--module", OTHER_MODULE, "--set", "5=1"}, "numbered 1 to 4"},
        {"the C example's slider out of range", {"--module", DIM_MODULE, "--set", "Amount=101"},
         "'Amount' (--set) must be between 0.0 and 100.0; got 101.000"},
        {"no equals sign", {"--module", OTHER_MODULE, "--set", "Gain"}, "expected NAME=VALUE"},
        {"set twice", {"--module", OTHER_MODULE, "--set", "Gain=1", "--set", "2=2"},
         "'Gain' (--set) is set twice"},
        {"Tintpick's flag on another module", {"--module", OTHER_MODULE, "--radius", "3"},
         "--radius sets a control of Tintpick, and this module does not have"},
        {"popup not animated", {"--module", OTHER_MODULE, "--set", "Channel=1:red;5:blue"},
         "'Channel' (--set) cannot be animated"},
        {"flag and --set", {"--radius", "3", "--set", "Sample Radius=4"},
         "'Sample Radius' (--radius) is set twice, by --radius and by --set"},
        {"checkbox flag and --set", {"--maintain-alpha", "--set", "Maintain Original Alpha=off"},
         "is set twice, by --maintain-alpha and by --set"},
        {"Tintpick's range through --set", {"--set", "5=2"},
         "'Blend With Original' (--set) must be between 0.0 and 1.0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", in, out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Tintpick(args);
        EXPECT_EQ(r.code, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    // All of these mistakes must be found before anything is written, so the shared output must
    // not exist after the last case.
    EXPECT_FALSE(fs::exists(out));
}



// Tintpick's flags are aliases: --set with names, indices and choice
// numbers gives the same pixels.
TEST_F(ToolTest, SetAndTintpicksFlagsAgree)
{
    WritePicture(dir / "in.png", Golden());
    std::string in = (dir / "in.png").string();
    // All five controls are given values other than their defaults, so one that --set failed to
    // pass on would change the second picture.
    Result a = Tintpick({"render", in, (dir / "a.png").string(), "--point", "2,2", "--radius",
                         "0.5", "--mode", "all-premultiplied", "--maintain-alpha", "--blend", "0.5"});
    // --set takes one value each time, so it may stand before INPUT and OUTPUT.
    Result b = Tintpick({"render", "--set", "Sample Point=2,2", in, (dir / "b.png").string(),
                         "--set", "2=0.5", "--set", "average pixel colors=3", "--set",
                         "Maintain Original Alpha=on", "--set", "Blend With Original=0.5"});
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(ReadPicture(dir / "a.png"), ReadPicture(dir / "b.png"));
    // Two renders that both left the input untouched would be equal as well; this rules that out.
    EXPECT_NE(ReadPicture(dir / "a.png"), ReadPicture(dir / "in.png"));
}



// Keyframes over a sequence: each frame renders with the interpolated
// values, held before the first key and after the last, and the report
// gives them frame by frame.
TEST_F(ToolTest, KeyframesInterpolateOverASequence)
{
    // Red grows with x and green with y, so an average taken at the wrong place gives a different
    // colour, and the channel shows in which direction it is off.
    Picture p(40, std::vector<Argb>(40));
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            p[y][x] = {255, 6 * x, 6 * y, 100};
    for (int f = 1; f <= 7; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "in.%02d.png", f);
        WritePicture(dir / name, p);
    }
    // The three controls have keys at different frames. At frame 3 the point is a quarter of the
    // way from (4, 30) to (24, 10), so (9, 25); the radius is halfway from 1 to 3, so 2; and the
    // blend is 0.25. Frames 1 and 7 lie outside the keys and take the nearest key's values.
    Result r = Tintpick({"render", (dir / "in.%02d.png").string(), (dir / "out.%02d.png").string(),
                         "--frames", "1-7", "--point", "2:4,30;6:24,10", "--radius", "2:1;4:3;6:7",
                         "--blend", "2:0;6:1", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // frame: x, y, radius, blend
    const double expected[][4] = {
        {4, 30, 1, 0},  {4, 30, 1, 0},      {9, 25, 2, 0.25}, {14, 20, 3, 0.5},
        {19, 15, 5, 0.75}, {24, 10, 7, 1},  {24, 10, 7, 1},
    };
    for (int f = 1; f <= 7; ++f) {
        const double* e = expected[f - 1];
        char name[32];
        std::snprintf(name, sizeof name, "out.%02d.png", f);
        // Writes a number the way a user would type it: 4 for 4.0 and 0.25 as it is.
        auto num = [](double v) {
            char t[32];
            std::snprintf(t, sizeof t, "%g", v);
            return std::string(t);
        };
        std::string one = (dir / "one.png").string();
        // The reference for each frame is an ordinary render of one picture with the expected
        // values typed in. All seven inputs are the same picture, so the first can stand for each
        // of them.
        Result c = Tintpick({"render", (dir / "in.01.png").string(), one, "--point",
                             num(e[0]) + "," + num(e[1]), "--radius", num(e[2]), "--blend",
                             num(e[3])});
        ASSERT_EQ(c.code, 0) << c.err;
        EXPECT_EQ(ReadPicture(dir / name), ReadPicture(one)) << "frame " << f;
        // The report's values of this frame, in order.
        size_t at = r.out.find("\"frame\": " + std::to_string(f));
        ASSERT_NE(at, std::string::npos) << r.out;
        // Both searches start at this frame's entry, so they find its own values and not those of
        // an earlier frame.
        size_t radius = r.out.find("\"radius\": ", at), blend = r.out.find("\"blend\": ", at);
        // 10 and 9 are the lengths of the searched texts with their colon and space, so the number
        // starts right after them, and stod stops at the first character that is not part of it.
        // The expected values are exact in binary, so comparing for equality is sound.
        EXPECT_EQ(std::stod(r.out.substr(radius + 10)), e[2]) << "frame " << f;
        EXPECT_EQ(std::stod(r.out.substr(blend + 9)), e[3]) << "frame " << f;
    }
    // Frames 1 and 6 differ (held values at each end), so the keys moved.
    EXPECT_NE(ReadPicture(dir / "out.01.png"), ReadPicture(dir / "out.06.png"));
}



TEST_F(ToolTest, MalformedKeyframesAreUsageErrors)
{
    WritePicture(dir / "in.png", Golden());
    std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    // No files match these patterns. The errors below must therefore come from checking the keys,
    // before any frame is looked for.
    std::string seqIn = (dir / "in.%02d.png").string(), seqOut = (dir / "o.%02d.png").string();
    // One malformed list and its message. Keys are counted from 1, their frames must be whole
    // numbers in ascending order, and each value is checked against the control's range even if
    // its frame, such as 9 here, lies beyond the frames being rendered.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"keys on one picture", {in, out, "--radius", "1:3;4:6"},
         "'Sample Radius' (--radius) has keyframes, which need frames"},
        {"no frame", {seqIn, seqOut, "--frames", "1-2", "--point", ":3,3"},
         "--point ':3,3': key 1 ':3,3' is not FRAME:VALUE"},
        {"fractional frame", {seqIn, seqOut, "--frames", "1-2", "--blend", "1.5:0.2"},
         "--blend '1.5:0.2': key 1 '1.5:0.2' is not FRAME:VALUE"},
        {"backwards", {seqIn, seqOut, "--frames", "1-2", "--radius", "4:3;2:6"},
         "key 2 is at frame 2, not after frame 4"},
        {"bad value", {seqIn, seqOut, "--frames", "1-2", "--point", "1:3,3;4:3"},
         "--point '1:3,3;4:3': expected X,Y in pixels"},
        {"key out of range", {seqIn, seqOut, "--frames", "1-2", "--blend", "1:0;9:1.2"},
         "'Blend With Original' (--blend) must be between 0.0 and 1.0; got 1.200"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Tintpick(args);
        EXPECT_EQ(r.code, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
}



// A ';' with nothing after it, or two in a row, adds no key: each list
// renders as the plain one does.
TEST_F(ToolTest, EmptyKeysBetweenSeparatorsAreIgnored)
{
    // Red and green grow with the square of the position. On an even ramp a disc centred on the
    // point would average to the same colour at any radius, and a wrong radius would go unseen.
    Picture p(12, std::vector<Argb>(12));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            p[y][x] = {255, x * x * 2, (y * y * 3 + x) % 256, 90};
    for (const char* name : {"in.01.png", "in.02.png", "in.03.png"})
        WritePicture(dir / name, p);
    std::string seqIn = (dir / "in.%02d.png").string();
    // Renders the three frames into a folder of their own with the given radius keys, so that two
    // lists can be compared frame by frame.
    auto render = [&](const std::string& folder, const std::string& radius) {
        fs::create_directories(dir / folder);
        Result r = Tintpick({"render", seqIn, (dir / folder / "o.%02d.png").string(), "--frames",
                             "1-3", "--point", "6,6", "--radius", radius});
        EXPECT_EQ(r.code, 0) << radius << ": " << r.err;
    };
    // The reference list: the radius is 1, 3 and 5 in frames 1, 2 and 3.
    render("plain", "1:1;3:5");
    for (const char* radius : {"1:1;3:5;", "1:1;;3:5", ";1:1; ;3:5;;"}) {
        render("other", radius);
        for (const char* name : {"o.01.png", "o.02.png", "o.03.png"})
            EXPECT_EQ(ReadPicture(dir / "other" / name), ReadPicture(dir / "plain" / name))
                << radius << ", " << name;
        // Cleared before the next list, so that a render that wrote nothing cannot be compared by
        // its predecessor's files.
        fs::remove_all(dir / "other");
    }
    // The keys did take: the radius grew from frame 1 to 3.
    EXPECT_NE(ReadPicture(dir / "plain/o.01.png"), ReadPicture(dir / "plain/o.03.png"));
}



namespace {

// Raw RGBA frames of w x h, each frame's pixels its own.
std::string
RawFrames(int w, int h, int frames)
{
    // The frame number goes into red and blue, so frames that were swapped or repeated would be
    // noticed. Alpha takes the five values 255, 195, 135, 75 and 15 in turn. The casts keep the
    // low byte of larger values.
    std::string bytes;
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < w * h; ++i)
            bytes += {char(i * 7 + f), char(i / w * 3), char(f * 40), char(255 - (i % 5) * 60)};
    return bytes;
}

}  // namespace



// Between two real ffmpeg processes at an odd width, with keyframes and
// four threads, every frame equals tintpick render of the same frame.
TEST_F(ToolTest, StreamBetweenTwoFfmpegsEqualsRender)
{
    const int w = 333, h = 187, frames = 6;
    for (int f = 0; f < frames; ++f) {
        Picture p(h, std::vector<Argb>(w));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p[y][x] = {(x + y + 40 * f) % 256, (x * 3 + f * 17) % 256, (y * 5) % 256,
                           (x * y + f) % 256};
        char name[32];
        std::snprintf(name, sizeof name, "in.%02d.png", f);
        WritePicture(dir / name, p);
    }
    const std::vector<std::string> controls = {"--point", "0:20,30;5:300,150", "--radius",
                                               "0:3;3:40", "--mode", "all", "--maintain-alpha",
                                               "--blend", "1:0;4:0.6"};
    std::string flags;
    for (const std::string& c : controls)
        flags += " '" + c + "'";
    std::string ffmpeg = std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error";
    std::string pipeline = ffmpeg + " -start_number 0 -i '" + (dir / "in.%02d.png").string()
                           + "' -f rawvideo -pix_fmt rgba - | " + TINTPICK_EXE
                           + " stream --size 333x187 --threads 4" + flags + " 2>'"
                           + (dir / "stream.err").string() + "' | " + ffmpeg
                           + " -f rawvideo -pix_fmt rgba -s 333x187 -i - -start_number 0 '"
                           + (dir / "s.%02d.png").string() + "'";
    std::ofstream(dir / "pipeline.sh") << "set -o pipefail\n" << pipeline << "\n";
    ASSERT_EQ(Shell("bash '" + (dir / "pipeline.sh").string() + "'"), 0)
        << pipeline << "\n" << ReadFile(dir / "stream.err");
    EXPECT_NE(ReadFile(dir / "stream.err").find("stream ended: 6 frames read and 6 written (--size 333x187, "), std::string::npos);

    std::vector<std::string> args = {"render", (dir / "in.%02d.png").string(),
                                     (dir / "r.%02d.png").string(), "--frames", "0-5", "--quiet"};
    args.insert(args.end(), controls.begin(), controls.end());
    Result r = Tintpick(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 0; f < frames; ++f) {
        char s[32], ref[32];
        std::snprintf(s, sizeof s, "s.%02d.png", f);
        std::snprintf(ref, sizeof ref, "r.%02d.png", f);
        ASSERT_TRUE(fs::exists(dir / s)) << s;
        EXPECT_EQ(ReadPicture(dir / s), ReadPicture(dir / ref)) << "frame " << f;
    }
    EXPECT_FALSE(fs::exists(dir / "s.06.png"));
    EXPECT_NE(ReadPicture(dir / "r.00.png"), ReadPicture(dir / "r.05.png"));
}



// A stream that ends inside a frame, a failing module, a bad size: every
// whole frame before the fault is written, the fault is named, exit 1 (2
// for usage).
TEST_F(ToolTest, StreamFaultsAreNamedAfterTheWholeFrames)
{
    const int w = 5, h = 3;
    std::string raw = RawFrames(w, h, 3);
    std::ofstream(dir / "whole.rgba", std::ios::binary) << raw;
    std::ofstream(dir / "short.rgba", std::ios::binary) << raw.substr(0, raw.size() - 7);
    std::string exe = TINTPICK_EXE;
    auto run = [&](const std::string& input, const std::string& flags) {
        return Shell(exe + " stream " + flags + " <'" + (dir / input).string() + "' >'"
                     + (dir / "out.rgba").string() + "' 2>'" + (dir / "err").string() + "'");
    };

    ASSERT_EQ(run("whole.rgba", "--size 5x3 --blend 1"), 0) << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(dir / "out.rgba"), raw) << "blend 1 is a copy, in order";
    // A wrong size whose frame divides the input runs, and the summary
    // shows it: three times the frames, a third of the size.
    ASSERT_EQ(run("whole.rgba", "--size 5x1 --blend 1"), 0) << ReadFile(dir / "err");
    EXPECT_NE(ReadFile(dir / "err").find("stream ended: 9 frames read and 9 written "
                                      "(--size 5x1, 20 bytes a frame)"),
              std::string::npos) << ReadFile(dir / "err");

    EXPECT_EQ(run("short.rgba", "--size 5x3 --blend 1"), 1);
    EXPECT_NE(ReadFile(dir / "err").find("frame 2 is short: the input ended after 53 of its 60 bytes"),
              std::string::npos) << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(dir / "out.rgba"), raw.substr(0, 2 * w * h * 4)) << "frames 0 and 1 kept";
    EXPECT_NE(ReadFile(dir / "err").find("2 frames read and 2 written before it (--size 5x3, "),
              std::string::npos) << ReadFile(dir / "err");

    EXPECT_EQ(run("whole.rgba", std::string("--size 5x3 --module ") + BAD_RENDER_MODULE), 1);
    EXPECT_NE(ReadFile(dir / "err").find("frame 0 failed"), std::string::npos) << ReadFile(dir / "err");
    EXPECT_NE(ReadFile(dir / "err").find("-50"), std::string::npos) << ReadFile(dir / "err");

    struct Usage {
        const char* flags;
        std::string message;
    } usages[] = {
        {"--size 5", "--size '5': expected WIDTHxHEIGHT"},
        {"--size 0x3", "expected WIDTHxHEIGHT"},
        {"--size 5x3 --radius '0:1;3:900'", "'Sample Radius' (--radius) must be between"},
        {"--size 5x3 --point '3:1,1;1:2,2'", "key 2 is at frame 1, not after frame 3"},
    };
    for (const Usage& u : usages) {
        EXPECT_EQ(run("whole.rgba", u.flags), 2) << u.flags;
        EXPECT_NE(ReadFile(dir / "err").find(u.message), std::string::npos)
            << u.flags << ": " << ReadFile(dir / "err");
    }
}



// A reader that stops early ends the stream cleanly, even on an endless
// input: exit 0 with a note, no signal.
TEST_F(ToolTest, StreamStopsWhenItsOutputIsClosed)
{
    fs::path rc = dir / "rc", err = dir / "err";
    std::string command = std::string("( ") + TINTPICK_EXE + " stream --size 64x64 --threads 3 "
                          "</dev/zero 2>'" + err.string() + "'; echo $? >'" + rc.string()
                          + "' ) | head -c 40000 >/dev/null";
    ASSERT_EQ(Shell(command), 0);
    EXPECT_EQ(ReadFile(rc), "0\n") << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("the output was closed after"), std::string::npos) << ReadFile(err);
}

namespace {

// A sequence slow enough to be stopped part-way: noisy 1000 x 1000 frames,
// blended with the input so every output is a large, noisy file too, and
// a reference output of one frame to compare every finished frame with.
class StopTest : public ToolTest {
protected:
    // Enough frames that a signal sent after the first one, or the first four, still finds some
    // not started.
    static constexpr int kFrames = 12;

    void SetUp() override
    {
        // The base class has to run first, because it creates the folder that everything below
        // writes to.
        ToolTest::SetUp();
        Picture noise(1000, std::vector<Argb>(1000));
        // A fixed seed gives the same noise in every run. The unsigned arithmetic wraps at 32
        // bits, which is well defined. Noise hardly compresses, and this keeps the files large and
        // the frames slow to write.
        unsigned seed = 12345;
        for (auto& row : noise)
            for (Argb& p : row) {
                seed = seed * 1103515245 + 12345;
                p    = {int(seed >> 24), int(seed >> 16 & 255), int(seed >> 8 & 255),
                        int((seed >> 4) & 255)};
            }
        WritePicture(dir / FrameFile("in", 1), noise);
        // All inputs are copies of one file, so a single reference picture fits every output of
        // the sequence.
        for (int f = 2; f <= kFrames; ++f)
            fs::copy_file(dir / FrameFile("in", 1), dir / FrameFile("in", f));
        Result r = Tintpick({"render", (dir / FrameFile("in", 1)).string(),
                             (dir / "reference.png").string(), "--blend", "0.5"});
        ASSERT_EQ(r.code, 0) << r.err;
        reference = ReadPicture(dir / "reference.png");
    }

    // Starts the render and returns at once, while it is still running. The caller has to pass the
    // process to FinishProcess, which gives the result. Arguments in more go at the end of the
    // command.
    StartedProcess StartSequence(const char* threads, std::vector<std::string> more = {})
    {
        std::vector<std::string> args {"render", (dir / "in.%04d.png").string(),
                                       (dir / "out.%04d.png").string(), "--frames",
                                       "1-" + std::to_string(kFrames), "--blend", "0.5",
                                       "--threads", threads};
        args.insert(args.end(), more.begin(), more.end());
        return StartProcess(TINTPICK_EXE, args);
    }

    // A second SIGINT while frames are being written on several threads.
    // The four threads start their frames together, so the first signal
    // goes just after the first four frames are written, when the next
    // four have begun; the second goes once the first has been taken.
    // Should those frames still finish in between (a fast machine), the run
    // did not test a second signal and is tried again in a fresh folder.
    Result InterruptTwice(std::vector<std::string> more = {})
    {
        for (int attempt = 1;; ++attempt) {
            // WaitForFrames counts the files that exist, so outputs of an earlier attempt would
            // make it return too soon.
            for (int f = 1; f <= kFrames; ++f)
                fs::remove(dir / FrameFile("out", f));
            StartedProcess child = StartSequence("4", more);
            EXPECT_TRUE(WaitForFrames(4));
            kill(child.pid, SIGINT);
            bool taken = false;
            // Waits up to a second, 500 times 2 ms, for the message that shows the first signal
            // was handled. This wait is needed: signals of the same kind do not queue, so a second
            // SIGINT sent while the first is still pending would merge with it.
            for (int i = 0; i < 500 && !taken; ++i) {
                std::ifstream err(child.errFile);
                std::stringstream text;
                text << err.rdbuf();
                taken = text.str().find("tintpick: stopping") != std::string::npos;
                if (!taken)
                    usleep(2'000);
            }
            EXPECT_TRUE(taken) << "the first SIGINT was not acknowledged";
            // Asks whether the child has ended without waiting for it or reaping it. WNOWAIT
            // leaves the exit status for FinishProcess to collect. With WNOHANG a child that still
            // runs also gives 0, with si_pid left at zero, so the id must be compared as well.
            siginfo_t info {};
            bool ended = waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0
                         && info.si_pid == child.pid;
            if (!ended)
                kill(child.pid, SIGINT);
            Result r = FinishProcess(child);
            // A child still running got its second signal, and the run counts. It also ends here
            // if the first signal was not acknowledged, since another attempt would not make up
            // for that failure.
            if (!ended || !taken)
                return r;
            // Fails at the fifth attempt, so a machine that is too quick for this test ends it
            // with a clear message and not an endless loop.
            EXPECT_LT(attempt, 5) << "the frames in flight always finished before a second "
                                     "SIGINT could be sent";
            if (attempt >= 5)
                return r;
        }
    }

    // Waits until the first frame has been written.
    bool WaitForFirstFrame() { return WaitForFrames(1); }

    // Waits until `count` frames have been written.
    bool WaitForFrames(int count)
    {
        // Polls every 5 ms for up to about 30 seconds. A frame counts once its final name exists.
        // The comparison is "at least", because several threads may finish between two looks.
        for (int i = 0; i < 6000; ++i) {
            int written = 0;
            for (int f = 1; f <= kFrames; ++f)
                written += fs::exists(dir / FrameFile("out", f));
            if (written >= count)
                return true;
            usleep(5'000);
        }
        return false;
    }

    // Checks the folder: the inputs, the reference and complete outputs only.
    // Returns the number of outputs.
    int CheckFolder(const std::string& what)
    {
        int outputs = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name == "reference.png" || name.rfind("in.", 0) == 0)
                continue;
            // An output's name has exactly 12 characters: "out.", four digits and ".png". The
            // length is checked first, since substr(8) throws for a name shorter than that.
            bool isOutput = name.size() == 12 && name.rfind("out.", 0) == 0
                            && name.substr(8) == ".png";
            EXPECT_TRUE(isOutput) << what << ": left behind: " << name;
            if (!isOutput)
                continue;
            ++outputs;
            // Compared inside EXPECT_TRUE so that a failure names the file and does not print two
            // pictures of a million pixels each.
            EXPECT_TRUE(ReadPicture(entry.path()) == reference) << what << ": " << name
                                                                 << " is not complete";
        }
        return outputs;
    }

    // The finished picture that every complete output must equal; it is rendered once in SetUp.
    Picture reference;
};

// A signal and the exit code it must lead to: 128 plus the signal's number, so 130 for SIGINT (2),
// 143 for SIGTERM (15) and 129 for SIGHUP (1). The name is also what the summary line prints.
struct StopCase {
    const char* name;
    int signal;
    int code;
};

// GoogleTest looks for this function to describe the parameter of a failed test; without it the
// struct would be printed as raw bytes.
void
PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name << ", exit " << c.code;
}

class StopSignalTest : public StopTest, public testing::WithParamInterface<StopCase> {};

}  // namespace

// The frames in flight finish, no new one starts, the summary counts both,
// and the exit code names the signal.
TEST_P(StopSignalTest, FinishesFramesInFlightAndReports)
{
    const StopCase& c = GetParam();
    // On one thread a single frame is in flight at a time, so when the first output appears most
    // of the sequence is still to come.
    StartedProcess child = StartSequence("1");
    ASSERT_TRUE(WaitForFirstFrame());
    kill(child.pid, c.signal);
    Result r = FinishProcess(child);
    // The exit code must come from an orderly exit after the frame was finished, not from the
    // signal ending the process.
    EXPECT_FALSE(r.signaled) << "ended by the signal itself";
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find("tintpick: stopping"), std::string::npos) << r.err;
    // The files on disk give the number to look for in the summary. With 2 outputs, it has to say
    // 2 of 12 frames rendered and 10 not started.
    int outputs = CheckFolder(c.name);
    EXPECT_LT(outputs, kFrames) << "the signal came mid-sequence";
    std::string summary = "stopped by " + std::string(c.name) + ": " + std::to_string(outputs)
                          + " of " + std::to_string(kFrames) + " frames rendered in ";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; " + std::to_string(kFrames - outputs) + " not started\n"),
              std::string::npos) << r.out;

    // The same command with --no-overwrite renders what is missing.
    r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.%04d.png").string(),
                  "--frames", "1-" + std::to_string(kFrames), "--blend", "0.5", "--no-overwrite",
                  "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    // All twelve outputs must now exist and equal the reference. As the resumed run skips what
    // exists, this also shows that the stopped run left whole files.
    EXPECT_EQ(CheckFolder(std::string(c.name) + ", resumed"), kFrames);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         testing::Values(StopCase {"SIGINT", SIGINT, 130},
                                         StopCase {"SIGTERM", SIGTERM, 143},
                                         StopCase {"SIGHUP", SIGHUP, 129}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             // Names the cases after their signals. The test's full name then ends
                             // in a slash and the signal, the slash that SetUp turns into a dot
                             // for the folder.
                             return std::string(info.param.name);
                         });

// A second Ctrl-C ends the process at once, with frames being written on
// several threads: nothing partial at a final name, no temporary file.
TEST_F(StopTest, SecondInterruptEndsAtOnce)
{
    Result r = InterruptTwice();
    // InterruptTwice records its failures and still returns a result, so this stops the test
    // before such a result is judged.
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(r.signaled) << "ended by the signal itself";
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("stopped at once"), std::string::npos) << r.err;
    // The exit came too early for the sequence to be complete, and CheckFolder fails for a
    // temporary file or a cut-off output.
    EXPECT_LT(CheckFolder("second SIGINT"), kFrames);
}

// With --json, what was known when the second signal came is the report:
// one whole document whose counts agree with its entries and with the files
// on disk, the frames in flight counted as not started.
TEST_F(StopTest, SecondInterruptStillWritesTheJsonReport)
{
    if (FindProgram("jq").empty())
        GTEST_SKIP() << "no jq to read the report (Debian: jq)";
    Result r = InterruptTwice({"--json"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(r.code, 130) << r.err;
    int outputs = CheckFolder("second SIGINT");
    ASSERT_LT(outputs, kFrames);
    std::ofstream(dir / "report.json") << r.out;
    std::string fields = "[.succeeded, .failed, .skipped, .notStarted, .interruptedBy, "
                         ".stoppedAtOnce, (.frames | length), "
                         "([.frames[] | select(.status == \"rendered\")] | length), "
                         "([.frames[] | select(.status == \"not started\")] | length)] | @tsv";
    ASSERT_EQ(Shell("jq -r '" + fields + "' '" + (dir / "report.json").string() + "' >'"
                    + (dir / "fields.txt").string() + "'"),
              0) << "not JSON:\n" << r.out;
    std::istringstream got(ReadFile(dir / "fields.txt"));
    int succeeded = -1, failed = -1, skipped = -1, notStarted = -1, entries = -1, rendered = -1,
        waiting = -1;
    std::string signal, atOnce;
    got >> succeeded >> failed >> skipped >> notStarted >> signal >> atOnce >> entries >> rendered
        >> waiting;
    EXPECT_EQ(signal, "SIGINT") << r.out;
    EXPECT_EQ(atOnce, "true") << r.out;
    EXPECT_EQ(entries, kFrames) << r.out;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(rendered, succeeded);
    EXPECT_EQ(waiting, notStarted);
    EXPECT_EQ(succeeded + notStarted, kFrames);
    // A frame renamed into place just as the signal came may not be in the
    // report yet; no more than the four in flight.
    EXPECT_GE(outputs, succeeded);
    EXPECT_LE(outputs, succeeded + 4);
    // Every frame the report calls rendered is on disk.
    ASSERT_EQ(Shell("jq -r '.frames[] | select(.status == \"rendered\") | .output' '"
                    + (dir / "report.json").string() + "' | xargs ls >/dev/null"),
              0) << r.out;
}
