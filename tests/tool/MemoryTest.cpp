// Memory a farm node can trust: --memory-limit lowers the frames in flight
// and keeps the output bytes, a frame that alone cannot fit is refused
// before its pixels are read, --max-pixels bounds a frame, the stream fits
// its threads to the limit, and a small file costs what it holds, whatever
// its header declares.

#include "PngBytes.h"
#include "RunTintpick.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <gtest/gtest.h>


#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

constexpr long kMiB = 1024;  // in the kB that peakKb counts

// A picture of uniform noise (nothing compresses) or of one colour (almost
// nothing to store), written by OpenImageIO.
void
WriteNoise(const fs::path& path, int width, int height, int channels, int seed = 1)
{
    OIIO::ImageBuf image(OIIO::ImageSpec(width, height, channels, OIIO::TypeDesc::UINT8));
    OIIO::ImageBufAlgo::noise(image, "uniform", 0.0f, 1.0f, false, seed);
    ASSERT_TRUE(image.write(path.string())) << image.geterror();
}

void
WriteFlat(const fs::path& path, int width, int height, OIIO::TypeDesc type = OIIO::TypeDesc::UINT8)
{
    OIIO::ImageBuf image(OIIO::ImageSpec(width, height, 3, type));
    float colour[3] = {0.5f, 0.2f, 0.1f};
    OIIO::ImageBufAlgo::fill(image, colour);
    ASSERT_TRUE(image.write(path.string())) << image.geterror();
}

// The number a JSON report gives for `key` (the first of that name).
long long
JsonNumber(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

bool
Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class Memory : public testing::Test {
protected:
    void SetUp() override { dir = tooltest::FreshFolder("tintpick-memory-"); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// The peak resident memory the tool reports of itself, in kB: a child's
// rusage would count the pages of this test process it was forked from.
long
PeakKb(const Result& r)
{
    long long bytes = JsonNumber(r.out, "memoryPeak");
    EXPECT_GT(bytes, 0) << "no memoryPeak in the report";
    return long(bytes / 1024);
}

// A frame in flight holds at most two and a half copies of its 8-bit
// pixels at once: the file's samples and the frame made of them, the input
// and the rendered frame, the rendered frame and the picture to encode, or
// that picture and the encoder's work. A smooth picture (as footage is),
// so that the encoded bytes are small beside the frame.
TEST_F(Memory, AFrameHoldsAtMostTwoAndAHalfCopiesOfItsPixels)
{
    OIIO::ImageBuf image(OIIO::ImageSpec(2000, 2000, 4, OIIO::TypeDesc::UINT8));
    float corners[4][4] = {{0.9f, 0.1f, 0.2f, 1}, {0.1f, 0.8f, 0.3f, 0.5f},
                           {0.2f, 0.3f, 0.9f, 0.2f}, {1, 1, 1, 1}};
    OIIO::ImageBufAlgo::fill(image, corners[0], corners[1], corners[2], corners[3]);
    ASSERT_TRUE(image.write(at("in.png")));
    Result r = Tintpick({"render", at("in.png"), at("out.png"), "--point", "center", "--radius",
                         "40", "--maintain-alpha", "--blend", "0.25", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    long long before = JsonNumber(r.out, "memoryBeforeFrames");
    ASSERT_GT(before, 0);
    const long frameKb = 2000 * 2000 * 4 / 1024;
    if (!TINTPICK_SANITIZED) {
        EXPECT_LE(PeakKb(r) - before / 1024, frameKb * 5 / 2)
            << "a frame of " << frameKb << " kB";
    }
}

// What a frame is reckoned to need bounds what it takes, for every codec's
// reader and writer: HD noise (nothing compresses) read and written in its
// own format, at blend 0.5. For OpenEXR, layouts whose library buffers grow
// with the file's threads (a dwab chunk holds 256 lines: with a few
// threads all of a frame's chunks are in flight at once, reading and
// writing) and a half file, which is decoded as half. BMP and Targa go
// through OpenImageIO both ways; its own memory, loaded for the output
// before the first frame, is not the frame's.
TEST_F(Memory, EachCodecsFrameNeedBoundsWhatItTakes)
{
    if (TINTPICK_SANITIZED)
        GTEST_SKIP() << "a sanitizer's shadow memory follows what is reserved";
    struct Case {
        const char* name;  // the input; the output is out-NAME, or `output`
        int channels;
        OIIO::TypeDesc type;
        const char* compression = "";
        const char* output      = "";
        int bits                = 0;  // stored bits, where not the type's
    } cases[] = {
        {"rgba.png", 4, OIIO::TypeDesc::UINT8},
        {"rgba16.png", 4, OIIO::TypeDesc::UINT16},
        {"rgb.jpg", 3, OIIO::TypeDesc::UINT8},
        {"rgba.tif", 4, OIIO::TypeDesc::UINT8},
        {"rgba16-zip.tif", 4, OIIO::TypeDesc::UINT16, "zip"},
        {"rgb10.dpx", 3, OIIO::TypeDesc::UINT16, "", "", 10},
        {"rgba.webp", 4, OIIO::TypeDesc::UINT8},
        {"rgb.bmp", 3, OIIO::TypeDesc::UINT8, "", "out.tga"},
        {"dwab-float.exr", 4, OIIO::TypeDesc::FLOAT, "dwab"},
        {"dwab-half.exr", 4, OIIO::TypeDesc::HALF, "dwab"},
        {"piz-float.exr", 4, OIIO::TypeDesc::FLOAT, "piz"},
        {"zip-half.exr", 4, OIIO::TypeDesc::HALF, "zip"},
        {"none-float.exr", 4, OIIO::TypeDesc::FLOAT, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OIIO::ImageSpec spec(1920, 1080, c.channels, c.type);
        if (*c.compression)
            spec.attribute("compression", c.compression);
        if (c.bits)
            spec.attribute("oiio:BitsPerSample", c.bits);
        OIIO::ImageBuf image(spec);
        bool real = c.type == OIIO::TypeDesc::HALF || c.type == OIIO::TypeDesc::FLOAT;
        if (real)
            OIIO::ImageBufAlgo::noise(image, "gaussian", 0.5f, 0.1f, false, 3);
        else
            OIIO::ImageBufAlgo::noise(image, "uniform", 0.0f, 1.0f, false, 3);
        // OpenImageIO's WebP writer takes seconds where tintpick's takes a
        // fraction of one: the WebP input is tintpick's copy of a PNG.
        bool webp = fs::path(c.name).extension() == ".webp";
        std::string made = webp ? std::string(c.name) + ".png" : c.name;
        ASSERT_TRUE(image.write(at(made))) << image.geterror();
        if (webp)
            ASSERT_EQ(Tintpick({"render", at(made), at(c.name), "--blend", "1"}).code, 0);
        std::string output = *c.output ? c.output : "out-" + std::string(c.name);
        Result r = Tintpick({"render", at(c.name), at(output), "--blend", "0.5", "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        long long need = JsonNumber(r.out, "memoryNeed");
        long long took = JsonNumber(r.out, "memoryPeak") - JsonNumber(r.out, "memoryBeforeFrames");
        ASSERT_GT(need, 0);
        EXPECT_GE(need, took) << "reckoned " << need / 1048576.0 << " MiB, took "
                              << took / 1048576.0 << " MiB";
    }
}

// What tintpick holds before its first frame (the module, a codec): a
// sanitizer's build holds far more.
long long
BaselineBytes(const fs::path& dir)
{
    WriteFlat(dir / "baseline.png", 8, 8);
    Result r = Tintpick({"render", (dir / "baseline.png").string(),
                         (dir / "baseline-out.png").string(), "--json"});
    long long bytes = JsonNumber(r.out, "memoryBeforeFrames");
    EXPECT_GT(bytes, 0) << r.err;
    return bytes;
}

TEST_F(Memory, ALimitLowersTheFramesInFlightAndKeepsTheBytes)
{
    // 1200 x 1200 noise, written as PNG: 5.5 MiB frames, each taking about
    // 19 MiB at once (measured alone).
    for (int f = 1; f <= 6; ++f)
        WriteNoise(dir / ("in." + std::to_string(f) + ".tif"), 1200, 1200, 4, f);
    std::vector<std::string> controls = {"--point", "center", "--radius", "40", "--maintain-alpha",
                                         "--blend", "0.25", "--threads", "4", "--json"};
    auto render = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = {"render", at("in.#.tif"), at(out), "--frames", "1-6"};
        args.insert(args.end(), controls.begin(), controls.end());
        args.insert(args.end(), more.begin(), more.end());
        return Tintpick(args);
    };
    Result free = render("free.#.png", {});
    ASSERT_EQ(free.code, 0) << free.err;
    EXPECT_EQ(JsonNumber(free.out, "framesInFlight"), 4);

    // Room for nine of the frame's 8-bit copies beside what the process
    // holds before the first (more in a sanitizer's build): two frames at
    // once fit, four do not. The room comes from the frame, not from what
    // tintpick reckons a frame needs, so that a reckoning too low shows as
    // too many frames and a peak past the limit.
    long long before = JsonNumber(free.out, "memoryBeforeFrames");
    ASSERT_GT(before, 0);
    const long long frameBytes = 1200LL * 1200 * 4;
    long limitKb = long((before + 9 * frameBytes) / 1024);
    Result bounded = render("bounded.#.png", {"--memory-limit", std::to_string(limitKb) + "K"});
    ASSERT_EQ(bounded.code, 0) << bounded.err;
    EXPECT_EQ(JsonNumber(bounded.out, "memoryLimit"), limitKb * 1024LL);
    // A frame takes its whole need only while it is written, so on a busy
    // machine, where frames are at different steps, a third may start
    // beside two: fewer than four, and the process within the limit (below).
    long long inFlight = JsonNumber(bounded.out, "framesInFlight");
    EXPECT_GE(inFlight, 2);
    EXPECT_LT(inFlight, 4);
    EXPECT_TRUE(std::regex_search(bounded.err,
                                  std::regex("note: " + std::to_string(inFlight)
                                             + " frames at once, not 4: a frame takes up to "
                                               "[0-9.]+ MiB, and --memory-limit [0-9.]+ MiB "
                                               "leaves")))
        << bounded.err;
    if (!TINTPICK_SANITIZED) {
        EXPECT_LT(PeakKb(bounded), limitKb);
    }
    for (int f = 1; f <= 6; ++f) {
        std::string n = std::to_string(f);
        EXPECT_EQ(ReadFile(dir / ("bounded." + n + ".png")), ReadFile(dir / ("free." + n + ".png")))
            << "frame " << n;
    }
}

TEST_F(Memory, AFrameThatCannotFitIsRefusedBeforeItIsRead)
{
    // Frame 2 is 6000 x 6000 in a few kilobytes: its 8-bit frame alone is
    // 137 MiB. The sequence goes on past it.
    WriteFlat(dir / "in.1.png", 64, 64);
    WriteFlat(dir / "in.2.png", 6000, 6000);
    WriteFlat(dir / "in.3.png", 64, 64);
    long limitKb = long(BaselineBytes(dir) / 1024) + 40 * kMiB;
    Result r = Tintpick({"render", at("in.#.png"), at("out.#.png"), "--memory-limit",
                         std::to_string(limitKb) + "K", "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(at("in.2.png") + ": cannot read: its 6000 x "
                                                    "6000 pixels need [0-9]+ MiB at once, more "
                                                    "than the [0-9.]+ MiB a frame may take "
                                                    "within --memory-limit [0-9.]+ MiB")))
        << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.1.png"));
    EXPECT_FALSE(fs::exists(dir / "out.2.png"));
    EXPECT_TRUE(fs::exists(dir / "out.3.png"));
    if (!TINTPICK_SANITIZED) {
        EXPECT_LT(PeakKb(r), limitKb) << "the frame's pixels were allocated";
    }
}

TEST_F(Memory, MaxPixelsBoundsAFrameInRenderAndPreview)
{
    WriteFlat(dir / "in.png", 300, 200);
    std::string refused = at("in.png") + ": cannot read: it declares 300 x 200 pixels, more than "
                                         "the limit of 59,999 pixels a frame (--max-pixels)";
    Result r = Tintpick({"render", at("in.png"), at("out.png"), "--max-pixels", "59999"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.out + r.err, refused)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    r = Tintpick({"preview", at("in.png"), at("preview.png"), "--max-pixels", "59999"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.err, refused)) << r.err;
    r = Tintpick({"render", at("in.png"), at("out.png"), "--max-pixels", "60000"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = Tintpick({"render", at("in.png"), at("out.png"), "--max-pixels", "0"});
    EXPECT_EQ(r.code, 2) << r.err;

    Result help = Tintpick({"render", "--help"});
    EXPECT_TRUE(Contains(help.out, "(default: 268435456, 16384 x 16384)")) << help.out;
    EXPECT_TRUE(std::regex_search(help.out, std::regex("--memory-limit[^\n]*\\(default: three "
                                                       "quarters of the least of the cgroup's "
                                                       "memory limit[^\n]*: [0-9.]+ [GMT]iB "
                                                       "here, of [^\n]*\\)")))
        << help.out;
}

TEST_F(Memory, TheLimitComesFromTheFlagElseTheVariable)
{
    WriteFlat(dir / "in.png", 8, 8);
    auto run = [&](std::vector<std::string> flags, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"render", at("in.png"), at("out.png"), "--json"};
        args.insert(args.end(), flags.begin(), flags.end());
        return Tintpick(args, env);
    };
    Result r = run({"--memory-limit", "300M"});
    EXPECT_EQ(JsonNumber(r.out, "memoryLimit"), 300LL << 20) << r.err;
    r = run({}, {{"TINTPICK_MEMORY_LIMIT", "1.5G"}});
    EXPECT_EQ(JsonNumber(r.out, "memoryLimit"), 1536LL << 20) << r.err;
    r = run({"--memory-limit", "300M"}, {{"TINTPICK_MEMORY_LIMIT", "1.5G"}});
    EXPECT_EQ(JsonNumber(r.out, "memoryLimit"), 300LL << 20) << "the flag wins";

    struct Usage {
        std::vector<std::string> flags;
        std::map<std::string, std::string> env;
        std::string message;
    } usages[] = {
        {{"--memory-limit", "12X"}, {}, "--memory-limit '12X': expected a size such as 600M"},
        {{}, {{"TINTPICK_MEMORY_LIMIT", "lots"}}, "TINTPICK_MEMORY_LIMIT 'lots': expected a size"},
        {{"--memory-limit", "1M"}, {}, "--memory-limit 1.0 MiB is no more than tintpick holds"},
    };
    for (const Usage& u : usages) {
        fs::remove(dir / "out.png");
        r = run(u.flags, u.env);
        EXPECT_EQ(r.code, 2) << u.message;
        EXPECT_TRUE(Contains(r.err, u.message)) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

// GNU time, empty where it is not installed.
const fs::path kTime = FindProgram("time");

// Streams in.rgba of `size` through `flags` into out.rgba, under GNU time,
// whose small process forks tintpick: the peak is then tintpick's alone (in
// peakKb).
Result
Stream(const fs::path& dir, const std::string& size, const std::string& flags)
{
    fs::path peak = dir / "peak";
    Result r = RunProcess("/bin/sh", {"-c", "exec '" + kTime.string() + "' -f %M -o '" + peak.string() + "' '"
                                                + TINTPICK_EXE + "' stream --size " + size
                                                + " --point 100,100 --radius 30 " + flags + " <'"
                                                + (dir / "in.rgba").string() + "' >'"
                                                + (dir / "out.rgba").string() + "'"});
    std::string text = ReadFile(peak);
    size_t last      = text.find_last_of("0123456789");
    size_t first     = text.find_last_not_of("0123456789", last);
    r.peakKb = last == std::string::npos ? 0 : std::stol(text.substr(first + 1, last - first));
    return r;
}

TEST_F(Memory, TheStreamFitsItsThreadsAndQueueToTheLimit)
{
    if (kTime.empty())
        GTEST_SKIP() << "GNU time (Debian: time) is not installed to measure the stream";
    // 1000 x 1000 RGBA: 3.8 MiB a frame. Written a frame at a time, so that
    // this process stays small (the child's peak counts what it forks from).
    {
        std::ofstream in(dir / "in.rgba", std::ios::binary);
        std::string frame(4 * 1000 * 1000, '\0');
        for (int f = 0; f < 12; ++f) {
            for (size_t i = 0; i < frame.size(); ++i)
                frame[i] = char(i * 7 + f * (i & 3));
            in << frame;
        }
    }
    Result r = Stream(dir, "1000x1000", "--threads 8");
    ASSERT_EQ(r.code, 0) << r.err;
    fs::rename(dir / "out.rgba", dir / "free.rgba");

    // Room for ten frames and a little: two threads, their queue of four.
    long baselineKb = long(BaselineBytes(dir) / 1024);
    std::string limit = std::to_string(baselineKb + 42 * kMiB) + "K";
    r = Stream(dir, "1000x1000", "--threads 8 --memory-limit " + limit);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("note: 2 frames at once, not 8: each "
                                                    "takes 3.8 MiB four times over")))
        << r.err;
    if (!TINTPICK_SANITIZED) {
        EXPECT_LT(r.peakKb, baselineKb + 42 * kMiB);
    }
    EXPECT_EQ(fs::file_size(dir / "out.rgba"), size_t(12) * 4 * 1000 * 1000);
    EXPECT_TRUE(ReadFile(dir / "out.rgba") == ReadFile(dir / "free.rgba")) << "the frames differ";

    // Five frames' room is the least a stream needs.
    r = Stream(dir, "1000x1000", "--memory-limit " + std::to_string(baselineKb + 14 * kMiB) + "K");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("a 3.8 MiB frame needs room for 5 frames to "
                                                    "stream \\(19 MiB\\), more than the [0-9.]+ "
                                                    "MiB --memory-limit [0-9.]+ MiB leaves for "
                                                    "frames")))
        << r.err;
}

// Hostile headers: small files declaring 16000 x 16000 pixels (256 M, within
// the pixel limit) that hold almost nothing.


std::string
Le(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char(v >> (8 * i));
    return s;
}

// A small file written by OpenImageIO, with `patch` applied to its bytes.
std::string
Patched(const fs::path& path, OIIO::TypeDesc type, void (*patch)(std::string&))
{
    WriteFlat(path, 16, 16, type);
    std::string bytes = ReadFile(path);
    patch(bytes);
    return bytes;
}

constexpr uint32_t kSide = 16000;

TEST_F(Memory, ASmallFileCostsWhatItHoldsWhateverItDeclares)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"rgba.png", tooltest::PngHeader(kSide, kSide, 8, 6)
                                     + tooltest::PngChunk("IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8))
                                     + tooltest::PngChunk("IEND", "")});
    cases.push_back({"wide.png", tooltest::PngHeader(8000, 8000, 16, 6) + tooltest::PngChunk("IEND", "")});
    // A text chunk declaring 1 GiB, and the file ends.
    cases.push_back({"text.png", tooltest::PngHeader(16, 16, 8, 2) + tooltest::BigEndian32(1u << 30) + "tEXtComment"});
    cases.push_back({"frame.jpg", Patched(dir / "small.jpg", OIIO::TypeDesc::UINT8,
                                          [](std::string& b) {
                                              size_t sof = b.find("\xFF\xC0");
                                              ASSERT_NE(sof, std::string::npos);
                                              b.replace(sof + 5, 4, tooltest::BigEndian32(kSide << 16 | kSide));
                                          })});
    cases.push_back({"windows.exr", Patched(dir / "small.exr", OIIO::TypeDesc::HALF,
                                            [](std::string& b) {
                                                for (const char* name :
                                                     {"dataWindow", "displayWindow"}) {
                                                    size_t at = b.find(std::string(name) + '\0'
                                                                       + "box2i" + '\0');
                                                    ASSERT_NE(at, std::string::npos);
                                                    at += std::strlen(name) + 7 + 4;
                                                    b.replace(at, 16, Le(0, 8) + Le(kSide - 1, 4)
                                                                          + Le(kSide - 1, 4));
                                                }
                                            })});
    cases.push_back({"header.dpx", Patched(dir / "small.dpx", OIIO::TypeDesc::UINT16,
                                           [](std::string& b) {
                                               // Either byte order.
                                               b.replace(772, 8, b.substr(0, 4) == "SDPX"
                                                                     ? tooltest::BigEndian32(kSide) + tooltest::BigEndian32(kSide)
                                                                     : Le(kSide, 4) + Le(kSide, 4));
                                           })});
    // Grey 8-bit, one strip of 256 MB past the end of the file.
    std::string ifd = Le(9, 2);
    for (auto [tag, type, value] : std::vector<std::tuple<int, int, uint32_t>> {
             {256, 4, kSide}, {257, 4, kSide}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
             {273, 4, 1u << 20}, {277, 3, 1}, {278, 4, kSide}, {279, 4, kSide * kSide}})
        ifd += Le(tag, 2) + Le(type, 2) + Le(1, 4) + Le(value, 4);
    cases.push_back({"strip.tif", std::string("II*\0", 4) + Le(8, 4) + ifd + Le(0, 4)});
    // Read through OpenImageIO.
    cases.push_back({"header.ppm", "P6\n16000 16000\n255\n" + std::string(300, '\x80')});
    cases.push_back({"header.bmp", "BM" + Le(154, 4) + Le(0, 4) + Le(54, 4) + Le(40, 4)
                                       + Le(kSide, 4) + Le(kSide, 4) + Le(1, 2) + Le(24, 2)
                                       + Le(0, 4) + Le(uint64_t(kSide) * kSide * 3, 4)
                                       + Le(2835, 4) + Le(2835, 4) + Le(0, 8)
                                       + std::string(100, '\x80')});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), size_t(1) << 20);
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        Result r = RunProcess(TINTPICK_EXE, {"render", at(c.name), at("out.png")});
        EXPECT_FALSE(r.signaled) << "killed: " << r.err;
        if (TINTPICK_SANITIZED)
            continue;
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_LT(r.peakKb, 300 * kMiB) << r.err;
    }
}

}  // namespace
