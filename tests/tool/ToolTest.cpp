// The tintpick command, run as a user runs it: golden outputs for every
// mode, sequences with a broken frame, every error with its message and exit
// code, and round trips through PNG, TIFF and EXR.

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Argb {
    int a, r, g, b;
    bool operator==(const Argb&) const = default;
};

std::ostream&
operator<<(std::ostream& os, const Argb& p)
{
    return os << "(" << p.a << ", " << p.r << ", " << p.g << ", " << p.b << ")";
}

using Picture = std::vector<std::vector<Argb>>;  // [y][x]

struct Result {
    int code;
    std::string out, err;
};

// Runs tintpick with `args`, capturing both streams.
Result
Tintpick(const std::vector<std::string>& args)
{
    // Per test process: ctest runs the tests side by side.
    std::string base    = testing::TempDir() + "/tintpick." + std::to_string(getpid());
    std::string outFile = base + ".stdout", errFile = base + ".stderr";
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen(outFile.c_str(), "w", stdout);
        std::freopen(errFile.c_str(), "w", stderr);
        std::vector<char*> argv {const_cast<char*>(TINTPICK_EXE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TINTPICK_EXE, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const std::string& f) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outFile),
            slurp(errFile)};
}

void
WritePicture(const fs::path& path, const Picture& p)
{
    int h = int(p.size()), w = int(p[0].size());
    std::vector<uint8_t> bytes;
    for (const auto& row : p)
        for (const Argb& c : row)
            bytes.insert(bytes.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), uint8_t(c.a)});
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    OIIO::ImageSpec imageSpec(w, h, 4, OIIO::TypeDesc::UINT8);
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path.string(), imageSpec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes.data()));
    out->close();
}

Picture
ReadPicture(const fs::path& path)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    EXPECT_TRUE(in) << "cannot read " << path;
    if (!in)
        return {};
    const auto& imageSpec = in->spec();
    std::vector<uint8_t> bytes(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    in->read_image(0, 0, 0, imageSpec.nchannels, OIIO::TypeDesc::UINT8, bytes.data());
    Picture p(imageSpec.height, std::vector<Argb>(imageSpec.width));
    for (int y = 0; y < imageSpec.height; ++y)
        for (int x = 0; x < imageSpec.width; ++x) {
            const uint8_t* v = &bytes[(size_t(y) * imageSpec.width + x) * imageSpec.nchannels];
            int n = imageSpec.nchannels;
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
    Picture p(5, std::vector<Argb>(5, Argb {64, 10, 20, 30}));
    p[2][1] = {255, 200, 100, 40};
    p[2][3] = {255, 100, 50, 20};
    p[1][2] = {0, 240, 240, 240};
    p[3][2] = {0, 60, 20, 0};
    p[2][2] = {255, 255, 255, 255};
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

class ToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path(testing::TempDir())
              / ("tintpick-" + std::to_string(getpid()) + "-"
                 + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path dir;
};

}  // namespace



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
                ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
                Picture out = ReadPicture(dir / "out.png");
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 5; ++x) {
                        Argb src = in[y][x], e = fill;
                        if (maintain)
                            e.a = mode == "including-alpha"
                                      ? (src.a == 0 ? 0 : ((src.a + 1) * fill.a) >> 8)
                                      : src.a;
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
    Result r = Tintpick({"render", (dir / "in.png").string(), (dir / "copy.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPicture(dir / "copy.png"), Golden()) << "colour under alpha 0 included";

    r = Tintpick({"render", (dir / "in.png").string(), (dir / "j.png").string(), "--point", "2,2",
                  "--radius", "0.5", "--mode", "all", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"hex\": \"#96664B\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"succeeded\": 1"), std::string::npos) << r.out;
}



TEST_F(ToolTest, DefaultsComeFromTheModule)
{
    // Unset flags take the module's defaults: point (50, 50), radius 10,
    // skip empty, alpha not kept, no blend. A 101 x 101 picture, red inside
    // the default disc and blue beyond it, fills red.
    Picture p(101, std::vector<Argb>(101, Argb {255, 0, 0, 255}));
    for (int y = 38; y <= 62; ++y)
        for (int x = 38; x <= 62; ++x)
            p[y][x] = {255, 255, 0, 0};
    WritePicture(dir / "in.png", p);
    Result r = Tintpick({"render", (dir / "in.png").string(), (dir / "out.png").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadPicture(dir / "out.png")[0][0], (Argb {255, 255, 0, 0}));

    r = Tintpick({"info", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"identifierName\": \"ZORV Tintpick\""), std::string::npos);
    EXPECT_NE(r.out.find("\"allowed\": [\n"), std::string::npos);
    r = Tintpick({"info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Tintpick, v1.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Copyright \xC2\xA9 2026-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Skip Empty | All | All Premultiplied | Including Alpha"),
              std::string::npos) << r.out;
}



TEST_F(ToolTest, LocalizationReplacesTheModulesTexts)
{
    std::ofstream(dir / "it.txt") << "# Italian\n"
                                     "$$$/Vantor/Tintpick/LStr/0002=Raggio di campionamento\n"
                                     "$$$/Vantor/Tintpick/LStr/0000=Tintpick, versione %ld.%ld\n";
    Result r = Tintpick({"info", "--localization", (dir / "it.txt").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"Raggio di campionamento\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tintpick, versione 1.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Sample Point\""), std::string::npos) << "others keep their defaults";

    WritePicture(dir / "in.png", Golden());
    r = Tintpick({"render", (dir / "in.png").string(), (dir / "out.png").string(), "--localization",
                  (dir / "it.txt").string(), "--radius", "900"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("'Raggio di campionamento' (--radius) must be between"), std::string::npos)
        << r.err;

    std::ofstream(dir / "bad.txt") << "no equals sign here\n";
    r = Tintpick({"info", "--localization", (dir / "bad.txt").string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("bad.txt:1"), std::string::npos) << r.err;
}



TEST_F(ToolTest, SequenceWithABrokenFrame)
{
    for (int f = 1; f <= 4; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "in.%04d.png", f);
        if (f == 3) {
            std::ofstream(dir / name) << "this is not a picture";
        } else {
            Picture p(4, std::vector<Argb>(4, Argb {255, 10 * f, 0, 0}));
            WritePicture(dir / name, p);
        }
    }
    Result r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.####.png").string(),
                         "--frames", "1-4", "--point", "1,1", "--radius", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("frame 3 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.0003.png"), std::string::npos) << r.err;
    for (int f : {1, 2, 4}) {
        char name[32];
        std::snprintf(name, sizeof name, "out.%04d.png", f);
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_EQ(ReadPicture(dir / name)[0][0], (Argb {255, 10 * f, 0, 0})) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "out.0003.png"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "left behind: " << entry.path();

    // A stepped range renders only its frames.
    fs::remove(dir / "out.0001.png");
    fs::remove(dir / "out.0002.png");
    r = Tintpick({"render", (dir / "in.%04d.png").string(), (dir / "out.####.png").string(),
                  "--frames", "2-4x2", "--point", "1,1", "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.0002.png"));
    EXPECT_FALSE(fs::exists(dir / "out.0001.png"));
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
        {"range without pattern", {"render", in, out, "--frames", "1-3"}, 2,
         "--frames needs frame patterns"},
        {"bad downsample", {"render", in, out, "--downsample", "2/0"}, 2, "expected N/D"},
        {"unknown flag", {"render", in, out, "--colour", "red"}, 2, "--colour"},
        {"module missing", {"render", in, out, "--module", (dir / "none.so").string()}, 3,
         "none.so"},
        {"module fails to start", {"render", in, out, "--module", BAD_INIT_MODULE}, 3,
         "failed to start"},
        {"module fails to render", {"render", in, out, "--module", BAD_RENDER_MODULE}, 1,
         "-50"},
    };
    for (const Case& c : cases) {
        Result r = Tintpick(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(out)) << "nothing written by a failed render";
    Result r = Tintpick({"render", in, out, "--module", BAD_INIT_MODULE});
    EXPECT_NE(r.err.find("Bad module could not start."), std::string::npos) << r.err;
}



// 8-bit straight alpha survives PNG and TIFF byte for byte, colour under
// alpha 0 included. EXR stores premultiplied colour, so there the colour of
// fully transparent pixels is black by the format's own rule; every other
// pixel comes back exact.
TEST_F(ToolTest, RoundTripsThroughPngTiffAndExr)
{
    Picture in = Golden();
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            if (in[y][x].a == 64)
                in[y][x] = {1 + 50 * x, 37 * y, 255 - 13 * x, 7 * x * y};
    WritePicture(dir / "in.png", in);
    for (const char* ext : {".png", ".tif", ".exr"}) {
        fs::path mid = dir / (std::string("mid") + ext), back = dir / "back.png";
        ASSERT_EQ(Tintpick({"render", (dir / "in.png").string(), mid.string(), "--blend", "1"}).code, 0);
        Result r = Tintpick({"render", mid.string(), back.string(), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << ext << r.err;
        Picture got = ReadPicture(back);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) {
                Argb e = in[y][x];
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
    for (uint16_t v : values)
        data.insert(data.end(), {v, 65535});
    auto out = OIIO::ImageOutput::create((dir / "in16.png").string());
    OIIO::ImageSpec imageSpec(int(values.size()), 1, 2, OIIO::TypeDesc::UINT16);
    imageSpec.alpha_channel = 1;
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open((dir / "in16.png").string(), imageSpec));
    out->write_image(OIIO::TypeDesc::UINT16, data.data());
    out->close();
    Result r = Tintpick({"render", (dir / "in16.png").string(), (dir / "out.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Picture got = ReadPicture(dir / "out.png");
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
    EXPECT_EQ(p[0].size(), 16u + 5 * (100 + 16)) << "the input and four modes side by side";
    for (const auto& [mode, fill] : kFill) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", fill.r, fill.g, fill.b);
        EXPECT_NE(r.out.find(hex), std::string::npos) << mode << "\n" << r.out;
    }
}
