// What tintpick makes of TIFF files: every layout libtiff writes is read
// as the file holds it, outputs hold only the rendered pixels (bilevel and
// 2 and 4-bit pictures are widened to 8 bits when the result needs it), and
// a small file that declares more than it holds is refused cheaply. Inputs
// are written with libtiff directly and outputs read back with libtiff.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <Imath/half.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

// A picture for libtiff to write: each pixel's samples in `values`
// (integers as stored, or floats), packed at `bits`.
struct TiffSpec {
    // An odd width makes packed rows end inside a byte (37 one-bit samples take 5 bytes, with 3
    // bits of padding) and leaves the third column of 16-pixel tiles with 5 real pixels. Five rows
    // leave a last strip of one row when strips hold two.
    uint32_t width = 37, height = 5;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK, bits = 8, samples = 1;
    uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    bool separate = false, tiled = false;  // tiles of 16 x 16
    std::vector<uint16_t> extra;           // ExtraSamples
    std::vector<uint16_t> colormap;        // red, then green, then blue; 2^bits each
    // Interleaved by pixel even when `separate` is set: sample p of pixel (x, y) is at (y * width
    // + x) * samples + p. WriteTiff picks the planes out of this order, so expected results can be
    // computed from it without regard to the file's layout.
    std::vector<double> values;
};

// `count` samples of `bits` in the file's packing: from the most
// significant bit, floats and whole bytes in the machine's order.
std::vector<uint8_t>
Pack(const double* v, size_t count, size_t stride, int bits, uint16_t format)
{
    // Rounded up to whole bytes, so each call starts a row on a byte boundary: 37 samples of 2
    // bits are 74 bits, hence 10 bytes. The zero fill matters because the bit loop below only sets
    // bits.
    std::vector<uint8_t> out((count * size_t(bits) + 7) / 8, 0);
    for (size_t i = 0; i < count; ++i) {
        // `stride` counts doubles between samples: 1 takes them in turn, and the number of samples
        // per pixel takes one channel out of interleaved values.
        double x = v[i * stride];
        if (format == SAMPLEFORMAT_IEEEFP) {
            if (bits == 16) {
                Imath::half h = Imath::half(static_cast<float>(x));
                uint16_t b = h.bits();
                std::memcpy(&out[i * 2], &b, 2);
            } else if (bits == 32) {
                float f = float(x);
                std::memcpy(&out[i * 4], &f, 4);
            } else {
                std::memcpy(&out[i * 8], &x, 8);
            }
        } else if (bits == 16) {
            uint16_t w = uint16_t(x);
            std::memcpy(&out[i * 2], &w, 2);
        } else {
            // Depths other than 16, whole bytes included, are placed bit by bit, so samples may
            // straddle bytes. At 10 bits, sample 1 starts at bit 10: its top bit goes to byte 1 as
            // 0x80 >> 2, which is 0x20.
            uint32_t q = uint32_t(x);
            for (int k = 0; k < bits; ++k) {
                size_t at = i * size_t(bits) + size_t(k);
                if (q >> (bits - 1 - k) & 1)
                    out[at / 8] |= uint8_t(0x80 >> (at % 8));
            }
        }
    }
    return out;
}

// Writes `s` as the one page of a new file. The ASSERT macros need a void function and leave this
// one only; a caller that must not go on after a failure has to check for it itself.
void
WriteTiff(const std::string& path, const TiffSpec& s)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t) << path;
    // The fields come before any pixels, since libtiff fixes the layout at the first write. Their
    // order counts too: BitsPerSample must be known before the colour map is set, and the
    // compression before the JPEG settings, which exist only once that codec is chosen.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (!s.extra.empty())
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(s.extra.size()), s.extra.data());
    if (!s.colormap.empty()) {
        // The map is three tables end to end, so a third of it is one channel. libtiff copies
        // 2^bits entries from each of the three pointers: at 4 bits the map must hold 48 values.
        size_t n = s.colormap.size() / 3;
        TIFFSetField(t, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n,
                     s.colormap.data() + 2 * n);
    }
    if (s.compression == COMPRESSION_JPEG)
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
    if (s.photometric == PHOTOMETRIC_YCBCR)  // libjpeg makes the YCbCr of RGB rows
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Three separate samples make three passes of one sample per pixel; interleaved, they make one
    // pass of three. The loops below then serve both arrangements.
    int planes = s.separate ? s.samples : 1, perPixel = s.separate ? 1 : s.samples;
    // Gives an address rather than a value, so that Pack can walk on from it, along the row or by
    // its stride.
    auto at = [&](uint32_t x, uint32_t y, int p) { return &s.values[(size_t(y) * s.width + x) * s.samples + p]; };
    if (s.tiled) {
        // TIFF asks for tile sides that are multiples of 16.
        const uint32_t tile = 16;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        for (int p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < s.height; ty += tile)
                for (uint32_t tx = 0; tx < s.width; tx += tile) {
                    // One tile, still unpacked, at its full 16 x 16 size. What lies beyond the
                    // picture is filled with zeros: at width 37 the tile starting at x = 32 has 5
                    // real columns and 11 of filling.
                    std::vector<double> block;
                    for (uint32_t y = ty; y < ty + tile; ++y)
                        for (uint32_t x = tx; x < tx + tile; ++x)
                            for (int k = 0; k < perPixel; ++k)
                                block.push_back(x < s.width && y < s.height ? *at(x, y, p + k) : 0);
                    std::vector<uint8_t> bytes;
                    // Packed a row at a time, because each row of a tile starts on a new byte.
                    // Packing the whole block at once would run rows together wherever a row's
                    // bits do not fill whole bytes.
                    for (uint32_t r = 0; r < tile; ++r) {
                        auto row = Pack(block.data() + size_t(r) * tile * perPixel,
                                        size_t(tile) * perPixel, 1, s.bits, s.format);
                        bytes.insert(bytes.end(), row.begin(), row.end());
                    }
                    // libtiff finds the tile from the pixel position and the plane; for
                    // interleaved samples the plane stays 0.
                    ASSERT_GE(TIFFWriteTile(t, bytes.data(), tx, ty, 0, uint16_t(p)), 0);
                }
    } else {
        // JPEG's strips are whole blocks of 16 rows.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.compression == COMPRESSION_JPEG ? 16u : 2u);
        // Planes are the outer loop, so the rows of one plane are written in sequence before the
        // next plane begins, as compressed strips need.
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < s.height; ++y) {
                std::vector<uint8_t> row;
                if (s.separate)
                    row = Pack(at(0, y, p), s.width, s.samples, s.bits, s.format);
                else
                    row = Pack(at(0, y, 0), size_t(s.width) * s.samples, 1, s.bits, s.format);
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, uint16_t(p)), 1);
            }
    }
    // Closing is what writes the directory; until then the file has pixel data but nothing that
    // describes it.
    TIFFClose(t);
}

// An 8-bit TIFF's samples, every one, with its channel count.
struct Samples {
    // Filled from the file's tags, so a test can check how the output is stored as well as what it
    // holds.
    uint16_t bits = 0, channels = 0, photometric = 0, compression = 0, format = 0;
    // Interleaved, and as stored: min-is-white grey is not turned round here. Integers keep their
    // own range (0 to 3 at 2 bits), while 32-bit floats are scaled so that 1.0 becomes 255.
    std::vector<int> values;
};

// Reads by scanline from plane 0, which suits files in strips with interleaved samples. Because it
// returns a value it cannot use ASSERT: a file that does not open is recorded as a failure and
// comes back as empty Samples, which a caller's size check then catches.
Samples
ReadTiff(const std::string& path)
{
    Samples s;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t) << path;
    if (!t)
        return s;
    uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    // The Defaulted calls supply TIFF's own default when a tag is absent, such as 1 bit and 1
    // sample, so a writer that omits a default value reads back the same as one that states it.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &s.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &s.channels);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &s.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &s.format);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &s.photometric);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < height; ++y) {
        // The rows read so far are kept and the test is marked as failed; the short `values` then
        // also differs in size from what a caller expects.
        if (TIFFReadScanline(t, row.data(), y, 0) != 1) {
            ADD_FAILURE() << path << ": row " << y;
            break;
        }
        size_t n = size_t(width) * s.channels;
        for (size_t i = 0; i < n; ++i) {
            if (s.bits == 8) {
                s.values.push_back(row[i]);
            } else if (s.bits == 32 && s.format == SAMPLEFORMAT_IEEEFP) {
                float f;
                std::memcpy(&f, &row[i * 4], 4);
                // Brings floats in 0 to 1 to the 8-bit scale, rounded, so they can be compared as
                // integers.
                s.values.push_back(int(std::lround(f * 255)));
            } else {  // packed from the most significant bit
                // Gathers a sample bit by bit, top bit first, the reverse of Pack. At 2 bits the
                // byte 0x1B gives 0, 1, 2, 3: sample 1 takes bits 2 and 3, which are 0 and 1.
                uint32_t q = 0;
                for (int k = 0; k < s.bits; ++k) {
                    size_t at = i * s.bits + size_t(k);
                    q         = q << 1 | (row[at / 8] >> (7 - at % 8) & 1);
                }
                s.values.push_back(int(q));
            }
        }
    }
    TIFFClose(t);
    return s;
}

// One value for each sample of the picture, from 0 to levels - 1. The step of 7, with one more
// after every fifth sample, keeps neighbours different: with 4 levels it starts 0, 3, 2, 1, 0, 0.
// Width, height and samples must be set first, since they give the length.
std::vector<double>
Ramp(const TiffSpec& s, uint32_t levels)
{
    std::vector<double> v;
    for (size_t i = 0; i < size_t(s.width) * s.height * s.samples; ++i)
        v.push_back(double((i * 7 + i / 5) % levels));
    return v;
}

// round(v * 255 / top), as the tool takes any integer depth to 8 bits.
int
To8(double v, uint32_t top)
{
    // Rounds in integers by doubling both sides and adding half the divisor. For v = 512 and top =
    // 1023: (512 * 510 + 1023) / 2046 = 262143 / 2046, which is 128; the exact quotient is about
    // 127.6. `v` must be a whole sample value, as the cast drops any fraction.
    return int((uint64_t(v) * 255 * 2 + top) / (2 * uint64_t(top)));
}

// Gives each test a folder of its own, with short names turned into full paths by `file`. The
// parameterised suites below derive from it.
class TiffFiles : public testing::Test {
public:
    // Public because the makers of hostile files are plain functions that get the fixture by
    // reference and write their scratch files through it.
    std::string file(const std::string& name) const { return (dir / name).string(); }

protected:
    // The folder's name carries the process number and the test's name, so tests run side by side
    // do not overwrite each other's in.tif and out.tif.
    void SetUp() override { dir = tooltest::FreshFolder("tintpick-tiff-"); }
    void TearDown() override
    {
        // After a failure the files stay in place, so the input and the output that disagreed can
        // be looked at.
        if (!HasFailure())
            fs::remove_all(dir);
    }
    fs::path dir;
};

// One layout: `make` builds the picture, and `expect` works out from that same picture the 8-bit
// samples the tool should write. The expectation therefore follows by itself when a picture's size
// or values change.
struct LayoutCase {
    const char* name;
    std::function<TiffSpec()> make;
    int channels;  // of the 8-bit output
    std::function<std::vector<int>(const TiffSpec&)> expect;
    // The largest difference allowed per sample. Zero asks for an exact match, which suits
    // lossless layouts; the JPEG case sets its own.
    int tolerance = 0;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// LayoutCase. Without it a failure would print the object's raw bytes instead of the case's name.
void
PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class TiffLayoutsRead : public TiffFiles, public testing::WithParamInterface<LayoutCase> {};

// Each channel value through `f`.
std::vector<int>
Each(const TiffSpec& s, const std::function<int(double)>& f)
{
    // Keeps the order and the number of samples, so it fits layouts whose output has the same
    // channels as the input. Palette and CMYK cases build their own lists.
    std::vector<int> out;
    for (double v : s.values)
        out.push_back(f(v));
    return out;
}

// Each row gives name, maker, output channels, expected samples and, where needed, a tolerance. A
// maker sets the layout before it calls Ramp, which reads the sizes from it.
const LayoutCase kLayouts[] = {
    {"BilevelMinIsWhiteG4",
     [] {
         TiffSpec s;
         // Group 4 fax codes bilevel pictures, so the depth has to be 1. Min-is-white makes a
         // stored 1 black, hence the 0 expected for it below.
         s.photometric = PHOTOMETRIC_MINISWHITE, s.bits = 1, s.compression = COMPRESSION_CCITTFAX4;
         s.values = Ramp(s, 2);
         return s;
     },
     1, [](const TiffSpec& s) { return Each(s, [](double v) { return v ? 0 : 255; }); }},
    {"BilevelMinIsBlackPackBits",
     [] {
         TiffSpec s;
         s.bits = 1, s.compression = COMPRESSION_PACKBITS;
         s.values = Ramp(s, 2);
         return s;
     },
     1, [](const TiffSpec& s) { return Each(s, [](double v) { return v ? 255 : 0; }); }},
    {"MinIsWhiteGreyAndAlpha",
     [] {
         TiffSpec s;
         // The second sample has to be declared as alpha through ExtraSamples, since a grey
         // picture accounts for one sample only.
         s.photometric = PHOTOMETRIC_MINISWHITE, s.samples = 2, s.extra = {EXTRASAMPLE_UNASSALPHA};
         s.values = Ramp(s, 256);
         return s;
     },
     2,
     [](const TiffSpec& s) {
         // Even positions are grey, stored the wrong way round for the output, and odd ones alpha,
         // which min-is-white does not touch. The first pixel, stored as 0 and 7, is expected as
         // 255 and 7.
         std::vector<int> out;
         for (size_t i = 0; i < s.values.size(); ++i)
             out.push_back(i % 2 ? int(s.values[i]) : 255 - int(s.values[i]));
         return out;
     }},
    {"TwoBitGreyLzw",
     [] {
         TiffSpec s;
         // Three is the top value at 2 bits and 255 / 3 is 85, so the levels become 0, 85, 170 and
         // 255 exactly.
         s.bits = 2, s.compression = COMPRESSION_LZW;
         s.values = Ramp(s, 4);
         return s;
     },
     1, [](const TiffSpec& s) { return Each(s, [](double v) { return int(v) * 85; }); }},
    {"FourBitGreyAndAlphaTiled",
     [] {
         TiffSpec s;
         // Combines packed samples, alpha and padded edge tiles. The top value at 4 bits is 15 and
         // 255 / 15 is 17, so both grey and alpha widen exactly by that factor.
         s.bits = 4, s.samples = 2, s.tiled = true, s.extra = {EXTRASAMPLE_UNASSALPHA};
         s.values = Ramp(s, 16);
         return s;
     },
     2, [](const TiffSpec& s) { return Each(s, [](double v) { return int(v) * 17; }); }},
    {"PaletteFourBit",
     [] {
         TiffSpec s;
         s.photometric = PHOTOMETRIC_PALETTE, s.bits = 4, s.compression = COMPRESSION_PACKBITS;
         // The channel loop is outermost because the map holds all reds, then greens, then blues.
         // Multiplying by 257 spreads an 8-bit value over 16 bits: for green entry 3, 48 + 70 =
         // 118 is stored as 30326, and dividing by 257 gives 118 back.
         for (int c = 0; c < 3; ++c)
             for (int i = 0; i < 16; ++i)
                 s.colormap.push_back(uint16_t(((i * 16 + c * 70) % 256) * 257));
         s.values = Ramp(s, 16);
         return s;
     },
     3,
     [](const TiffSpec& s) {
         // One stored index becomes three output samples, so the list is three times as long as
         // `values`. Channel c's part of the map starts at c * 16.
         std::vector<int> out;
         for (double v : s.values)
             for (int c = 0; c < 3; ++c)
                 out.push_back(s.colormap[size_t(c) * 16 + size_t(v)] / 257);
         return out;
     }},
    // Entries below 256 are 8-bit values, as readers take them.
    {"PaletteEightBitWithEightBitEntries",
     [] {
         TiffSpec s;
         s.photometric = PHOTOMETRIC_PALETTE, s.bits = 8;
         // No entry exceeds 255, which is what marks the map as 8-bit; a single larger one would
         // make it a 16-bit map. The expected samples below are therefore the entries themselves,
         // with no division by 257.
         for (int c = 0; c < 3; ++c)
             for (int i = 0; i < 256; ++i)
                 s.colormap.push_back(uint16_t(255 - (i + c * 50) % 256));
         s.values = Ramp(s, 256);
         return s;
     },
     3,
     [](const TiffSpec& s) {
         std::vector<int> out;
         for (double v : s.values)
             for (int c = 0; c < 3; ++c)
                 out.push_back(s.colormap[size_t(c) * 256 + size_t(v)]);
         return out;
     }},
    {"TenBitRgbDeflate",
     [] {
         TiffSpec s;
         // Ten bits make samples straddle bytes: a row is 37 * 30 = 1110 bits, stored in 139
         // bytes.
         s.photometric = PHOTOMETRIC_RGB, s.bits = 10, s.samples = 3;
         s.compression = COMPRESSION_ADOBE_DEFLATE;
         s.values      = Ramp(s, 1024);
         return s;
     },
     3, [](const TiffSpec& s) { return Each(s, [](double v) { return To8(v, 1023); }); }},
    {"TwelveBitRgbSeparatePlanes",
     [] {
         TiffSpec s;
         // Each plane's row is packed by itself: 37 samples of 12 bits are 444 bits, so 56 bytes
         // with half a byte of padding. The expected samples are still interleaved, because
         // `values` is.
         s.photometric = PHOTOMETRIC_RGB, s.bits = 12, s.samples = 3, s.separate = true;
         s.values = Ramp(s, 4096);
         return s;
     },
     3, [](const TiffSpec& s) { return Each(s, [](double v) { return To8(v, 4095); }); }},
    {"CmykSeparatePlanes",
     [] {
         TiffSpec s;
         // Four 8-bit ink samples, one plane each; the output has three channels, so the number of
         // samples changes as well as their meaning.
         s.photometric = PHOTOMETRIC_SEPARATED, s.samples = 4, s.separate = true;
         s.values = Ramp(s, 256);
         return s;
     },
     3,
     [](const TiffSpec& s) {
         std::vector<int> out;
         // Steps a pixel at a time. Each colour is (255 - ink) * (255 - black) / 255, rounded: the
         // first pixel's inks 0, 7, 14 with black 21 give 234, 228 and 221.
         for (size_t i = 0; i < s.values.size(); i += 4) {
             double k = 255 - s.values[i + 3];
             for (int c = 0; c < 3; ++c)
                 out.push_back(int(std::lround((255 - s.values[i + size_t(c)]) * k / 255)));
         }
         return out;
     }},
    {"HalfFloatRgb",
     [] {
         TiffSpec s;
         s.photometric = PHOTOMETRIC_RGB, s.bits = 16, s.samples = 3, s.format = SAMPLEFORMAT_IEEEFP;
         // Whole 8-bit levels divided by 255 put the samples in 0 to 1. Near 1 a half is off by at
         // most 2^-12, about 0.06 of an 8-bit step, so rounding still returns the level started
         // from.
         s.values = Ramp(s, 256);
         for (double& v : s.values)
             v /= 255;
         return s;
     },
     3, [](const TiffSpec& s) { return Each(s, [](double v) { return int(std::lround(v * 255)); }); }},
    {"SixtyFourBitFloatGreyTiled",
     [] {
         TiffSpec s;
         // Eight-byte samples in tiles, so one 16 x 16 tile is 2048 bytes.
         s.bits = 64, s.format = SAMPLEFORMAT_IEEEFP, s.tiled = true;
         s.values = Ramp(s, 256);
         for (double& v : s.values)
             v /= 255;
         return s;
     },
     1, [](const TiffSpec& s) { return Each(s, [](double v) { return int(std::lround(v * 255)); }); }},
    // JPEG's YCbCr comes back as RGB, within JPEG's loss.
    {"YCbCrJpeg",
     [] {
         TiffSpec s;
         // Whole 16-pixel blocks in both directions, so no edge padding enters the JPEG, and 16
         // rows are just one strip.
         s.width = 32, s.height = 16;
         s.photometric = PHOTOMETRIC_YCBCR, s.samples = 3, s.compression = COMPRESSION_JPEG;
         // One flat colour leaves little for JPEG to lose beyond the conversion to YCbCr and back,
         // so a tolerance of 3 is enough. A picture with detail would need a far wider one.
         for (uint32_t i = 0; i < s.width * s.height; ++i)
             s.values.insert(s.values.end(), {200, 100, 50});
         return s;
     },
     3, [](const TiffSpec& s) { return Each(s, [](double v) { return int(v); }); }, 3},
};

// ---- Files made by hand: a directory's entries as given, so that they can
// declare what the file does not hold.

struct RawEntry {
    // The type sets the width of each value in the file; RawTiff treats anything but 3 as four
    // bytes wide.
    uint16_t tag, type;  // SHORT (3) or LONG (4)
    // The number of values is written as the entry's count, so a count and its array agree. What
    // may be untrue is what the values say about the rest of the file.
    std::vector<uint32_t> values;
};

// A little-endian TIFF: `data` at offset 8, then one directory of
// `entries`, their values past four bytes after it.
std::string
RawTiff(std::vector<RawEntry> entries, const std::string& data)
{
    // TIFF wants a directory's entries in ascending order of tag. Sorting here lets a case append
    // its entries in whatever order reads best.
    std::sort(entries.begin(), entries.end(),
              [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
    // Lowest byte first: le(42, 2) is the bytes 2A 00.
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int b = 0; b < bytes; ++b)
            s += char(v >> (8 * b) & 0xFF);
        return s;
    };
    // The eight-byte header: byte order, the number 42, and a zero that holds the place of the
    // directory's offset. It puts `data` at offset 8, the number the cases give as their strip or
    // tile offset.
    std::string out = "II" + le(42, 2) + le(0, 4) + data;
    // A directory has to start at an even offset.
    if (out.size() % 2)
        out += '\0';
    uint32_t ifd = uint32_t(out.size());
    // The directory's place is known only now that the data is in, so the four bytes held back in
    // the header are filled in. The length does not change, so offsets already worked out stay
    // right.
    out.replace(4, 4, le(ifd, 4));
    std::string table = le(uint32_t(entries.size()), 2), values;
    // Where the longer values start: past the 2-byte count, 12 bytes an entry and the 4-byte link
    // to the next directory. With 8 entries that is ifd + 102.
    uint32_t after    = ifd + 2 + 12 * uint32_t(entries.size()) + 4;
    for (const RawEntry& e : entries) {
        int size = e.type == 3 ? 2 : 4;
        std::string v;
        for (uint32_t x : e.values)
            v += le(x, size);
        table += le(e.tag, 2) + le(e.type, 2) + le(uint32_t(e.values.size()), 4);
        // Values of up to four bytes sit in the entry itself, zero-filled on the right: one LONG
        // or two SHORTs. Three SHORTs, as for an RGB picture's BitsPerSample, are six bytes and go
        // after the directory.
        if (v.size() <= 4) {
            table += v + std::string(4 - v.size(), '\0');
        } else {
            // The entry then holds an offset: the start of the value area plus what earlier
            // entries have already put there. It has to be taken before this entry's bytes are
            // appended.
            table += le(after + uint32_t(values.size()), 4);
            values += v;
        }
    }
    // The zero link says that no further directory follows.
    return out + table + le(0, 4) + values;
}

// The entries of a picture `width` x `height` of `samples` 8-bit samples.
std::vector<RawEntry>
RawPicture(uint32_t width, uint32_t height, uint16_t samples, uint16_t compression,
           uint16_t photometric)
{
    // In order: ImageWidth, ImageLength, BitsPerSample (one per sample), Compression,
    // PhotometricInterpretation and SamplesPerPixel. Where the strips or tiles lie is left to each
    // case. Keep BitsPerSample third, since a case below replaces it by position.
    return {{256, 4, {width}},
            {257, 4, {height}},
            {258, 3, std::vector<uint32_t>(samples, 8)},
            {259, 3, {compression}},
            {262, 3, {photometric}},
            {277, 3, {samples}}};
}

// Sets element `index` of a SHORT or LONG entry `tag` in the first
// directory of a little-endian TIFF libtiff wrote.
void
PatchEntry(std::string& file, uint16_t tag, uint32_t index, uint32_t value)
{
    // Little-endian read. The cast to uint8_t matters where char is signed: a byte of 0x80 or more
    // would otherwise spread its sign over the higher bits.
    auto get = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int b = bytes - 1; b >= 0; --b)
            v = v << 8 | uint8_t(file[at + size_t(b)]);
        return v;
    };
    // Offsets are read lowest byte first, so a big-endian file is refused here rather than
    // misread.
    ASSERT_EQ(file.substr(0, 2), "II");
    uint32_t ifd = get(4, 4), n = get(ifd, 2);
    for (uint32_t i = 0; i < n; ++i) {
        // Past the directory's 2-byte count, entries are 12 bytes each: tag (2), type (2), count
        // (4), then the value or its offset (4).
        size_t e = ifd + 2 + 12 * size_t(i);
        if (get(e, 2) != tag)
            continue;
        uint32_t type = get(e + 2, 2), count = get(e + 4, 4);
        ASSERT_TRUE(type == 3 || type == 4) << "tag " << tag << " is neither SHORT nor LONG";
        int size = type == 3 ? 2 : 4;
        ASSERT_LT(index, count);
        // libtiff may have stored the array as SHORT, where a value of 65536 or more does not fit.
        // This stops with a failure instead of writing a truncated number.
        ASSERT_LT(uint64_t(value), uint64_t(1) << (8 * size));
        // The same four-byte rule as in RawTiff: one LONG lies in the entry at e + 8, while 48 of
        // them lie at the offset stored there.
        size_t at = count * size <= 4 ? e + 8 + size_t(index) * size
                                      : get(e + 8, 4) + size_t(index) * size;
        // Overwrites in place, so the file keeps its length and its other offsets stay valid.
        for (int b = 0; b < size; ++b)
            file[at + size_t(b)] = char(value >> (8 * b) & 0xFF);
        return;
    }
    // Reached when no entry matches; without it a test would run on an unpatched file.
    FAIL() << "no tag " << tag;
}

// The length is passed because the bytes include zeros, at which a plain C string would end. The
// cases below that use this data declare the same 17 bytes.
const std::string kZeros1000Zlib("\x78\x9c\x63\x60\x18\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xe8\x00\x01",
                                 17);  // 1000 zero bytes, deflated

INSTANTIATE_TEST_SUITE_P(Tiff, TiffLayoutsRead, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                             // Names the test after its case, so a failure can be rerun by name.
                             // Names must be unique within the suite and made of letters, digits
                             // and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace



// --blend 1 gives back each layout's pixels as 8 bits hold them.
TEST_P(TiffLayoutsRead, AsTheFileHoldsThem)
{
    const LayoutCase& c = GetParam();
    TiffSpec spec       = c.make();
    WriteTiff(file("in.tif"), spec);
    // The depth is asked for outright, so each layout comes out as 8-bit samples that can be
    // compared with one kind of expected list.
    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--blend", "1", "--depth", "8"});
    ASSERT_EQ(r.code, 0) << r.err;
    Samples out = ReadTiff(file("out.tif"));
    EXPECT_EQ(out.bits, 8);
    // Has to stop the test on a mismatch: the loop below advances by out.channels and would never
    // end if that were 0.
    ASSERT_EQ(out.channels, c.channels);
    if (out.photometric == PHOTOMETRIC_MINISWHITE)  // grey stored as 255 - v, alpha as it is
        for (size_t i = 0; i < out.values.size(); i += out.channels)
            out.values[i] = 255 - out.values[i];
    std::vector<int> expected = c.expect(spec);
    // Also fatal, because the comparison below indexes both lists with one counter.
    ASSERT_EQ(out.values.size(), expected.size());
    int wrong = 0;
    // `wrong` counts every differing sample, but only the first five are printed, so a picture
    // that is wrong throughout does not flood the log. The check after the loop gives the total.
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::abs(out.values[i] - expected[i]) > c.tolerance && wrong++ < 5)
            ADD_FAILURE() << "sample " << i << ": " << out.values[i] << ", not " << expected[i];
    EXPECT_EQ(wrong, 0) << "samples that differ";
}



// A bilevel, 2 or 4-bit picture stays so, compression and min-is-white
// included, while the result fits it; a fill colour it cannot hold is
// written at 8 bits with a warning, and the file holds the colour the
// report gives.
TEST_F(TiffFiles, FewBitsAreKeptOnlyWhileTheResultFitsThem)
{
    struct Case {
        uint16_t bits, photometric, compression;
    } cases[] = {{1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4},
                 {2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW},
                 {4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        TiffSpec s;
        s.width = 64, s.height = 48, s.bits = c.bits, s.photometric = c.photometric;
        s.compression = c.compression;
        // The largest stored value: 1, 3 or 15. In 8-bit terms it is full white, or full black
        // where min-is-white.
        uint32_t top  = (1u << c.bits) - 1;
        // The two stored extremes survive any depth exactly, which the unchanged copy below needs.
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x)
                s.values.push_back(x < 32 ? 0 : top);  // two halves
        WriteTiff(file("in.tif"), s);
        // The input is read back the same way as the copy, so both lists hold stored values and
        // compare directly, with no conversion for min-is-white.
        Samples in = ReadTiff(file("in.tif"));

        Result copy = Tintpick({"render", file("in.tif"), file("copy.tif"), "--blend", "1"});
        ASSERT_EQ(copy.code, 0) << copy.err;
        // Keeping the depth has to be silent; a warning here would mean the tool thought something
        // was lost.
        EXPECT_EQ(copy.err.find("warning"), std::string::npos) << copy.err;
        Samples same = ReadTiff(file("copy.tif"));
        EXPECT_EQ(same.bits, c.bits);
        EXPECT_EQ(same.photometric, c.photometric);
        EXPECT_EQ(same.compression, c.compression);
        EXPECT_TRUE(same.values == in.values) << "the pixels changed";

        // A disc across both halves: a grey no few bits hold.
        Result fill = Tintpick({"render", file("in.tif"), file("fill.tif"), "--point", "32,24",
                                "--radius", "10", "--json"});
        ASSERT_EQ(fill.code, 0) << fill.err;
        EXPECT_NE(fill.err.find("written at 8 bits per sample: the rendered colours do not fit "
                                "the input's " + std::to_string(c.bits) + "-bit samples"),
                  std::string::npos)
            << fill.err;
        // The search text is 7 characters long, so the number starts at red + 7, and stoi stops at
        // the first character that is no digit.
        size_t red = fill.out.find("\"red\": ");
        ASSERT_NE(red, std::string::npos) << fill.out;
        int reported = std::stoi(fill.out.substr(red + 7));
        // 0 and 255 are the halves' own colours and fit even one bit. A disc centred on the
        // boundary at x = 32 takes in both, so its colour must lie between them, or the widening
        // would not be tested.
        ASSERT_NE(reported % 255, 0) << "the disc should straddle both halves";
        Samples wide = ReadTiff(file("fill.tif"));
        EXPECT_EQ(wide.bits, 8);
        // One sample per pixel: the widened file is still grey, not RGB.
        ASSERT_EQ(wide.values.size(), size_t(64 * 48));
        // Min-is-white stores 255 - v; libtiff hands it over as stored.
        int stored = c.photometric == PHOTOMETRIC_MINISWHITE ? 255 - reported : reported;
        // The fill covers the whole picture with one colour, so every stored sample has to equal
        // it.
        int other  = 0;
        for (int v : wide.values)
            other += v != stored;
        EXPECT_EQ(other, 0) << "pixels other than the reported colour";
    }
}



// The 64-bit float samples become 32-bit ones, and the run says so.
// A picture of many strips is coded on several threads, each strip on its
// own: the file is the one a single thread writes, byte for byte, for each
// scheme that starts afresh at every strip, 8 and 16 bits, with the
// predictor and without, and it reads back as the render gave it.
TEST_F(TiffFiles, StripsCodedOnManyThreadsMakeTheOneThreadFile)
{
    struct Case {
        uint16_t compression, bits, samples;
    } cases[] = {
        {COMPRESSION_NONE, 8, 4},          {COMPRESSION_NONE, 16, 3},
        {COMPRESSION_LZW, 8, 3},           {COMPRESSION_LZW, 16, 4},
        {COMPRESSION_ADOBE_DEFLATE, 8, 1}, {COMPRESSION_ADOBE_DEFLATE, 16, 3},
        {COMPRESSION_PACKBITS, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("compression " + std::to_string(c.compression) + ", " + std::to_string(c.bits)
                     + " bits, " + std::to_string(c.samples) + " samples");
        TiffSpec spec;
        spec.width = 301, spec.height = 467;  // strips of about 256 KiB: several, the last short
        spec.bits = c.bits, spec.samples = c.samples, spec.compression = c.compression;
        // Three or four samples are colour, one is grey; the fourth is then declared as alpha.
        spec.photometric = c.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        if (c.samples == 4)
            spec.extra = {EXTRASAMPLE_UNASSALPHA};
        // Sixteen-bit pictures use the full range, so both bytes of a sample vary.
        spec.values = Ramp(spec, c.bits == 16 ? 65536 : 256);
        // WriteTiff uses strips of two rows here, so the input's strips are not the ones the
        // comment above describes for the output.
        WriteTiff(file("in.tif"), spec);
        // 2: one coding thread besides the writing one, which codes too.
        for (const char* threads : {"1", "2", "8"}) {
            Result r = Tintpick({"render", file("in.tif"), file(std::string("out") + threads + ".tif"),
                                 "--point", "20,20", "--blend", "0.5", "--threads", threads});
            ASSERT_EQ(r.code, 0) << r.err;
        }
        // The comparison takes in the header and tags as well as the pixels, so output that varied
        // from run to run, such as a time of writing, would fail here too.
        std::string one = ReadFile(file("out1.tif"));
        for (const char* threads : {"2", "8"}) {
            std::string many = ReadFile(file(std::string("out") + threads + ".tif"));
            // The sizes are compared by value, for a readable message; the contents as a plain
            // truth, so that a difference does not print whole files.
            EXPECT_EQ(one.size(), many.size());
            EXPECT_TRUE(one == many)
                << "the file coded on " << threads << " threads differs from the one-thread file";
        }
        // One file is enough, since the comparisons above hold all three to the same bytes. This
        // checks that libtiff can decode it, with the input's compression and the full number of
        // samples.
        Samples read = ReadTiff(file("out8.tif"));
        EXPECT_EQ(read.compression, c.compression);
        EXPECT_EQ(read.values.size(), size_t(spec.width) * spec.height * c.samples);
    }
}

TEST_F(TiffFiles, SixtyFourBitFloatsAreNarrowedWithAWarning)
{
    TiffSpec s;
    // Strips this time, unlike the 64-bit layout case, which is tiled.
    s.bits = 64, s.format = SAMPLEFORMAT_IEEEFP;
    s.values = Ramp(s, 256);
    for (double& v : s.values)
        v /= 255;
    WriteTiff(file("in.tif"), s);
    // No --depth is given, so the tool itself chooses what to write for samples it does not keep.
    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--blend", "1", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("written as 32-bit float: the input's 64-bit float samples are not kept"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"inputDepth\": \"64-bit float\""), std::string::npos) << r.out;
    Samples out = ReadTiff(file("out.tif"));
    // Both tags are needed: 32 bits alone could also be integers.
    EXPECT_EQ(out.bits, 32);
    EXPECT_EQ(out.format, SAMPLEFORMAT_IEEEFP);
}



// ---- Files that declare more than they hold.

struct HostileCase {
    const char* name;
    // Gets the fixture so that a case can have libtiff write a real file in the test's folder
    // first and then damage its bytes.
    std::function<std::string(TiffFiles&)> make;  // the file's bytes
    const char* says;                             // after "NAME: cannot read: "
};

void
PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Derives from TiffFiles so that the test body can hand itself to `make`.
class HostileTiffs : public TiffFiles, public testing::WithParamInterface<HostileCase> {};

const HostileCase kHostile[] = {
    {"UncompressedStripFarShorterThanDeclared",
     [](TiffFiles&) {
         // 16384 x 16384 x 4 bytes is exactly 2^30, and the strip's byte count claims just that,
         // so the directory agrees with itself. Only the file's real length shows that 100 bytes
         // are there. With no RowsPerStrip tag the whole picture is one strip.
         auto e = RawPicture(16384, 16384, 4, COMPRESSION_NONE, PHOTOMETRIC_RGB);
         e.push_back({273, 4, {8}});
         e.push_back({279, 4, {1u << 30}});
         return RawTiff(e, std::string(100, '\x80'));
     },
     "its 16384 x 16384 pixels need 1.0 GiB of uncompressed samples, but the file holds"},
    {"DeflateTooShortForItsSize",
     [](TiffFiles&) {
         auto e = RawPicture(16384, 16384, 4, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB);
         e.push_back({273, 4, {8}});
         // Here the byte count is true. At 1032:1 the 17 bytes could give 17544 at most, against
         // the 1 GiB declared, so the picture can be refused before anything is decoded.
         e.push_back({279, 4, {17}});
         return RawTiff(e, kZeros1000Zlib);
     },
     "more than its 17 bytes of zip data can hold even at zip's highest ratio (1032:1)"},
    {"StripsPastTheEndOfTheFile",
     [](TiffFiles&) {
         auto e = RawPicture(4096, 4096, 1, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK);
         // One row a strip makes 4096 strips, each placed at an offset of 1,000,000,000 in a file
         // of some 33 kB. With none of their bytes inside the file, the amount of data counts as
         // 0.
         e.push_back({278, 4, {1}});
         e.push_back({273, 4, std::vector<uint32_t>(4096, 1000000000)});
         e.push_back({279, 4, std::vector<uint32_t>(4096, 1000)});
         return RawTiff(e, "");
     },
     "more than its 0 bytes of lzw data can hold"},
    // Every strip claims 1 MiB from the same place: in sum plenty, each
    // one past the end.
    {"StripsClaimingBytesPastTheEnd",
     [](TiffFiles&) {
         auto e = RawPicture(16384, 16384, 1, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK);
         e.push_back({278, 4, {1}});
         e.push_back({273, 4, std::vector<uint32_t>(16384, 8)});
         // The claims add up to 16 GiB, ample for the picture, so a bound on the sum does not
         // catch it. The file is about 331 kB, so a single strip of 1 MiB from offset 8 already
         // runs past its end, and reading is what fails.
         e.push_back({279, 4, std::vector<uint32_t>(16384, 1u << 20)});
         return RawTiff(e, std::string(200000, '\0'));
     },
     "Read error"},
    {"TilesHoldingLessThanDeclared",
     [](TiffFiles&) {
         auto e = RawPicture(16384, 16384, 4, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB);
         // Tiles 16 wide and 16384 high, so 1024 of them, all pointing at the same 17 bytes.
         // Counted separately they are 17408 bytes, which at 1032:1 give about 18 million, still
         // far below 1 GiB.
         e.push_back({322, 4, {16}});
         e.push_back({323, 4, {16384}});
         e.push_back({324, 4, std::vector<uint32_t>(1024, 8)});
         e.push_back({325, 4, std::vector<uint32_t>(1024, 17)});
         return RawTiff(e, kZeros1000Zlib);
     },
     "of zip data can hold even at zip's highest ratio"},
    // A 16384-row fax page cut after 1000 bytes: the fax decoder warns
    // and carries on; the read fails.
    {"FaxPageCutShort",
     [](TiffFiles& f) {
         TiffSpec s;
         s.width = s.height = 16384;
         s.bits = 1, s.photometric = PHOTOMETRIC_MINISWHITE, s.compression = COMPRESSION_CCITTFAX4;
         // Written by libtiff because the page must be valid fax data up to the point where it is
         // cut.
         TIFF* t = TIFFOpen(f.file("fax.tif").c_str(), "w");
         TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
         TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
         TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
         // One strip for the whole page, so there is a single byte count to shorten.
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.height);
         std::vector<uint8_t> row(s.width / 8);
         for (uint32_t y = 0; y < s.height; ++y) {
             std::fill(row.begin(), row.end(), 0);
             // The marked byte moves by 7 from row to row, round the 2048 bytes of a row. Group 4
             // codes a row by its differences from the one above, so rows that changed nothing
             // would shrink the page to very little data.
             row[(y * 7) % row.size()] = 0x81;  // a few black dots a row
             TIFFWriteScanline(t, row.data(), y, 0);
         }
         TIFFClose(t);
         std::string bytes = ReadFile(f.file("fax.tif"));
         // Tag 279 holds the strips' byte counts. Only the declared length shrinks; the rest of
         // the fax data stays in the file, where the strip no longer reaches it.
         PatchEntry(bytes, 279, 0, 1000);
         return bytes;
     },
     ""},
    // A layout left to the general codec (LogLuv, SGILog-compressed),
    // which reads what it is given into a picture of the declared size.
    {"LogLuvLeftToTheGeneralCodec",
     [](TiffFiles&) {
         auto e = RawPicture(16384, 16384, 3, COMPRESSION_SGILOG, PHOTOMETRIC_LOGLUV);
         // Replaces the BitsPerSample entry, third in RawPicture's list, since these samples are
         // 16 bits wide rather than 8.
         e[2] = {258, 3, {16, 16, 16}};
         e.push_back({273, 4, {8}});
         e.push_back({279, 4, {100}});
         e.push_back({339, 3, {SAMPLEFORMAT_INT, SAMPLEFORMAT_INT, SAMPLEFORMAT_INT}});
         return RawTiff(e, std::string(100, '\0'));
     },
     ""},
    // Plane 0 is there, planes 1 and 2 lie past the end: zstd has no
    // bound to refuse it by, and the picture never grows by the band.
    {"SeparatePlanesMissing",
     [](TiffFiles& f) {
         TIFF* t = TIFFOpen(f.file("planes.tif").c_str(), "w");
         TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16384);
         TIFFSetField(t, TIFFTAG_IMAGELENGTH, 16384);
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
         TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
         // 16384 / 1024 is 16 strips a plane, numbered through the planes: 0 to 15, 16 to 31 and
         // 32 to 47.
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1024);
         // The first band's strips alone: 16 a plane.
         std::vector<uint8_t> strip(size_t(1024) * 16384, 7);
         // The first strip of each plane. Constant bytes compress to very little, which keeps the
         // file under the test's limit of 1 MB.
         for (uint32_t s : {0u, 16u, 32u})
             TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size()));
         TIFFClose(t);
         std::string bytes = ReadFile(f.file("planes.tif"));
         // Tag 273 holds the strips' offsets. The first strips of planes 1 and 2 are moved to
         // 2,000,000,000, beyond the end of the file, while plane 0 stays readable, so the failure
         // comes after some data has been decoded.
         PatchEntry(bytes, 273, 16, 2000000000);
         PatchEntry(bytes, 273, 32, 2000000000);
         return bytes;
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Tiff, HostileTiffs, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// Each is under 1 MB, fails with exit 1 naming the file and the reason, and
// costs what it holds, not what it declares.
TEST_P(HostileTiffs, FailHavingTouchedWhatTheyHold)
{
    const HostileCase& c = GetParam();
    std::string bytes    = c.make(*this);
    // Keeps the cases small, so that a high peak of memory can only come from what a file
    // declares.
    ASSERT_LT(bytes.size(), size_t(1) << 20);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(file("in.tif"), std::ios::binary) << bytes;
    Result r = Tintpick({"render", file("in.tif"), file("out.png")});
    EXPECT_EQ(r.code, 1) << r.err;
    size_t reason = r.err.find(file("in.tif") + ": cannot read: ");
    EXPECT_NE(reason, std::string::npos) << r.err;
    // Searched from the prefix onwards, so the reason has to follow the file's name. If the prefix
    // is missing, `reason` is npos and this search fails as well.
    EXPECT_NE(r.err.find(c.says, reason), std::string::npos) << r.err;
    // A sanitizer's allocator holds more of its own; 300 MB is the bound
    // for any file under 1 MB.
    RecordProperty("peakKb", std::to_string(r.peakKb));
    // The bounds are in KiB, so 100 MiB, or 300 under a sanitizer. Resident memory counts pages
    // touched, not address space reserved; filling a declared 1 GiB picture would break either
    // bound.
    if (kPeakMemoryMeasured)
        EXPECT_LT(r.peakKb, (TINTPICK_SANITIZED ? 300 : 100) * 1024) << "peak resident memory";
    // The refusal must leave no output behind, not even a partial one.
    EXPECT_FALSE(fs::exists(file("out.png")));
}

// A JPEG strip cut short: libjpeg fills the rest with grey and warns;
// the read fails instead.
TEST_F(TiffFiles, JpegStripCutShortFails)
{
    TiffSpec s;
    // Strips of 16 rows divide the 48 rows into three, so strip 1, cut below, has a whole one on
    // either side.
    s.width = 64, s.height = 48;
    s.photometric = PHOTOMETRIC_YCBCR, s.samples = 3, s.compression = COMPRESSION_JPEG;
    s.values = Ramp(s, 256);
    WriteTiff(file("in.tif"), s);
    std::string bytes = ReadFile(file("in.tif"));
    TIFF* t           = TIFFOpen(file("in.tif").c_str(), "r");
    ASSERT_TRUE(t);
    // libtiff is asked for the strip's real length, which depends on how libjpeg coded it; half of
    // that is sure to end inside the data.
    uint64_t count = TIFFGetStrileByteCount(t, 1);
    TIFFClose(t);
    // Only the count changes. The strip's other half stays in the file but no longer belongs to
    // it.
    PatchEntry(bytes, 279, 1, uint32_t(count / 2));
    std::ofstream(file("in.tif"), std::ios::binary) << bytes;
    Result r = Tintpick({"render", file("in.tif"), file("out.png")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(file("in.tif") + ": cannot read: its image data ends early"),
              std::string::npos)
        << r.err;
}



// ---- Tags beyond the pixels.

// GeoTIFF's tags, as libgeotiff registers them, and a private LONG tag.
const TIFFFieldInfo kGeoFields[] = {
    {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScale")},
    {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepoint")},
    {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
    {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoAsciiParams")},
    {65000, -1, -1, TIFF_LONG, FIELD_CUSTOM, 1, 1, const_cast<char*>("PrivateOffset")},
};

// Registers kGeoFields in every TIFF this test process opens, before the
// directory is read, as libgeotiff does.
void
KnowGeoFields()
{
    static TIFFExtendProc previous = nullptr;
    // The initialiser of a local static runs once per process. Registering twice would make
    // `previous` this very function, which would then call itself without end.
    static bool done               = [] {
        previous = TIFFSetTagExtender([](TIFF* t) {
            // The 5 is the number of entries in kGeoFields and has to change with it.
            TIFFMergeFieldInfo(t, kGeoFields, 5);
            if (previous)
                previous(t);
        });
        return true;
    }();
    (void)done;
}

struct GeoTags {
    std::vector<double> scale, tiepoint;
    std::vector<uint16_t> keys;
    std::string ascii;
    // Only whether tag 65000 is there; its value is not kept.
    bool hasPrivateLong = false;
};

GeoTags
ReadGeoTags(const std::string& path)
{
    // Must come before the open, since TIFFOpen already reads the first directory and needs the
    // fields' types by then.
    KnowGeoFields();
    GeoTags g;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t) << path;
    if (!t)
        return g;
    // The fields registered with a count are returned as a 16-bit count and a pointer; the ASCII
    // one returns the pointer alone. The memory belongs to the open TIFF, so the values are copied
    // out before it is closed.
    uint16_t n16 = 0;
    double* d    = nullptr;
    uint16_t* s  = nullptr;
    char* a      = nullptr;
    if (TIFFGetField(t, 33550, &n16, &d))
        g.scale.assign(d, d + n16);
    if (TIFFGetField(t, 33922, &n16, &d))
        g.tiepoint.assign(d, d + n16);
    if (TIFFGetField(t, 34735, &n16, &s))
        g.keys.assign(s, s + n16);
    if (TIFFGetField(t, 34737, &a))
        g.ascii = a;
    uint16_t c = 0;
    uint32_t* l = nullptr;
    g.hasPrivateLong = TIFFGetField(t, 65000, &c, &l);
    TIFFClose(t);
    return g;
}

// GeoTIFF's tags hold no offsets and reach the rendered page as they are;
// a private tag that might hold offsets, and DNG's camera data, are left
// out, each named in a warning.
TEST_F(TiffFiles, PrivateTagsPassToTheRenderedPage)
{
    const std::vector<double> scale = {0.5, 0.25, 0}, tiepoint = {0, 0, 0, 440720.5, 3751320.25, 0};
    // Four header values, the last being the number of keys, then four values for each key: 4 + 2
    // * 4 = 12.
    const std::vector<uint16_t> keys = {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32611};
    const std::string ascii          = "WGS 84 / UTM zone 11N|";
    {
        // Needed for writing too: libtiff refuses to set a tag it has no description of.
        KnowGeoFields();
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        // The count comes first and as a uint16_t, matching the registration. These are variable
        // arguments, so the compiler does not check or convert them.
        TIFFSetField(t, 33550, uint16_t(scale.size()), scale.data());
        TIFFSetField(t, 33922, uint16_t(tiepoint.size()), tiepoint.data());
        TIFFSetField(t, 34735, uint16_t(keys.size()), keys.data());
        TIFFSetField(t, 34737, ascii.c_str());
        const uint32_t offset = 12345;
        TIFFSetField(t, 65000, uint16_t(1), &offset);
        const uint8_t dngVersion[4] = {1, 4, 0, 0};
        TIFFSetField(t, TIFFTAG_DNGVERSION, dngVersion);
        std::vector<uint8_t> row(8, 100);
        for (uint32_t y = 0; y < 4; ++y)
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        TIFFClose(t);
    }
    // Proves that the tags reached the input, so that a loss seen in the output is the tool's
    // doing.
    ASSERT_EQ(ReadGeoTags(file("in.tif")).keys, keys) << "the fixture";
    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--point", "2,2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("tag 65000: its 32 or 64-bit values may point into the input file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("DNGVersion (tag 50706): DNG camera data"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unknown field"), std::string::npos) << "libtiff's own warning: " << r.err;
    GeoTags out = ReadGeoTags(file("out.tif"));
    EXPECT_EQ(out.scale, scale);
    EXPECT_EQ(out.tiepoint, tiepoint);
    EXPECT_EQ(out.keys, keys);
    EXPECT_EQ(out.ascii, ascii);
    // The output must also be free of the tag the warning names, not merely come with a warning.
    EXPECT_FALSE(out.hasPrivateLong);
    TIFF* t = TIFFOpen(file("out.tif").c_str(), "r");
    ASSERT_TRUE(t);
    void* dng = nullptr;
    EXPECT_FALSE(TIFFGetField(t, TIFFTAG_DNGVERSION, &dng)) << "the output claims to be a DNG";
    TIFFClose(t);
}

// A TIFF's GPS directory goes to a TIFF's and a JPEG's, and from a JPEG's
// Exif back into a TIFF's, with no warning.
TEST_F(TiffFiles, GpsDirectoryPassesThrough)
{
    const double latitude[3] = {52, 30, 15.5};
    {
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        std::vector<uint8_t> row(24, 100);
        for (uint32_t y = 0; y < 4; ++y)
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        // The page goes to disk first; the GPS directory is then built as the current one and
        // written, which yields its offset. The page's directory is loaded again, given that
        // offset and rewritten. The order is forced, as the offset is not known until the GPS
        // directory is in the file.
        ASSERT_TRUE(TIFFWriteDirectory(t));
        // Returns 0 on success, unlike the calls around it, which return 1.
        ASSERT_EQ(TIFFCreateGPSDirectory(t), 0);
        const uint8_t version[4] = {2, 3, 0, 0};
        TIFFSetField(t, GPSTAG_VERSIONID, version);
        TIFFSetField(t, GPSTAG_LATITUDEREF, "N");
        TIFFSetField(t, GPSTAG_LATITUDE, latitude);
        uint64_t gps = 0;
        ASSERT_TRUE(TIFFWriteCustomDirectory(t, &gps));
        ASSERT_TRUE(TIFFSetDirectory(t, 0));
        TIFFSetField(t, TIFFTAG_GPSIFD, gps);
        ASSERT_TRUE(TIFFRewriteDirectory(t));
        TIFFClose(t);
    }
    // Hands its results back through references because ASSERT needs a function that returns
    // nothing. After a failure `ref` and `lat` stay empty, and the caller's checks on them fail.
    auto readGps = [](const std::string& path, std::string& ref, std::vector<double>& lat) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_TRUE(t) << path;
        toff_t gps = 0;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gps)) << path << " has no GPS directory";
        ASSERT_TRUE(TIFFReadGPSDirectory(t, gps));
        char* text = nullptr;
        if (TIFFGetField(t, GPSTAG_LATITUDEREF, &text) && text)
            ref = text;
        // libtiff keeps GPS rationals as doubles or floats, as its version has it.
        const TIFFField* f = TIFFFindField(t, GPSTAG_LATITUDE, TIFF_ANY);
        void* values       = nullptr;
        // The pointer is untyped, so the field's element size decides whether the three values are
        // read as doubles or floats.
        if (f && TIFFGetField(t, GPSTAG_LATITUDE, &values) && values)
            for (int k = 0; k < 3; ++k)
                lat.push_back(TIFFFieldSetGetSize(f) == 8 ? static_cast<double*>(values)[k]
                                                          : static_cast<float*>(values)[k]);
        TIFFClose(t);
    };
    // The order matters: the second step makes the out.jpg that the third reads, so GPS data lost
    // in the JPEG shows up in again.tif.
    for (auto [from, to] : {std::pair {"in.tif", "out.tif"}, std::pair {"in.tif", "out.jpg"},
                            std::pair {"out.jpg", "again.tif"}}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        Result r = Tintpick({"render", file(from), file(to)});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("Exif"), std::string::npos) << r.err;
        // libtiff cannot open a JPEG, so this step's result is checked through the next one.
        if (std::string(to) == "out.jpg")
            continue;
        std::string ref;
        std::vector<double> lat;
        readGps(file(to), ref, lat);
        EXPECT_EQ(ref, "N");
        ASSERT_EQ(lat.size(), 3u);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(lat[size_t(k)], latitude[k], 1e-6);
    }
}

// ASCII fields are read as UTF-8, or as Latin-1 where they are not valid
// UTF-8, and written as UTF-8.
TEST_F(TiffFiles, TextFieldsBecomeUtf8)
{
    struct Case {
        std::string stored, utf8;
    } cases[] = {{"\xA9 2013 Ann", "\xC2\xA9 2013 Ann"}, {"\xC2\xA9 2013 Ann", "\xC2\xA9 2013 Ann"}};
    // The byte A9 alone is not UTF-8, so it is taken as Latin-1 and becomes C2 A9. The second text
    // is already UTF-8 and has to stay as it is; converting it again would give C3 82 C2 A9.
    for (const Case& c : cases) {
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COPYRIGHT, c.stored.c_str());
        uint8_t row[2] = {1, 2};
        ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
        TIFFClose(t);
        ASSERT_EQ(Tintpick({"render", file("in.tif"), file("out.tif")}).code, 0);
        t = TIFFOpen(file("out.tif").c_str(), "r");
        ASSERT_TRUE(t);
        char* text = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COPYRIGHT, &text));
        EXPECT_EQ(std::string(text), c.utf8);
        TIFFClose(t);
    }
}



// ---- Pages.

// One page's raw strips or tiles and the fields that say how to read them.
struct RawPage {
    uint32_t width = 0, height = 0, subfile = 0;
    uint16_t bits = 0, compression = 0, photometric = 0, page = 0, pages = 0;
    std::vector<uint16_t> colormap;
    // The coded bytes as they lie in the file, not decoded, so that equality shows a page was
    // copied and not compressed afresh.
    std::vector<std::string> pieces;
    // Compares every field, so a changed page number, colour map or piece makes two pages differ.
    bool operator==(const RawPage&) const = default;
};

std::vector<RawPage>
ReadRawPages(const std::string& path)
{
    std::vector<RawPage> out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t) << path;
    if (!t)
        return out;
    // TIFFOpen has already loaded the first directory, so the body runs before the first
    // TIFFReadDirectory, which returns 0 after the last page.
    do {
        RawPage p;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, &p.subfile);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetField(t, TIFFTAG_PAGENUMBER, &p.page, &p.pages);
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        // libtiff returns three tables of 2^bits entries each; they are joined as red, green,
        // blue, the order TiffSpec uses.
        if (TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
            for (uint16_t* m : {r, g, b})
                p.colormap.insert(p.colormap.end(), m, m + (1 << p.bits));
        // Strips and tiles are numbered alike and share one byte-count call; only the raw read and
        // the number of pieces differ.
        bool tiled = TIFFIsTiled(t);
        uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
        for (uint32_t i = 0; i < n; ++i) {
            std::string raw(size_t(TIFFGetStrileByteCount(t, i)), '\0');
            tiled ? TIFFReadRawTile(t, i, raw.data(), tmsize_t(raw.size()))
                  : TIFFReadRawStrip(t, i, raw.data(), tmsize_t(raw.size()));
            p.pieces.push_back(raw);
        }
        out.push_back(p);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return out;
}

// A document of pages: an RGB picture, a fax page, a tiled palette page
// and a reduced-resolution copy of the first. The first is rendered; the
// fax and palette pages are copied byte for byte; the reduced copy, which
// would show the input, is left out; each said.
TEST_F(TiffFiles, OtherPagesAreCopiedUnchanged)
{
    std::vector<TiffSpec> pages(4);
    pages[0].photometric = PHOTOMETRIC_RGB, pages[0].samples = 3, pages[0].compression = COMPRESSION_LZW;
    pages[1].photometric = PHOTOMETRIC_MINISWHITE, pages[1].bits = 1;
    pages[1].compression = COMPRESSION_CCITTFAX4;
    pages[2].photometric = PHOTOMETRIC_PALETTE, pages[2].bits = 4, pages[2].tiled = true;
    pages[2].compression = COMPRESSION_ADOBE_DEFLATE;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i)
            pages[2].colormap.push_back(uint16_t((i * 16 + c * 40) % 256 * 257));
    pages[3].width = 9, pages[3].height = 2, pages[3].photometric = PHOTOMETRIC_RGB;
    pages[3].samples = 3;
    const uint32_t kinds[] = {FILETYPE_PAGE, FILETYPE_PAGE, FILETYPE_PAGE, FILETYPE_REDUCEDIMAGE};
    for (size_t p = 0; p < pages.size(); ++p) {
        TiffSpec& s = pages[p];
        // Ramp stays below the picture's depth: 256 levels for the RGB pages, 2 for the fax page
        // and 16 for the palette page, whose samples have to be valid indices.
        s.values    = Ramp(s, s.photometric == PHOTOMETRIC_PALETTE ? 16 : 1u << s.bits);
        std::string one = file("page" + std::to_string(p) + ".tif");
        WriteTiff(one, s);
        // Each written alone, then joined by tiffcp (which numbers the pages).
        TIFF* t = TIFFOpen(one.c_str(), "r+");
        ASSERT_TRUE(t);
        // Set afterwards on the finished file, since WriteTiff does not write this tag; the
        // directory has to be rewritten for it to be stored.
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, kinds[p]);
        ASSERT_TRUE(TIFFRewriteDirectory(t));
        TIFFClose(t);
    }
    const fs::path tiffcp = FindProgram("tiffcp");
    // The joined file is the input of everything below, so without the program the test is skipped
    // rather than failed.
    if (tiffcp.empty())
        GTEST_SKIP() << "tiffcp (Debian: libtiff-tools) is not installed";
    Result join = RunProcess(tiffcp, {file("page0.tif"), file("page1.tif"), file("page2.tif"),
                                                 file("page3.tif"), file("in.tif")});
    ASSERT_EQ(join.code, 0) << join.err;
    std::vector<RawPage> in = ReadRawPages(file("in.tif"));
    // Fatal, because the pages are indexed below.
    ASSERT_EQ(in.size(), 4u);

    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--point", "4,2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("holds 4 pages: only the first is rendered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pages 2 to 3 are copied unchanged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left out: page 4 (a reduced-resolution copy"), std::string::npos) << r.err;
    std::vector<RawPage> out = ReadRawPages(file("out.tif"));
    // The rendered page and the two copied ones; the reduced copy is gone.
    ASSERT_EQ(out.size(), 3u);
    // The rendered page keeps its place in the numbering, although the document is now a page
    // shorter.
    EXPECT_EQ(out[0].page, in[0].page);
    EXPECT_EQ(out[0].pages, in[0].pages);
    EXPECT_EQ(out[0].subfile, uint32_t(FILETYPE_PAGE));
    EXPECT_NE(out[0].pieces, in[0].pieces) << "the first page is rendered";
    // Pages 2 and 3 keep their positions in the output, so one index serves both lists.
    for (size_t p = 1; p < 3; ++p)
        EXPECT_TRUE(out[p] == in[p]) << "page " << p + 1 << " changed";

    // Formats of one picture: the first page, and the run says so.
    r = Tintpick({"render", file("in.tif"), file("out.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("holds 4 pages: only the first is rendered"), std::string::npos) << r.err;
}

// A chain of pages cut short, and sub-images (SubIFDs: reduced-resolution
// copies of the picture): the first page renders, and what is lost is said.
TEST_F(TiffFiles, CutShortPagesAndSubImagesAreNamed)
{
    // Writes a page of two rows and ends it with TIFFWriteDirectory, so that the fields set next
    // belong to a new page.
    auto writePage = [&](TIFF* t, uint32_t width) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        std::vector<uint8_t> row(width, 99);
        for (uint32_t y = 0; y < 2; ++y)
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        ASSERT_TRUE(TIFFWriteDirectory(t));
    };
    TIFF* t = TIFFOpen(file("two.tif").c_str(), "w");
    ASSERT_TRUE(t);
    writePage(t, 8);
    writePage(t, 8);
    TIFFClose(t);
    // The second directory starts where the first says the next one does.
    t = TIFFOpen(file("two.tif").c_str(), "r");
    ASSERT_TRUE(t);
    ASSERT_TRUE(TIFFSetDirectory(t, 1));
    uint64_t second = TIFFCurrentDirOffset(t);
    TIFFClose(t);
    std::string bytes = ReadFile(file("two.tif"));
    // The file now ends exactly where the second directory should begin: the first page is whole,
    // and its link points to the end of the file.
    std::ofstream(file("cut.tif"), std::ios::binary) << bytes.substr(0, size_t(second));
    Result r = Tintpick({"render", file("cut.tif"), file("out.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the file ends before its page 2: it is cut short"), std::string::npos)
        << r.err;

    t = TIFFOpen(file("sub.tif").c_str(), "w");
    ASSERT_TRUE(t);
    uint64_t sub[1] = {0};  // libtiff fills in the offset of the next directory written
    // Announces one sub-image, so the second page written below is attached to the first instead
    // of joining the chain of pages. Its width of 4 is half the picture's.
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub);
    writePage(t, 8);
    writePage(t, 4);
    TIFFClose(t);
    r = Tintpick({"render", file("sub.tif"), file("out.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("its 1 sub-images (SubIFDs"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("holds"), std::string::npos) << "a sub-image is not a page: " << r.err;
}

// An ICC profile goes with the colours it describes: kept for RGB written
// as RGB, left out (said) when CMYK is written as RGB.
TEST_F(TiffFiles, IccProfilesStayWithTheirColours)
{
    // A profile's header: its size, then the data colour space at byte 16.
    auto profile = [](const char* space) {
        // The size is a big-endian number in bytes 0 to 3, so 128 goes into byte 3. The colour
        // space and the signature are four characters each, which is why "RGB " needs its trailing
        // space.
        std::string p(128, '\0');
        p[3] = char(128);
        p.replace(16, 4, space);
        p.replace(36, 4, "acsp");
        return p;
    };
    struct Case {
        uint16_t photometric, samples;
        const char* space;
        bool kept;
    } cases[] = {{PHOTOMETRIC_RGB, 3, "RGB ", true}, {PHOTOMETRIC_SEPARATED, 4, "CMYK", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space);
        TiffSpec s;
        s.photometric = c.photometric, s.samples = c.samples;
        s.values = Ramp(s, 256);
        WriteTiff(file("in.tif"), s);
        std::string icc = profile(c.space);
        // WriteTiff has no field for a profile, so the file is reopened for update and its
        // directory rewritten with the profile in it.
        TIFF* t         = TIFFOpen(file("in.tif").c_str(), "r+");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
        ASSERT_TRUE(TIFFRewriteDirectory(t));
        TIFFClose(t);
        Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << r.err;
        t = TIFFOpen(file("out.tif").c_str(), "r");
        ASSERT_TRUE(t);
        uint32_t size = 0;
        void* data    = nullptr;
        bool has      = TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &data);
        EXPECT_EQ(has, c.kept);
        if (has) {
            // A kept profile must be the same bytes, not merely present.
            EXPECT_EQ(std::string(static_cast<const char*>(data), size), icc);
        }
        TIFFClose(t);
        // Checked both ways: the warning must appear when the profile is dropped and must not
        // appear when it is kept.
        EXPECT_EQ(r.err.find("the ICC profile is left out: it describes CMYK colour") != std::string::npos,
                  !c.kept)
            << r.err;
    }
}
