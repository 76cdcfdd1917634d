// PNG and JPEG files that are cut short, damaged or built to cost much:
// each fails with exit 1 and says why, or renders with what it holds and
// a note; none costs more memory than it holds, whatever it declares.
// Fixtures are made here: JPEGs through libjpeg, PNGs chunk by chunk.

#include "PngBytes.h"
#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <cstdio>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

class DamagedInput : public testing::Test {
protected:
    void SetUp() override { dir = tooltest::FreshFolder("tintpick-damaged-"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(file(name), std::ios::binary) << bytes;
    }
    fs::path dir;
};

// A chunk whose type is not four letters (the bytes of a damaged file)
// fails the file with one line that prints: the type's bytes, raw, went
// into the message before. A 285-byte PSD that OpenImageIO's reader says
// "Read error: hit end of file" of once a row gives one line too.
TEST_F(DamagedInput, MessagesAreOneLineThatPrints)
{
    std::string idat = tooltest::PngChunk("IDAT", std::string("\x78\x9C\x63\x60\x00\x00\x00\x02\x00\x01", 10));
    std::string iend = tooltest::PngChunk("IEND", "");
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"binary.png", tooltest::PngHeader(1, 1, 8, 0) + tooltest::PngChunk(std::string("\x01\x9Ab\x00", 4), "xx")
                           + idat + iend},
        {"binary-cut.png",
         tooltest::PngHeader(1, 1, 8, 0) + tooltest::BigEndian32(4000) + std::string("\xC8\x01zz", 4) + "ab"},
        // A PSD header of 4000 x 4000 RLE pixels in three channels, cut at
        // 285 bytes: OpenImageIO's reader says the file ends once a row.
        {"short.psd", (std::string("8BPS\0\1\0\0\0\0\0\0\0\3", 14) + tooltest::BigEndian32(4000)
                       + tooltest::BigEndian32(4000) + std::string("\0\x08\0\3", 4)
                       + std::string(12, '\0') + std::string("\0\1", 2) + std::string(300, '\0'))
                          .substr(0, 285)},
    };
    for (const Case& c : cases) {
        write(c.name, c.bytes);
        Result r = Tintpick({"render", file(c.name), file("out.png")});
        EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << "\n" << r.err;
        for (char ch : r.err)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F))
                << c.name << ": byte " << int(uint8_t(ch)) << " in\n" << r.err;
    }
}

// ---- JPEGs through libjpeg.

// A `size` x `size` JPEG of noise (so that every part of the file holds
// pixels), grey or RGB, baseline or progressive, or with `scans` as its
// scan script.
std::string
MakeJpeg(int size, bool grey, bool progressive, const std::vector<jpeg_scan_info>& scans = {})
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length  = 0;
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width      = JDIMENSION(size);
    info.image_height     = JDIMENSION(size);
    info.input_components = grey ? 1 : 3;
    info.in_color_space   = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    if (!scans.empty()) {
        info.scan_info = scans.data();
        info.num_scans = int(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(size_t(size) * info.input_components);
    uint32_t seed = 12345;
    while (info.next_scanline < info.image_height) {
        for (JSAMPLE& v : row)
            v = JSAMPLE((seed = seed * 1103515245u + 12345u) >> 24);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return out;
}

// A JPEG cut anywhere fails: its missing rows are not filled with grey.
// (A JPEG whose header declares more rows than its data holds fails the
// same way; see HostileFiles.)
TEST_F(DamagedInput, TruncatedJpegsFailWhereverTheyAreCut)
{
    for (bool progressive : {false, true}) {
        std::string jpeg = MakeJpeg(128, false, progressive);
        const std::string kind = progressive ? "progressive" : "baseline";
        // SOF2 marks a progressive file, SOF0 a baseline one.
        ASSERT_NE(jpeg.find(progressive ? "\xFF\xC2" : "\xFF\xC0"), std::string::npos) << kind;
        write("whole.jpg", jpeg);
        Result whole = Tintpick({"render", file("whole.jpg"), file("whole.png")});
        ASSERT_EQ(whole.code, 0) << kind << "\n" << whole.err;
        struct Cut {
            const char* name;
            size_t keep;
        } cuts[] = {{"25 %", jpeg.size() / 4},
                    {"50 %", jpeg.size() / 2},
                    {"90 %", jpeg.size() * 9 / 10},
                    {"all but the end marker", jpeg.size() - 2}};
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(kind + ", " + cut.name);
            write("cut.jpg", jpeg.substr(0, cut.keep));
            Result r = Tintpick({"render", file("cut.jpg"), file("cut.png")});
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_NE(r.err.find(file("cut.jpg") + ": cannot read: the file ends early (libjpeg: "),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(file("cut.png")));
        }
    }
}

// Scan data that is damaged fails too; bytes of nothing between segments,
// which lose no pixels, stay a warning (tested with the other warnings).
TEST_F(DamagedInput, DamagedJpegDataFails)
{
    std::string jpeg = MakeJpeg(64, false, false);
    size_t half      = jpeg.size() / 2;
    ASSERT_GT(half, jpeg.find("\xFF\xDA")) << "the middle is scan data";
    struct Damage {
        const char* name;
        std::string file;
        const char* says;
    } cases[] = {
        {"a marker in the middle of the scan", jpeg.substr(0, half) + "\xFF\xD0" + jpeg.substr(half),
         "cannot read: its compressed data ends early (libjpeg: Corrupt JPEG data: premature end of "
         "data segment)"},
        // All ones, as no Huffman code is (0xFF stuffed with 0).
        {"bits no code has", jpeg.substr(0, half) + std::string("\xFF\0\xFF\0\xFF\0\xFF\0", 8)
                                 + jpeg.substr(half + 8),
         "cannot read: its compressed data is damaged (libjpeg: Corrupt JPEG data: bad Huffman code)"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        write("damaged.jpg", c.file);
        Result r = Tintpick({"render", file("damaged.jpg"), file("out.png")});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A progressive file may hold any number of scans, and each makes the
// decoder go over the whole frame: more than 500 are refused.
TEST_F(DamagedInput, JpegsOfTooManyScansAreRefused)
{
    // Grey: the DC, then each of the 63 AC coefficients alone, its bits
    // one scan at a time (successive approximation): 1 + 63 x 10 scans.
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        scans.push_back({1, {0}, k, k, 0, 9});
        for (int bit = 9; bit > 0; --bit)
            scans.push_back({1, {0}, k, k, bit, bit - 1});
    }
    ASSERT_EQ(scans.size(), 631u);
    write("many.jpg", MakeJpeg(16, true, true, scans));
    Result r = Tintpick({"render", file("many.jpg"), file("out.png")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(file("many.jpg") + ": cannot read: it holds more than 500 scans"),
              std::string::npos)
        << r.err;

    // The first 500 of them are a file like any other.
    scans.resize(500);
    write("some.jpg", MakeJpeg(16, true, true, scans));
    r = Tintpick({"render", file("some.jpg"), file("out.png")});
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- PNGs chunk by chunk.

std::string
Compressed(const std::string& data)
{
    uLongf length = compressBound(uLong(data.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length,
              reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9);
    out.resize(length);
    return out;
}

std::string
Header(uint32_t width, uint32_t height, int colour, int interlace = 0)
{
    return tooltest::PngHeader(width, height, 8, colour, interlace != 0);
}

// One grey pixel's worth of image data, and the end.
std::string
OnePixelAndEnd()
{
    return tooltest::PngChunk("IDAT", Compressed(std::string(2, '\0'))) + tooltest::PngChunk("IEND", "");
}

// Whatever a small file declares, it costs about what it holds: each case
// ends as it says, within the peak resident memory given.
struct Hostile {
    const char* name;
    std::string (*make)();
    int code;
    const char* says;
    long maxMb;
};

void
PrintTo(const Hostile& c, std::ostream* os)
{
    *os << c.name;
}

class HostileFiles : public DamagedInput, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileFiles, CostWhatTheyHold)
{
    const Hostile& c = GetParam();
    std::string bytes = c.make();
    ASSERT_LT(bytes.size(), 1u << 20) << "a small file";
    write("in", bytes);
    Result r = Tintpick({"render", file("in"), file("out.png"), "--point", "0,0"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (TINTPICK_SANITIZED)
        GTEST_SKIP() << "peak memory not checked: a sanitizer's shadow memory grows with what "
                        "is reserved, not with what the program touches";
    EXPECT_LT(r.peakKb, c.maxMb * 1024) << bytes.size() << " bytes of file";
}

const Hostile kHostile[] = {
    {"TextChunkDeclaringAGibibyte",
     [] { return Header(1, 1, 0) + tooltest::BigEndian32(1u << 30) + "tEXtComment" + '\0' + "abc"; }, 1,
     "cannot read: the file ends early (its tEXt chunk declares 1.0 GiB, and 11 bytes are left)", 100},
    {"CompressedTextBomb",
     [] {
         return Header(1, 1, 0)
                + tooltest::PngChunk("zTXt", std::string("Comment\0\0", 9) + Compressed(std::string(48 << 20, 'A')))
                + OnePixelAndEnd();
     },
     0, "left out, as the file's metadata would pass the limit of 64 MiB: the zTXt 'Comment' chunk",
     200},
    {"ManyCompressedTexts",
     [] {
         std::string text = Compressed(std::string(7 << 20, 'B')), png = Header(1, 1, 0);
         for (int i = 0; i < 100; ++i)
             png += tooltest::PngChunk("zTXt", "K" + std::to_string(i) + std::string("\0\0", 2) + text);
         return png + OnePixelAndEnd();
     },
     0, "left out, as the file's metadata would pass the limit of 64 MiB", 300},
    {"LyingDimensions",
     [] { return Header(16000, 16000, 6) + OnePixelAndEnd(); }, 1,
     "cannot read: Not enough image data", 100},
    {"LyingDimensionsInterlaced",
     [] { return Header(16000, 16000, 6, 1) + OnePixelAndEnd(); }, 1,
     "cannot read: Not enough image data", 100},
    {"JpegLyingDimensions",
     [] {
         std::string jpeg = MakeJpeg(64, false, false);
         size_t sof       = jpeg.find("\xFF\xC0");
         jpeg.replace(sof + 5, 4, tooltest::BigEndian32(16000u << 16 | 16000u).substr(0, 4));
         return jpeg;
     },
     1, "cannot read: its compressed data ends early", 100},
    {"ProgressiveJpegLyingDimensions",
     [] {
         std::string jpeg = MakeJpeg(64, false, true);
         size_t sof       = jpeg.find("\xFF\xC2");
         jpeg.replace(sof + 5, 4, tooltest::BigEndian32(16000u << 16 | 16000u).substr(0, 4));
         return jpeg;
     },
     1, "cannot read: its compressed data ends early", 100},
};

INSTANTIATE_TEST_SUITE_P(DamagedInput, HostileFiles, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
