// The ZIP, ZIPS and PXR24 scan-line writer on libdeflate against the
// OpenEXR library's own writer, for the same picture under the same header: both
// files complete, the same samples bit for bit when read back (a half
// channel of a float picture rounded as the library rounds it), and ours no
// larger. Odd sizes leave a last chunk short of 16 lines; the data window
// starts off the origin; decreasing line order writes the chunks bottom
// first; one thread or several.

#include "imagefiles/exr/ExrDeflate.h"

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tintpick;

namespace {

class BytesOut : public Imf::OStream {
public:
    BytesOut() : Imf::OStream("out") {}
    void write(const char c[], int n) override
    {
        if (pos + size_t(n) > bytes.size())
            bytes.resize(pos + size_t(n));
        std::memcpy(bytes.data() + pos, c, size_t(n));
        pos += size_t(n);
    }
    uint64_t tellp() override { return pos; }
    void seekp(uint64_t p) override { pos = size_t(p); }
    std::vector<char> bytes;
    size_t pos = 0;
};

class BytesIn : public Imf::IStream {
public:
    explicit BytesIn(const std::vector<char>& b) : Imf::IStream("in"), bytes(b) {}
    bool read(char c[], int n) override
    {
        if (pos + size_t(n) > bytes.size())
            throw std::runtime_error("the file ends early");
        std::memcpy(c, bytes.data() + pos, size_t(n));
        pos += size_t(n);
        return pos < bytes.size();
    }
    uint64_t tellg() override { return pos; }
    void seekg(uint64_t p) override { pos = size_t(p); }
    const std::vector<char>& bytes;
    size_t pos = 0;
};

struct Case {
    const char* name;
    Imf::Compression compression;
    SampleType sample;
    bool halfColourFloatZ;  // R, G, B half and Z float, in a float picture
    Imf::LineOrder order;
    unsigned threads;
};

// What tintpick writes: a ramp with grain on the 8-bit grid (k / 255,
// most of which fall between half's steps), and now and then a value
// beyond half's range, an infinity, a NaN, the largest float, a
// denormal, or one whose rounding to 15 bits carries.
ImageData
Picture(const Case& c, int width, int height)
{
    ImageData image;
    image.format        = "openexr";
    image.dataWindow    = {-3, 5, width, height};
    image.displayWindow = {0, 0, 64, 64};
    image.sample        = c.sample;
    image.channels      = {"R", "G", "B", c.halfColourFloatZ ? "Z" : "A"};
    if (c.halfColourFloatZ)
        image.channelTypes = {SampleType::Half, SampleType::Half, SampleType::Half,
                              SampleType::Float};
    image.pixels.resize(size_t(width) * height * image.pixelSize());
    std::mt19937 random(5);
    std::normal_distribution<float> grain(0.0f, 0.02f);
    size_t count = size_t(width) * height * 4;
    for (size_t i = 0; i < count; ++i) {
        size_t x = i / 4 % size_t(width), y = i / 4 / size_t(width);
        float v = float(x + 2 * y + 20 * (i % 4)) / 200.0f + grain(random);
        v       = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
        if (i % 97 == 0)
            v = 70000.0f + float(i);
        // Now and then a value a float's 24 bits keep specially.
        const uint32_t special[] = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u,
                                    0x7f7fffffu, 0x80000000u, 0x00000001u, 0x3f7fffc0u};
        if (i % 211 == 5)
            std::memcpy(&v, &special[i / 211 % 8], 4);
        if (c.sample == SampleType::Half) {
            uint16_t bits = Imath::half(v).bits();
            std::memcpy(image.pixels.data() + i * 2, &bits, 2);
        } else {
            std::memcpy(image.pixels.data() + i * 4, &v, 4);
        }
    }
    return image;
}

Imf::Header
HeaderOf(const Case& c, const ImageData& image)
{
    const Window& d = image.dataWindow;
    Imf::Header h(Imath::Box2i({0, 0}, {63, 63}),
                  Imath::Box2i({d.x, d.y}, {d.x + d.width - 1, d.y + d.height - 1}));
    h.compression() = c.compression;
    h.lineOrder()   = c.order;
    for (size_t i = 0; i < image.channels.size(); ++i) {
        SampleType t = image.channelTypes.empty() ? image.sample : image.channelTypes[i];
        h.channels().insert(image.channels[i], Imf::Channel(t == SampleType::Half ? Imf::HALF
                                                                                  : Imf::FLOAT));
    }
    return h;
}

// The library's writer, from slices of the picture (a half channel of a
// float picture from a plane of its own, as the codec gives it).
std::vector<char>
LibraryFile(const Imf::Header& header, const ImageData& image)
{
    const Window& d  = image.dataWindow;
    size_t pixel     = image.pixelSize(), sample = SampleSize(image.sample);
    size_t row       = pixel * size_t(d.width), count = size_t(d.width) * size_t(d.height);
    const char* base = reinterpret_cast<const char*>(image.pixels.data()) - ptrdiff_t(d.x) * ptrdiff_t(pixel)
                       - ptrdiff_t(d.y) * ptrdiff_t(row);
    std::vector<std::vector<Imath::half>> planes;
    planes.reserve(image.channels.size());
    Imf::FrameBuffer fb;
    for (size_t c = 0; c < image.channels.size(); ++c) {
        bool half = image.channelTypes.empty() ? image.sample == SampleType::Half
                                               : image.channelTypes[c] == SampleType::Half;
        if (half && image.sample == SampleType::Float) {
            auto& plane = planes.emplace_back(count);
            for (size_t i = 0; i < count; ++i) {
                float v;
                std::memcpy(&v, image.pixels.data() + i * pixel + c * sample, 4);
                plane[i] = Imath::half(v);
            }
            fb.insert(image.channels[c],
                      Imf::Slice(Imf::HALF,
                                 reinterpret_cast<char*>(plane.data()) - ptrdiff_t(d.x) * 2
                                     - ptrdiff_t(d.y) * ptrdiff_t(d.width) * 2,
                                 2, size_t(d.width) * 2));
        } else {
            fb.insert(image.channels[c], Imf::Slice(half ? Imf::HALF : Imf::FLOAT,
                                                    const_cast<char*>(base) + c * sample, pixel,
                                                    row));
        }
    }
    BytesOut out;
    {
        Imf::OutputFile file(out, header, 0);
        file.setFrameBuffer(fb);
        file.writePixels(d.height);
    }
    return out.bytes;
}

// Every channel's samples as stored, and whether the file is complete.
std::vector<char>
Samples(const std::vector<char>& file, bool& complete)
{
    BytesIn in(file);
    Imf::MultiPartInputFile parts(in);
    complete             = parts.partComplete(0);
    const Imf::Header& h = parts.header(0);
    Imath::Box2i dw      = h.dataWindow();
    size_t w = size_t(dw.max.x - dw.min.x + 1), hgt = size_t(dw.max.y - dw.min.y + 1);
    std::vector<char> samples;
    std::vector<std::vector<char>> planes;
    Imf::FrameBuffer fb;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        size_t size = c.channel().type == Imf::HALF ? 2 : 4;
        auto& plane = planes.emplace_back(w * hgt * size);
        fb.insert(c.name(), Imf::Slice(c.channel().type,
                                       plane.data() - ptrdiff_t(dw.min.x) * ptrdiff_t(size)
                                           - ptrdiff_t(dw.min.y) * ptrdiff_t(w * size),
                                       size, w * size));
    }
    Imf::InputPart part(parts, 0);
    part.setFrameBuffer(fb);
    part.readPixels(dw.min.y, dw.max.y);
    for (auto& p : planes)
        samples.insert(samples.end(), p.begin(), p.end());
    return samples;
}

const Case kCases[] = {
    {"zip-float", Imf::ZIP_COMPRESSION, SampleType::Float, false, Imf::INCREASING_Y, 4},
    {"zip-half", Imf::ZIP_COMPRESSION, SampleType::Half, false, Imf::INCREASING_Y, 4},
    {"zips-float", Imf::ZIPS_COMPRESSION, SampleType::Float, false, Imf::INCREASING_Y, 4},
    {"zip-half-colour-float-z", Imf::ZIP_COMPRESSION, SampleType::Float, true, Imf::INCREASING_Y, 3},
    {"zip-decreasing", Imf::ZIP_COMPRESSION, SampleType::Float, false, Imf::DECREASING_Y, 4},
    {"zips-decreasing-one-thread", Imf::ZIPS_COMPRESSION, SampleType::Half, false,
     Imf::DECREASING_Y, 1},
    {"zip-one-thread", Imf::ZIP_COMPRESSION, SampleType::Float, true, Imf::INCREASING_Y, 1},
    {"pxr24-float", Imf::PXR24_COMPRESSION, SampleType::Float, false, Imf::INCREASING_Y, 4},
    {"pxr24-half", Imf::PXR24_COMPRESSION, SampleType::Half, false, Imf::INCREASING_Y, 4},
    {"pxr24-half-colour-float-z-decreasing", Imf::PXR24_COMPRESSION, SampleType::Float, true,
     Imf::DECREASING_Y, 1},
};

class ExrDeflate : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ExrDeflate, ReadsBackAsTheLibrarysOwnFile)
{
    const Case& c      = GetParam();
    ImageData image    = Picture(c, 1021, 37);
    Imf::Header header = HeaderOf(c, image);
    ASSERT_TRUE(exr::WritesDeflatedScanLines(header, image));
    BytesOut ours;
    ASSERT_TRUE(exr::WriteDeflatedScanLines(ours, header, image, c.threads));
    std::vector<char> theirs = LibraryFile(header, image);

    bool oursComplete = false, theirsComplete = false;
    std::vector<char> a = Samples(ours.bytes, oursComplete), b = Samples(theirs, theirsComplete);
    EXPECT_TRUE(oursComplete);
    EXPECT_TRUE(theirsComplete);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the samples read back differ from the library's file";
    EXPECT_LE(ours.bytes.size(), theirs.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExrDeflate, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
