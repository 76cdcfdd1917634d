// What tintpick keeps of a file: the sample type and bit depth, the OpenEXR
// windows (with --point in display-window pixels), the other channels, the
// attributes, and no alpha or colour channels the input did not have. The
// real tintpick on files made here, checked by reading them back.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
// jpeglib.h wants FILE declared first.
#include <jpeglib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

// A file as OpenImageIO sees it, pixels as floats.
struct Image {
    // Default-made, with `pixels` empty, when Read could not open the file; otherwise `pixels`
    // holds width x height x nchannels floats, row after row, the channels of a pixel side by
    // side.
    OIIO::ImageSpec imageSpec;
    std::vector<float> pixels;
    // x and y count from the corner of the data window, not from the origin of the display window.
    // With 8 pixels to a row and 4 channels, at(2, 1, 1) is index (1 * 8 + 2) * 4 + 1 = 41.
    // Nothing checks the range, so callers assert the layout first where it could differ.
    float at(int x, int y, int c) const
    {
        return pixels[(size_t(y) * imageSpec.width + x) * imageSpec.nchannels + c];
    }
};

// Fails the test without stopping it: GoogleTest's ASSERT macros need a void function, and this
// one returns a value. A caller that goes on to index `pixels` after a failed open must therefore
// check its size before the loop.
Image
Read(const fs::path& path)
{
    Image image;
    auto in = OIIO::ImageInput::open(path.string());
    EXPECT_TRUE(in) << "cannot read " << path << ": " << OIIO::geterror();
    if (!in)
        return image;
    image.imageSpec = in->spec();
    image.pixels.resize(size_t(image.imageSpec.image_pixels()) * image.imageSpec.nchannels);
    // First subimage, first MIP level, channels 0 up to nchannels. Asking for FLOAT makes
    // OpenImageIO convert integer samples to fractions of their type's maximum, so 255 in 8 bits
    // and 65535 in 16 bits both arrive as 1.0 and files of different depth compare directly.
    in->read_image(0, 0, 0, image.imageSpec.nchannels, OIIO::TypeDesc::FLOAT, image.pixels.data());
    return image;
}

// The ASSERT macros return from this helper only, not from the test that called it. The test is
// marked as failed and runs on with a missing or partial input file.
void
Write(const fs::path& path, const OIIO::ImageSpec& imageSpec, const std::vector<float>& pixels)
{
    // The extension of the path picks the writer, so the same call makes TIFF, PNG, JPEG, DPX or
    // OpenEXR.
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path.string(), imageSpec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
    // A writer may hold data back until it is closed, so a failure can first show here.
    ASSERT_TRUE(out->close());
}

// width x 1 RGB: every pixel a value that 8 bits hold exactly, k / 255.
std::vector<float>
ExactRamp(int width, int channels)
{
    // For x = 2 and c = 1 the value is (74 + 91) % 256 = 165, stored as 165 / 255. Since 37 is
    // odd, the values of one channel do not repeat within 256 pixels, so a shifted or swapped
    // pixel shows up in a comparison.
    std::vector<float> v;
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c)
            v.push_back(float((x * 37 + c * 91) % 256) / 255.0f);
    return v;
}

// The big-endian 32-bit number at `at` (PNG's chunk lengths).
uint32_t
ReadBe32(const std::string& bytes, size_t at)
{
    // Each byte goes through uint8_t first: where char is signed, 0x80 would widen to 0xFFFFFF80
    // and its high bits would spoil the bytes above it. The caller sees to it that four bytes are
    // there from `at` on.
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
           | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
}

// GoogleTest makes a new fixture object for each test, so every test has a folder of its own and
// names such as in.png can be used again. TearDown also runs after a fatal assertion, which
// removes the folder of a failed test too.
class FileLayout : public testing::Test {
protected:
    void SetUp() override
    {
        dir = tooltest::FreshFolder("tintpick-layout-");
    }
    void TearDown() override { fs::remove_all(dir); }
    // A string, not a path, since the result goes into argument lists and, through c_str(), to
    // libtiff.
    std::string file(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// `type` is the sample type in the file and `bits` the part of it in use: 10 bits are stored as
// UINT16 with the attribute oiio:BitsPerSample set to 10.
struct DepthCase {
    const char* name;
    const char* extension;
    OIIO::TypeDesc type;
    int bits;  // 0: the type's own
    // The tool's own wording of the depth, looked for both in the note and as the JSON's
    // inputDepth.
    const char* announced;
};

// GoogleTest finds this by the namespace of its argument, so it has to stay beside DepthCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void
PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.announced << " " << c.extension;
}

// WithParamInterface, not TestWithParam: FileLayout already derives from testing::Test, and
// TestWithParam would bring in a second copy of that base.
class DepthKept : public FileLayout, public testing::WithParamInterface<DepthCase> {};

}  // namespace



// A copy (--blend 1) keeps the sample type and depth, and values that 8
// bits hold come back exactly; the note is printed once for a sequence.
TEST_P(DepthKept, ExactValuesComeBackInTheSameType)
{
    const DepthCase& c = GetParam();
    OIIO::ImageSpec imageSpec(64, 1, 3, c.type);
    // With bits at 0 the attribute is left off and the writer uses the full depth of the type.
    if (c.bits)
        imageSpec.attribute("oiio:BitsPerSample", c.bits);
    std::vector<float> values = ExactRamp(64, 3);
    // 16 bits hold k / 255 exactly, as k * 257, but 10 bits do not: 37 / 255 * 1023 = 148.4, kept
    // as 148. Taken back to 8 bits, 148 / 1023 * 255 = 36.9 still rounds to 37, so the trip
    // through 8 bits can give back the same 10-bit number.
    if (c.bits == 10 || c.bits == 12)  // what those bits hold of k / 255, as they hold it
        for (float& v : values)
            v = std::round(v * float((1 << c.bits) - 1)) / float((1 << c.bits) - 1);
    // Three frames, because the note has to appear once for the whole sequence, which a single
    // frame could not show.
    for (int f = 1; f <= 3; ++f)
        Write(file("in." + std::to_string(f) + c.extension), imageSpec, values);
    // The output is compared with this reading and not with `values`: writing the input already
    // rounds to its type, and a half float, for one, cannot hold 37 / 255 exactly.
    Image in = Read(file(std::string("in.1") + c.extension));

    Result r = Tintpick({"render", file(std::string("in.#") + c.extension),
                         file(std::string("out.#") + c.extension), "--frames", "1-3",
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string note = std::string("processed at 8 bits per channel; input is ") + c.announced;
    // If the note is missing, `first` is npos and first + 1 wraps to 0. The second search then
    // runs over the whole text and finds nothing, so only the first of the two checks fails.
    size_t first = r.err.find(note);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said more than once: " << r.err;

    Image out = Read(file(std::string("out.1") + c.extension));
    EXPECT_EQ(out.imageSpec.format, c.type);
    // Compared with the input as read, not with c.bits, which is 0 for the rows that use the full
    // depth of their type. An attribute missing on both sides reads as 0 and counts as equal.
    EXPECT_EQ(out.imageSpec.get_int_attribute("oiio:BitsPerSample"),
              in.imageSpec.get_int_attribute("oiio:BitsPerSample"));
    EXPECT_EQ(out.imageSpec.nchannels, 3) << "no alpha channel added";
    // Fatal, because the loop below indexes both vectors with one counter.
    ASSERT_EQ(out.pixels.size(), in.pixels.size());
    for (size_t i = 0; i < in.pixels.size(); ++i)
        ASSERT_EQ(out.pixels[i], in.pixels[i]) << "sample " << i;

    // A run on one frame, this time for the JSON in r.out; the run above was searched only for the
    // note in r.err.
    Result json = Tintpick({"render", file(std::string("in.1") + c.extension),
                            file(std::string("j") + c.extension), "--blend", "1", "--json"});
    EXPECT_NE(json.out.find(std::string("\"inputDepth\": \"") + c.announced + "\""),
              std::string::npos)
        << json.out;
}

// UINT16 rows with a bits value of 10 or 12 check the narrower depths; the other rows use the
// whole type. The `announced` text must match the tool's wording letter for letter, since it is
// searched for as it stands.
const DepthCase kDepths[] = {
    {"Tiff16", ".tif", OIIO::TypeDesc::UINT16, 0, "16-bit"},
    {"Tiff10", ".tif", OIIO::TypeDesc::UINT16, 10, "10-bit"},
    {"Tiff12", ".tif", OIIO::TypeDesc::UINT16, 12, "12-bit"},
    {"Png16", ".png", OIIO::TypeDesc::UINT16, 0, "16-bit"},
    {"Dpx10", ".dpx", OIIO::TypeDesc::UINT16, 10, "10-bit"},
    {"ExrHalf", ".exr", OIIO::TypeDesc::HALF, 0, "half float"},
    {"ExrFloat", ".exr", OIIO::TypeDesc::FLOAT, 0, "float"},
    {"TiffFloat", ".tif", OIIO::TypeDesc::FLOAT, 0, "float"},
};

// The lambda makes the row's name the end of the test's name, in place of a running number.
// GoogleTest accepts only letters, digits and underscores there, and the names have to differ from
// each other.
INSTANTIATE_TEST_SUITE_P(Formats, DepthKept, testing::ValuesIn(kDepths),
                         [](const testing::TestParamInfo<DepthCase>& info) {
                             return std::string(info.param.name);
                         });



// The flag decides the type whatever the input held: the 16-bit input becomes 8-bit TIFF and float
// OpenEXR. A depth the output format cannot hold is an error, not a silent change to another
// depth.
TEST_F(FileLayout, DepthFlagChoosesTheType)
{
    OIIO::ImageSpec imageSpec(8, 1, 3, OIIO::TypeDesc::UINT16);
    Write(file("in.tif"), imageSpec, ExactRamp(8, 3));
    ASSERT_EQ(Tintpick({"render", file("in.tif"), file("o8.tif"), "--depth", "8"}).code, 0);
    EXPECT_EQ(Read(file("o8.tif")).imageSpec.format, OIIO::TypeDesc::UINT8);
    ASSERT_EQ(Tintpick({"render", file("in.tif"), file("of.exr"), "--depth", "float"}).code, 0);
    EXPECT_EQ(Read(file("of.exr")).imageSpec.format, OIIO::TypeDesc::FLOAT);
    // Exit code 2 stands for a request that cannot be met as given. An input frame that cannot be
    // read ends with 1 instead, as LibraryWarningsAreReported checks.
    Result r = Tintpick({"render", file("in.tif"), file("o.png"), "--depth", "float"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("png files hold no float samples"), std::string::npos) << r.err;
    // The request must be refused before the output path is touched, so not even an empty file may
    // be left.
    EXPECT_FALSE(fs::exists(file("o.png")));
}



TEST_F(FileLayout, ValuesOutsideZeroToOneNanAndInfinitiesAreCountedApart)
{
    OIIO::ImageSpec imageSpec(4, 2, 3, OIIO::TypeDesc::FLOAT);
    std::vector<float> v(4 * 2 * 3, 0.5f);
    v[0]  = 2.5f;    // pixel 0
    v[3]  = std::numeric_limits<float>::quiet_NaN();  // pixel 1
    v[7]  = -0.25f;  // pixel 2
    v[12] = std::numeric_limits<float>::infinity();   // pixel 4
    v[15] = std::numeric_limits<float>::quiet_NaN();  // pixel 5: NaN, and clipped
    v[16] = 3.0f;
    v[23] = 1.0f;    // in range
    Write(file("in.exr"), imageSpec, v);
    Result r = Tintpick({"render", file("in.exr"), file("out.exr"), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("2 pixels hold values outside 0..1, clipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 pixels hold NaN (not a number), taken as 0"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 pixels hold infinities"), std::string::npos) << r.err;
    for (const char* key : {"\"clippedPixels\": 2", "\"notANumberPixels\": 2",
                            "\"infinitePixels\": 1"})
        EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
}



// Display window 16 x 16 at (100, 100); data window 8 x 8 at (104, 104),
// red on its left half, green on its right. Points are display pixels.
TEST_F(FileLayout, ExrPointIsInDisplayPixelsAndWindowsAreKept)
{
    // A point in display pixels is first moved by the display origin: 5,8 is (105, 108), which is
    // (1, 4) in the data window and so red. 10,8 is (110, 108), or (6, 4) in the data window, and
    // so green. Taken as data-window pixels, 5,8 would lie in the green half.
    OIIO::ImageSpec imageSpec(8, 8, 4, OIIO::TypeDesc::HALF);
    imageSpec.x = imageSpec.y = 104;
    imageSpec.full_x = imageSpec.full_y = 100;
    imageSpec.full_width = imageSpec.full_height = 16;
    std::vector<float> v;
    // Each pixel is pushed as red, green, blue, alpha, the channel order that at() indexes below.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            v.insert(v.end(), {x < 4 ? 1.0f : 0.0f, x < 4 ? 0.0f : 1.0f, 0.0f, 1.0f});
    Write(file("in.exr"), imageSpec, v);
    struct Case {
        const char* point;
        float red, green;
    } cases[] = {{"5,8", 1, 0}, {"10,8", 0, 1}};
    // Both cases render to the same out.exr, the second over the output of the first, so each must
    // be read before the next run.
    for (const Case& c : cases) {
        Result r = Tintpick({"render", file("in.exr"), file("out.exr"), "--point", c.point,
                             "--radius", "1"});
        ASSERT_EQ(r.code, 0) << r.err;
        Image out = Read(file("out.exr"));
        EXPECT_EQ(out.imageSpec.full_x, 100);
        EXPECT_EQ(out.imageSpec.full_y, 100);
        EXPECT_EQ(out.imageSpec.full_width, 16);
        EXPECT_EQ(out.imageSpec.full_height, 16);
        // The layer: data and display windows together, which here is the display window.
        EXPECT_EQ(out.imageSpec.x, 100);
        EXPECT_EQ(out.imageSpec.y, 100);
        EXPECT_EQ(out.imageSpec.width, 16);
        EXPECT_EQ(out.imageSpec.height, 16);
        // at(0, 0) is (100, 100), four pixels outside the data window of the input. The value
        // there cannot be a copied sample; it shows which colour was picked at the point.
        EXPECT_EQ(out.at(0, 0, 0), c.red) << c.point;
        EXPECT_EQ(out.at(0, 0, 1), c.green) << c.point;
    }
}



// Z and an AOV pass through bit for bit in their own types; attributes stay.
TEST_F(FileLayout, ExrChannelsAndAttributesPassThrough)
{
    // The constructor's type is the one for the whole file. channelformats overrides it channel by
    // channel and needs one entry for each of the six channels.
    OIIO::ImageSpec imageSpec(4, 3, 6, OIIO::TypeDesc::HALF);
    imageSpec.channelnames   = {"R", "G", "B", "A", "Z", "diffuse.R"};
    imageSpec.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                           OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::HALF};
    // Plain fields that assigning channelnames does not update, so alpha and depth have to be
    // pointed at by hand.
    imageSpec.alpha_channel = 3;
    imageSpec.z_channel     = 4;
    imageSpec.attribute("compression", "piz");
    imageSpec.attribute("studio:shot", "sh010");
    imageSpec.attribute("Artist", "Ann");
    const float offset[2] = {1.5f, -2.25f};
    imageSpec.attribute("studio:offset", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::VEC2),
                   offset);
    std::vector<float> v;
    // The Z values show any detour through half float: between 1024 and 2048 a half has steps of
    // 1, so 1234.5678 would come back as 1235. The AOV values are multiples of 1/8 up to 1.375,
    // which a half holds exactly, so they too can be compared without a tolerance.
    for (int i = 0; i < 12; ++i)
        v.insert(v.end(), {0.2f, 0.4f, 0.6f, 1.0f, 1234.5678f + i, 0.125f * i});
    Write(file("in.exr"), imageSpec, v);
    Result r = Tintpick({"render", file("in.exr"), file("out.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    Image out = Read(file("out.exr"));
    ASSERT_EQ(out.imageSpec.nchannels, 6);
    EXPECT_EQ(out.imageSpec.channelnames[4], "Z");
    EXPECT_EQ(out.imageSpec.channelnames[5], "diffuse.R");
    // channelformat gives the channel's own type, or the type of the whole file when the channels
    // do not differ. A file written as half throughout would fail here.
    EXPECT_EQ(out.imageSpec.channelformat(4), OIIO::TypeDesc::FLOAT);
    // Six floats to a pixel, so i * 6 + 4 is Z and i * 6 + 5 the AOV. The expected values come
    // from the same float expressions that filled the input, which makes exact equality fair.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out.pixels[i * 6 + 4], 1234.5678f + i);
        EXPECT_EQ(out.pixels[i * 6 + 5], 0.125f * i);
    }
    EXPECT_EQ(out.imageSpec.get_string_attribute("compression"), "piz");
    EXPECT_EQ(out.imageSpec.get_string_attribute("studio:shot"), "sh010");
    EXPECT_EQ(out.imageSpec.get_string_attribute("Artist"), "Ann");
    // A pointer into out.imageSpec, null when the attribute is missing, hence the fatal check
    // before it is used.
    const OIIO::ParamValue* kept = out.imageSpec.find_attribute("studio:offset");
    ASSERT_TRUE(kept) << "a custom vector attribute is lost";
    EXPECT_EQ(kept->get<float>(0), 1.5f);
    EXPECT_EQ(kept->get<float>(1), -2.25f);
}



TEST_F(FileLayout, TiffAndPngAttributesPassThrough)
{
    // Both formats take the same attributes; only the TIFF pass also sets and checks a compression
    // and has its Y resolution set through libtiff.
    for (const char* ext : {".tif", ".png"}) {
        OIIO::ImageSpec imageSpec(4, 4, 3, OIIO::TypeDesc::UINT8);
        imageSpec.attribute("XResolution", 300.0f);
        float y = 150.0f;
        imageSpec.attribute("YResolution", y);
        imageSpec.attribute("ResolutionUnit", "inch");
        imageSpec.attribute("Artist", "Ann");
        imageSpec.attribute("ImageDescription", "a test card");
        if (std::string(ext) == ".tif")
            imageSpec.attribute("compression", "lzw");
        Write(file(std::string("in") + ext), imageSpec, std::vector<float>(48, 0.5f));
        if (std::string(ext) == ".tif") {
            // OpenImageIO's TIFF writer gives YResolution the value of
            // XResolution: libtiff sets the one asked for.
            TIFF* t = TIFFOpen(file("in.tif").c_str(), "r+");
            // Opened with r+, so the file is changed in place: the tag is altered in memory and
            // the picture data stay as they were written.
            ASSERT_TRUE(t);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, y);
            // Writes the changed directory to the file and makes the file point at it.
            ASSERT_TRUE(TIFFRewriteDirectory(t));
            TIFFClose(t);
        }
        Result r = Tintpick({"render", file(std::string("in") + ext), file(std::string("out") + ext)});
        ASSERT_EQ(r.code, 0) << r.err;
        Image out = Read(file(std::string("out") + ext));
        // PNG holds pixels per metre.
        EXPECT_NEAR(out.imageSpec.get_float_attribute("XResolution"), 300.0f, 0.05f) << ext;
        // 150 per inch is 5905.5 per metre, which PNG stores as a whole number: 5905 or 5906 come
        // back as 149.987 or 150.012. The tolerance of 0.05 covers that rounding, but not a mix-up
        // with the 300 of the X resolution.
        EXPECT_NEAR(out.imageSpec.get_float_attribute("YResolution"), y, 0.05f) << ext;
        EXPECT_EQ(out.imageSpec.get_string_attribute("Artist"), "Ann") << ext;
        EXPECT_EQ(out.imageSpec.get_string_attribute("ImageDescription"), "a test card") << ext;
        if (std::string(ext) == ".tif") {
            EXPECT_EQ(out.imageSpec.get_string_attribute("compression"), "lzw");
        }
    }
}



// An opaque float RGB with a depth channel: TIFF holds the depth as an
// unspecified extra sample, and reading that file back does not take it
// for alpha.
TEST_F(FileLayout, TiffKeepsAnExtraChannelThatIsNotAlpha)
{
    // The depth goes through two runs: OpenEXR to TIFF, then TIFF to TIFF. The second run shows
    // whether the tool understands the extra sample it wrote itself.
    OIIO::ImageSpec imageSpec(4, 3, 4, OIIO::TypeDesc::FLOAT);
    imageSpec.channelnames = {"R", "G", "B", "Z"};
    imageSpec.z_channel    = 3;
    std::vector<float> v;
    for (int i = 0; i < 12; ++i)
        v.insert(v.end(), {0.2f, 0.4f, 0.6f, 1234.5678f + i});
    Write(file("in.exr"), imageSpec, v);
    ASSERT_EQ(Tintpick({"render", file("in.exr"), file("mid.tif")}).code, 0);
    Result r = Tintpick({"render", file("mid.tif"), file("out.tif"), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The report must not speak of an alpha channel at all, neither as found nor as added.
    EXPECT_EQ(r.out.find("alpha channel"), std::string::npos) << r.out;
    Image out = Read(file("out.tif"));
    ASSERT_EQ(out.imageSpec.nchannels, 4);
    // -1 is OpenImageIO's mark for a file without alpha. A fourth channel alone does not make one.
    EXPECT_EQ(out.imageSpec.alpha_channel, -1);
    EXPECT_EQ(out.imageSpec.format, OIIO::TypeDesc::FLOAT);
    // Exact equality again: the depth values must go through both files as floats, with no scaling
    // to 0..1 and no clipping.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out.pixels[i * 4 + 3], 1234.5678f + i) << i;
}



// TIFF layouts that libtiff writes and OpenImageIO's writer does not: strips
// or tiles, one plane or a plane per sample, each compression, 8 and 16
// bits, straight alpha, a Y resolution of its own in centimetres. Each
// renders with --blend 1 (the input back) and comes out with the same
// samples and fields, the compression kept.
struct TiffLayout {
    // Serves as the end of the test's name and as what PrintTo shows for a failing case.
    const char* name;
    // With `separate` each of the four samples has a plane of its own; without it the samples of a
    // pixel lie side by side.
    bool tiled, separate;
    uint16_t compression;
    int bits;
};

void
PrintTo(const TiffLayout& c, std::ostream* os)
{
    *os << c.name;
}

class TiffLayouts : public FileLayout, public testing::WithParamInterface<TiffLayout> {};

TEST_P(TiffLayouts, AreReadAndWrittenBack)
{
    const TiffLayout& c = GetParam();
    const uint32_t width = 37, height = 21, tile = 16;
    // The expected sample at a position, used both to write the input and to check the output. For
    // x = 1, y = 2, ch = 3 it is (37 + 22 + 273) % 256 = 76. In 16 bits it is multiplied by 257,
    // which repeats the byte (0x4C becomes 0x4C4C), so 8-bit processing can return it exactly.
    auto value = [&](uint32_t x, uint32_t y, int ch) -> uint32_t {
        uint32_t v = (x * 37 + y * 11 + uint32_t(ch) * 91) % 256;
        return c.bits == 16 ? v * 257 : v;
    };
    // Appends one sample as libtiff takes and gives it in memory: one byte, or two bytes in the
    // machine's own order. libtiff does any swapping for the file itself.
    auto sample = [&](std::vector<uint8_t>& out, uint32_t v) {
        if (c.bits == 8) {
            out.push_back(uint8_t(v));
        } else {
            uint16_t w = uint16_t(v);
            auto* b    = reinterpret_cast<uint8_t*>(&w);
            out.insert(out.end(), b, b + 2);
        }
    };
    // The horizontal predictor belongs to LZW and Deflate. Under the other compressions used here
    // libtiff does not know the tag, so it is neither set nor checked for them.
    bool predicts = c.compression == COMPRESSION_LZW || c.compression == COMPRESSION_ADOBE_DEFLATE;
    {
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        // RGB accounts for three of the four samples, so one extra is declared, as straight
        // (unassociated) alpha. The tag takes a count and a pointer to that many values.
        uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        // Has to come before the predictor: choosing the compression is what makes libtiff accept
        // the predictor tag.
        TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
        if (predicts)
            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        TIFFSetField(t, TIFFTAG_COPYRIGHT, "Studio");
        // p + k is the channel in both layouts: contiguous files have p = 0 and k running from 0
        // to 3, separate ones have p running from 0 to 3 and k = 0.
        int planes = c.separate ? 4 : 1, perPixel = c.separate ? 1 : 4;
        for (int p = 0; p < planes; ++p) {
            if (c.tiled) {
                TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
                TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
                // A 37 x 21 picture in 16 x 16 tiles needs columns at 0, 16 and 32 and rows at 0
                // and 16, so six tiles in each plane.
                for (uint32_t ty = 0; ty < height; ty += tile)
                    for (uint32_t tx = 0; tx < width; tx += tile) {
                        // libtiff takes whole tiles even at the edges. The last column covers x
                        // from 32 to 47 while the picture ends at 36; the positions beyond it are
                        // filled with 0, which keeps the block at its full size.
                        std::vector<uint8_t> block;
                        for (uint32_t y = ty; y < ty + tile; ++y)
                            for (uint32_t x = tx; x < tx + tile; ++x)
                                for (int k = 0; k < perPixel; ++k)
                                    sample(block, x < width && y < height ? value(x, y, p + k) : 0);
                        ASSERT_GE(TIFFWriteTile(t, block.data(), tx, ty, 0, uint16_t(p)), 0);
                    }
            } else {
                // 21 rows make five strips of 4 and a last one of a single row, so the short strip
                // is covered as well.
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
                // Rows go in from the top down within each plane, since a compressed strip can
                // only be written in order. libtiff uses the plane number p for separate planes
                // and ignores it for contiguous ones.
                for (uint32_t y = 0; y < height; ++y) {
                    std::vector<uint8_t> row;
                    for (uint32_t x = 0; x < width; ++x)
                        for (int k = 0; k < perPixel; ++k)
                            sample(row, value(x, y, p + k));
                    ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, uint16_t(p)), 1);
                }
            }
        }
        // The directory with the tags reaches the file at the close, so this has to come before
        // the tool runs.
        TIFFClose(t);
    }
    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;

    TIFF* t = TIFFOpen(file("out.tif").c_str(), "r");
    ASSERT_TRUE(t);
    // TIFFGetField is variadic and writes through the pointers by the type of the tag, without any
    // check by the compiler. These tags need 16-bit variables, and the resolutions below need
    // floats.
    uint16_t bits = 0, samples = 0, compression = 0, predictor = 0, unit = 0, extras = 0;
    uint16_t* kinds = nullptr;
    float x = 0, y = 0;
    char* copyright = nullptr;
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    // The Defaulted form gives the tag's default value when the file does not name a predictor.
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &x);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &y);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
    TIFFGetField(t, TIFFTAG_COPYRIGHT, &copyright);
    EXPECT_EQ(bits, c.bits);
    ASSERT_EQ(samples, 4);
    EXPECT_EQ(compression, c.compression);
    if (predicts) {
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
    }
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 150.0f);
    EXPECT_EQ(unit, RESUNIT_CENTIMETER);
    // Fatal, as kinds[0] on the line below exists only if there is an extra sample.
    ASSERT_EQ(extras, 1);
    EXPECT_EQ(kinds[0], EXTRASAMPLE_UNASSALPHA);
    EXPECT_STREQ(copyright, "Studio");
    // The output is read by scanline from plane 0, with all four samples expected side by side.
    // The tool therefore has to write contiguous strips even when the input was tiled or in
    // planes: libtiff refuses scanline reads on tiled files.
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    int wrong = 0;
    for (uint32_t yy = 0; yy < height; ++yy) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), yy, 0), 1);
        std::vector<uint8_t> expected;
        for (uint32_t xx = 0; xx < width; ++xx)
            for (int k = 0; k < 4; ++k)
                sample(expected, value(xx, yy, k));
        // Counts rows and reports once at the end, instead of one failure for each of the 21 rows.
        // The vectors also differ when their lengths do.
        wrong += expected != row;
    }
    TIFFClose(t);
    EXPECT_EQ(wrong, 0) << "rows that changed";
}

// The four rows pair tiled with separate in each possible way, and each uses a compression of its
// own, two of them at 8 bits and two at 16.
INSTANTIATE_TEST_SUITE_P(
    Tiff, TiffLayouts,
    testing::Values(TiffLayout {"ContigStripsNone", false, false, COMPRESSION_NONE, 8},
                    TiffLayout {"SeparateStripsLzw", false, true, COMPRESSION_LZW, 8},
                    TiffLayout {"ContigTilesDeflate16", true, false, COMPRESSION_ADOBE_DEFLATE, 16},
                    TiffLayout {"SeparateTilesPackBits16", true, true, COMPRESSION_PACKBITS, 16}),
    [](const testing::TestParamInfo<TiffLayout>& info) { return std::string(info.param.name); });



// No channel the input lacked, unless the result needs it, and then said.
TEST_F(FileLayout, GreyAndOpaqueInputsKeepTheirChannels)
{
    OIIO::ImageSpec grey(4, 4, 1, OIIO::TypeDesc::UINT8);
    Write(file("grey.png"), grey, std::vector<float>(16, 0.25f));
    OIIO::ImageSpec rgb(4, 4, 3, OIIO::TypeDesc::UINT8);
    Write(file("rgb.png"), rgb, std::vector<float>(48, 0.25f));
    // `channels` is what out.png must hold after the render. In the last two cases the count goes
    // up by one, since transparent black cannot be stored without an alpha channel.
    struct Case {
        const char* input;
        std::vector<std::string> flags;
        int channels;
        const char* note;  // "" for none
    } cases[] = {
        {"grey.png", {"--point", "2,2"}, 1, ""},
        {"rgb.png", {"--point", "2,2"}, 3, ""},
        {"rgb.jpg", {"--point", "2,2"}, 3, ""},
        // A disc wholly outside the frame, alpha included: transparent black.
        {"rgb.png", {"--point", "-500,-500", "--mode", "including-alpha"}, 4,
         "an alpha channel is added"},
        {"grey.png", {"--point", "-500,-500", "--mode", "including-alpha"}, 2,
         "an alpha channel is added"},
    };
    // The table above only names the file. It has to exist before the loop runs, not before the
    // table is made.
    Write(file("rgb.jpg"), rgb, std::vector<float>(48, 0.25f));
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", file(c.input), file("out.png")};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = Tintpick(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read(file("out.png")).imageSpec.nchannels, c.channels) << c.input;
        // An empty note means more than no alpha message: the word "warning" may not occur in
        // r.err at all.
        if (*c.note)
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
}



// A damaged ancillary chunk: libpng warns and reads on; the warning comes
// through the tool's own report, naming the file.
TEST_F(FileLayout, LibraryWarningsAreReported)
{
    OIIO::ImageSpec imageSpec(4, 4, 3, OIIO::TypeDesc::UINT8);
    imageSpec.attribute("XResolution", 300.0f);
    imageSpec.attribute("YResolution", 300.0f);
    imageSpec.attribute("ResolutionUnit", "inch");
    Write(file("in.png"), imageSpec, std::vector<float>(48, 0.5f));
    std::string bytes = ReadFile(file("in.png"));
    size_t chunk      = bytes.find("pHYs");
    ASSERT_NE(chunk, std::string::npos);
    uint32_t length = ReadBe32(bytes, chunk - 4);
    bytes[chunk + 4 + length] ^= 0x55;  // the chunk's CRC
    std::ofstream(file("in.png"), std::ios::binary) << bytes;
    Result r = Tintpick({"render", file("in.png"), file("out.png")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("tintpick: warning: " + file("in.png") + ": libpng: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("libpng warning"), std::string::npos) << "libpng's own print: " << r.err;

    // Bytes of nothing before a JPEG's end: libjpeg reads on and says so.
    OIIO::ImageSpec rgb(64, 64, 3, OIIO::TypeDesc::UINT8);
    std::vector<float> noise(64 * 64 * 3);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = float((i * 7919) % 256) / 255.0f;
    Write(file("in.jpg"), rgb, noise);
    std::string jpeg = ReadFile(file("in.jpg"));
    std::ofstream(file("in.jpg"), std::ios::binary)
        << jpeg.substr(0, jpeg.size() - 2) + std::string(16, 'U') + jpeg.substr(jpeg.size() - 2);
    r = Tintpick({"render", file("in.jpg"), file("out.png")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("tintpick: warning: " + file("in.jpg") + ": libjpeg: Corrupt JPEG data: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("extraneous bytes before marker 0xd9"), std::string::npos) << r.err;

    // An ASCII tag without its terminating null: libtiff warns; the warning
    // comes as a note.
    TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ARTIST, "Ann");
    uint8_t row[2] = {10, 20};
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    TIFFClose(t);
    std::string tiff = ReadFile(file("in.tif"));
    size_t artist    = tiff.find(std::string("\x3B\x01\x02\x00", 4));  // tag 315, ASCII
    ASSERT_NE(artist, std::string::npos);
    tiff[artist + 8 + 3] = 'x';  // "Ann" and its null, in the entry itself
    std::ofstream(file("in.tif"), std::ios::binary) << tiff;
    r = Tintpick({"render", file("in.tif"), file("out.tif")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("tintpick: warning: " + file("in.tif") + ": libtiff: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Warning, "), std::string::npos) << "libtiff's own print: " << r.err;

    // Cut before its directory: the frame fails with libtiff's reason, said once.
    std::ofstream(file("in.tif"), std::ios::binary) << tiff.substr(0, 12);
    r = Tintpick({"render", file("in.tif"), file("out2.tif")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(file("in.tif") + ": cannot read: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(file("out2.tif")));
}



// The Exif block goes from JPEG to JPEG and to PNG as it is.
TEST_F(FileLayout, JpegExifPassesThrough)
{
    OIIO::ImageSpec imageSpec(8, 8, 3, OIIO::TypeDesc::UINT8);
    imageSpec.attribute("Exif:ISOSpeedRatings", 400);
    imageSpec.attribute("Exif:WhiteBalance", 1);
    Write(file("in.jpg"), imageSpec, std::vector<float>(8 * 8 * 3, 0.5f));
    // These two checks make sure that the input holds the values, so that a later failure is the
    // tool's and not the writer's. The attribute set as ISOSpeedRatings is read back as
    // PhotographicSensitivity, the newer name of the same Exif tag.
    ASSERT_EQ(Read(file("in.jpg")).imageSpec.get_int_attribute("Exif:PhotographicSensitivity"), 400);
    ASSERT_EQ(Read(file("in.jpg")).imageSpec.get_int_attribute("Exif:WhiteBalance"), 1);
    for (const char* out : {"out.jpg", "out.png"}) {
        Result r = Tintpick({"render", file("in.jpg"), file(out)});
        ASSERT_EQ(r.code, 0) << r.err;
        Image got = Read(file(out));
        EXPECT_EQ(got.imageSpec.get_int_attribute("Exif:PhotographicSensitivity"), 400) << out;
        EXPECT_EQ(got.imageSpec.get_int_attribute("Exif:WhiteBalance"), 1) << out;
    }
}

// A JPEG's chroma subsampling as its frame header gives the three
// components' sampling factors: "2x2,1x1,1x1".
std::string
JpegFactors(const std::string& jpeg)
{
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        uint8_t marker = uint8_t(jpeg[at + 1]);
        size_t size    = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            std::string factors;
            int components = uint8_t(jpeg[at + 9]);
            for (int c = 0; c < components; ++c) {
                uint8_t f = uint8_t(jpeg[at + 11 + 3 * c]);
                factors += (c ? "," : "") + std::to_string(f >> 4) + "x" + std::to_string(f & 15);
            }
            return factors;
        }
        at += 2 + size;
    }
    return "no frame header";
}

// A JPEG copy keeps the input's chroma subsampling; --subsampling changes
// it, said in a warning; other inputs are written at 4:2:0, as documented.
TEST_F(FileLayout, JpegSubsamplingIsTheInputsOrTheOneAsked)
{
    struct Case {
        const char* input;  // jpeg:subsampling of the JPEG input; null: a PNG
        const char* asked;  // --subsampling; null: none
        const char* factors;
        bool warned;
    } cases[] = {
        {"4:4:4", nullptr, "1x1,1x1,1x1", false}, {"4:2:2", nullptr, "2x1,1x1,1x1", false},
        {"4:2:0", nullptr, "2x2,1x1,1x1", false}, {"4:4:4", "4:2:0", "2x2,1x1,1x1", true},
        {"4:2:0", "4:4:4", "1x1,1x1,1x1", true},  {nullptr, nullptr, "2x2,1x1,1x1", false},
        {nullptr, "4:4:4", "1x1,1x1,1x1", false},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.input ? c.input : "png") + " asked "
                            + (c.asked ? c.asked : "none");
        OIIO::ImageSpec imageSpec(16, 16, 3, OIIO::TypeDesc::UINT8);
        std::string in = file(c.input ? "in.jpg" : "in.png");
        if (c.input)
            imageSpec.attribute("jpeg:subsampling", c.input);
        Write(in, imageSpec, ExactRamp(16 * 16, 3));
        std::vector<std::string> args = {"render", in, file("out.jpg"), "--blend", "1"};
        if (c.asked)
            args.insert(args.end(), {"--subsampling", c.asked});
        Result r = Tintpick(args);
        ASSERT_EQ(r.code, 0) << label << "\n" << r.err;
        EXPECT_EQ(JpegFactors(ReadFile(file("out.jpg"))), c.factors) << label;
        bool warned = r.err.find("chroma subsampling, the input's is") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << label << "\n" << r.err;
    }
    Result bad = Tintpick({"render", file("in.png"), file("out.jpg"), "--subsampling", "4:2:1"});
    EXPECT_EQ(bad.code, 2) << bad.err;
}

// An Exif block as a camera writes one: IFD0 with Make and the Exif IFD
// pointer, the Exif IFD with values in and out of line. `at` records where
// the fields that the malformed cases damage sit.
struct ExifFixture {
    // Starts at the byte order mark, without the "Exif\0\0" that JPEG puts in front;
    // WriteJpegWithExif adds that.
    std::string block;
    // Both offsets count from the start of `block`: this one comes out as 30 and exposureOffset as
    // 54, the same in either byte order.
    size_t exifPointer = 0;  // the Exif IFD pointer's value in IFD0
    size_t exposureOffset = 0;  // ExposureTime's value offset
};

// The offsets in the entries (38, 44, 110, 118, 126) are worked out by hand from the start of the
// block. Adding an entry or a value moves what follows it, so the later offsets have to be changed
// along with it. The finished block is 160 bytes long.
ExifFixture
MakeExifBlock(bool bigEndian)
{
    ExifFixture f;
    std::string& b = f.block;
    auto put16 = [&](uint32_t v) {
        char lo = char(v & 0xFF), hi = char(v >> 8 & 0xFF);
        b += bigEndian ? std::string {hi, lo} : std::string {lo, hi};
    };
    auto put32 = [&](uint32_t v) {
        // The halves follow the byte order too: big-endian writes the upper 16 bits first,
        // little-endian the lower ones. put16 then orders the bytes within each half.
        bigEndian ? (put16(v >> 16), put16(v & 0xFFFF)) : (put16(v & 0xFFFF), put16(v >> 16));
    };
    b = bigEndian ? "MM" : "II";
    // The TIFF header that an Exif block begins with: the byte order mark, the number 42, and the
    // offset of the first directory.
    put16(42);
    put32(8);
    // IFD0 at 8: two entries; Make's 5 bytes at 38, the Exif IFD at 44.
    put16(2);
    // An entry is tag, type, count, then a value or its offset in 4 bytes. "Test" with its null
    // has 5 bytes, too many for the entry, so the entry holds the offset 38.
    put16(0x010F), put16(2), put32(5), put32(38);
    // Taken just before the entry is written: its value field begins 8 bytes into it, at 22 + 8 =
    // 30.
    f.exifPointer = b.size() + 8;
    put16(0x8769), put16(4), put32(1), put32(44);
    // The offset of a next directory; 0 says that there is none.
    put32(0);
    b += std::string("Test", 5);
    // Make's value ends at 43. The filler byte puts the Exif directory at the even offset 44,
    // where TIFF's rules want it.
    b += '\0';
    // The Exif IFD at 44: five entries (44 + 2 + 60 + 4 = 110), then values.
    std::string comment("ASCII\0\0\0a note", 14);
    std::string date = std::string("2026:12:24 10:00:00") + '\0';
    put16(5);
    f.exposureOffset = b.size() + 8;
    // A rational is two 32-bit numbers, 8 bytes, so it cannot stand in the entry. The two
    // rationals lie at 110 and 118, after the 66 bytes of this directory.
    put16(0x829A), put16(5), put32(1), put32(110);  // ExposureTime 1/250
    put16(0x829D), put16(5), put32(1), put32(118);  // FNumber 28/10
    // A 16-bit value stands at the front of the 4-byte field in both byte orders, so 400 is put
    // first and a filler after it. put32(400) would leave it in the last two bytes of a big-endian
    // block.
    put16(0x8827), put16(3), put32(1), put16(400), put16(0);  // ISO speed
    // The date is 19 characters and a null, so 20 bytes from 126 on, and the comment follows at
    // 146.
    put16(0x9003), put16(2), put32(uint32_t(date.size())), put32(126);
    put16(0x9286), put16(7), put32(uint32_t(comment.size())), put32(126 + uint32_t(date.size()));
    put32(0);
    // The values go out in the order of the offsets given above: exposure at 110, f-number at 118,
    // date at 126, comment at 146.
    put32(1), put32(250), put32(28), put32(10);
    b += date + comment;
    return f;
}

// A JPEG segment: its marker, its length, then `payload`.
std::string
JpegSegment(int marker, const std::string& payload)
{
    // The length field counts its own two bytes but not the marker, so a payload of 14 bytes gives
    // 16. With 16 bits for the length, a payload may have at most 65533 bytes, and keeping to that
    // is up to the caller.
    size_t length = payload.size() + 2;
    return std::string {char(0xFF), char(marker), char(length >> 8), char(length & 0xFF)} + payload;
}

// A JPEG's segments up to its scan, as (marker, payload), and where the
// scan starts.
struct JpegParts {
    std::vector<std::pair<int, std::string>> segments;
    // Starts past the two bytes of the start marker, which has no length field.
    size_t scan = 2;
};

JpegParts
SplitJpeg(const std::string& jpeg)
{
    JpegParts parts;
    // A reference, so moving `at` forward moves parts.scan: when the loop ends at marker 0xDA, it
    // already holds the start of the scan.
    size_t& at = parts.scan;
    while (at + 4 <= jpeg.size() && uint8_t(jpeg[at + 1]) != 0xDA) {
        // `size` includes its own two bytes: for 16, the payload is the 14 bytes from at + 4, and
        // the next marker is at + 18. This relies on each segment before the scan having a length.
        size_t size = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
        parts.segments.emplace_back(uint8_t(jpeg[at + 1]), jpeg.substr(at + 4, size - 2));
        at += size + 2;
    }
    return parts;
}

// The quantisation tables of a JPEG, by their number, in the order the
// file stores them (zigzag).
std::map<int, std::vector<int>>
QuantisationTables(const std::string& jpeg)
{
    std::map<int, std::vector<int>> tables;
    for (const auto& [marker, payload] : SplitJpeg(jpeg).segments) {
        if (marker != 0xDB)
            continue;
        for (size_t at = 0; at + 65 <= payload.size(); at += 65) {
            EXPECT_EQ(uint8_t(payload[at]) >> 4, 0) << "16-bit table";
            std::vector<int>& t = tables[uint8_t(payload[at]) & 15];
            for (int k = 0; k < 64; ++k)
                t.push_back(uint8_t(payload[at + 1 + k]));
        }
    }
    return tables;
}

// JPEG is written at quality 98 with 4:2:0 chroma, as documented. Quality
// q scales the example tables of the JPEG standard (Annex K) by
// 200 - 2q percent, libjpeg's scale: 4 % at 98, each entry
// (base * 4 + 50) / 100 and at least 1 (luminance 16 -> 1, 40 -> 2,
// 121 -> 5; chrominance 99 -> 4). At 97 (6 %) already 40 -> 2 but 51 -> 3.
TEST_F(FileLayout, JpegIsWrittenAtQuality98With420Chroma)
{
    const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const int chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    // Where each stored entry lies in the 8 x 8 block, row by row.
    const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    auto atQuality98 = [&](const int* base) {
        std::vector<int> stored;
        for (int k = 0; k < 64; ++k)
            stored.push_back(std::max(1, (base[zigzag[k]] * 4 + 50) / 100));
        return stored;
    };
    OIIO::ImageSpec imageSpec(64, 48, 3, OIIO::TypeDesc::UINT8);
    std::vector<float> pixels(64 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = float(i * 37 % 251) / 250;
    Write(file("in.png"), imageSpec, pixels);
    Result r = Tintpick({"render", file("in.png"), file("out.jpg"), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string jpeg = ReadFile(file("out.jpg"));
    std::map<int, std::vector<int>> tables = QuantisationTables(jpeg);
    EXPECT_EQ(tables[0], atQuality98(luminance));
    EXPECT_EQ(tables[1], atQuality98(chrominance));
    // The frame header: luminance sampled 2 x 2, each chrominance 1 x 1.
    std::string frame;
    for (const auto& [marker, payload] : SplitJpeg(jpeg).segments)
        if (marker == 0xC0 || marker == 0xC2)
            frame = payload;
    ASSERT_EQ(frame.size(), 6u + 3 * 3) << "not a baseline or progressive three-channel JPEG";
    EXPECT_EQ(uint8_t(frame[7]), 0x22);
    EXPECT_EQ(uint8_t(frame[10]), 0x11);
    EXPECT_EQ(uint8_t(frame[13]), 0x11);
}

// The length is given because the literal ends in nulls, which the plain constructor would cut
// off.
const std::string kExifHeader("Exif\0\0", 6);

// An 8 x 8 JPEG with `segments` right after its start, and the writer's
// own segments less any Exif of its own.
// An 8 x 8 CMYK JPEG by libjpeg, every ink at 128 (OpenImageIO writes none).
void
WriteCmykJpeg(const std::string& path)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size    = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = info.image_height = 8;
    info.input_components = 4;
    info.in_color_space   = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(8 * 4, 128);
    while (info.next_scanline < 8) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buffer),
                                                std::streamsize(size));
    std::free(buffer);
}

void
WriteJpegWith(const std::string& path, const std::string& segments, int channels = 3)
{
    if (channels == 4) {
        WriteCmykJpeg(path);
    } else {
        OIIO::ImageSpec imageSpec(8, 8, channels, OIIO::TypeDesc::UINT8);
        Write(path, imageSpec, std::vector<float>(8 * 8 * size_t(channels), 0.5f));
    }
    std::string jpeg = ReadFile(path);
    JpegParts parts  = SplitJpeg(jpeg);
    std::string out  = jpeg.substr(0, 2) + segments;
    for (const auto& [marker, payload] : parts.segments)
        if (!(marker == 0xE1 && payload.compare(0, kExifHeader.size(), kExifHeader) == 0))
            out += JpegSegment(marker, payload);
    std::ofstream(path, std::ios::binary) << out + jpeg.substr(parts.scan);
}

// A JPEG whose Exif block is `block` (an APP1 right after the start).
void
WriteJpegWithExif(const std::string& path, const std::string& block)
{
    WriteJpegWith(path, JpegSegment(0xE1, kExifHeader + block));
}

// The Exif directory of a TIFF through libtiff, or why it has none.
struct TiffExif {
    // The number of pictures in the main chain. The Exif directory hangs from a tag and is not
    // part of the chain, so a file with one picture gives 1 with or without Exif.
    int directories = 0;
    bool present    = false;
    double exposure = 0, fnumber = 0;
    int iso = 0;
    std::string date, comment;
};

TiffExif
ReadTiffExif(const std::string& path)
{
    TiffExif x;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t) << path;
    if (!t)
        return x;
    x.directories = TIFFNumberOfDirectories(t);
    toff_t offset = 0;
    // The tests run from left to right: a missing tag or a zero offset stops before the directory
    // is read. Reading it makes the Exif directory the current one, and the TIFFGetField calls
    // below depend on that.
    if (TIFFGetField(t, TIFFTAG_EXIFIFD, &offset) && offset && TIFFReadEXIFDirectory(t, offset)) {
        x.present = true;
        // A rational as libtiff keeps it for the tag: a float or a double.
        auto real = [&](uint32_t tag) {
            // libtiff says how many bytes it will write for the tag. Handing it a float where it
            // writes a double would overrun the variable, so the size picks the one to pass; a
            // missing tag gives 0.
            const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
            double d           = 0;
            float fl           = 0;
            if (f && TIFFFieldSetGetSize(f) == 8 && TIFFGetField(t, tag, &d))
                return d;
            if (f && TIFFFieldSetGetSize(f) == 4 && TIFFGetField(t, tag, &fl))
                return double(fl);
            return 0.0;
        };
        x.exposure = real(EXIFTAG_EXPOSURETIME);
        x.fnumber  = real(EXIFTAG_FNUMBER);
        uint16_t count = 0;
        uint16_t* iso  = nullptr;
        // This tag comes as a count and a pointer to libtiff's own array, so the value is copied
        // out before the file is closed.
        if (TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &count, &iso) && count == 1)
            x.iso = iso[0];
        const char* date = nullptr;
        if (TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &date) && date)
            x.date = date;
        const char* comment = nullptr;
        // Taken by its count: the comment holds nulls after its character code and need not end in
        // one.
        if (TIFFGetField(t, EXIFTAG_USERCOMMENT, &count, &comment) && comment)
            x.comment.assign(comment, count);
    }
    TIFFClose(t);
    return x;
}

// The Exif block goes into TIFF's Exif directory (from either byte order),
// and from there on to JPEG, PNG and TIFF again.
TEST_F(FileLayout, ExifPassesThroughTiff)
{
    const std::string comment("ASCII\0\0\0a note", 14);
    for (bool bigEndian : {true, false}) {
        WriteJpegWithExif(file("in.jpg"), MakeExifBlock(bigEndian).block);
        Result r = Tintpick({"render", file("in.jpg"), file("out.tif")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("1 Exif entries are left out"), std::string::npos) << r.err;  // Make
        TiffExif x = ReadTiffExif(file("out.tif"));
        EXPECT_EQ(x.directories, 1);
        ASSERT_TRUE(x.present);
        EXPECT_NEAR(x.exposure, 1.0 / 250, 1e-8);
        EXPECT_NEAR(x.fnumber, 2.8, 1e-6);
        EXPECT_EQ(x.iso, 400);
        EXPECT_EQ(x.date, "2026:12:24 10:00:00");
        EXPECT_EQ(x.comment, comment);
    }
    for (const char* out : {"out.jpg", "out.png", "again.tif"}) {
        Result r = Tintpick({"render", file("out.tif"), file(out)});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("Exif"), std::string::npos) << r.err;
        if (std::string(out) == "again.tif") {
            TiffExif x = ReadTiffExif(file(out));
            EXPECT_EQ(x.directories, 1);
            EXPECT_NEAR(x.exposure, 1.0 / 250, 1e-8);
            EXPECT_EQ(x.comment, comment);
            continue;
        }
        Image got = Read(file(out));
        EXPECT_NEAR(got.imageSpec.get_float_attribute("ExposureTime"), 1.0f / 250, 1e-7) << out;
        EXPECT_NEAR(got.imageSpec.get_float_attribute("FNumber"), 2.8f, 1e-6) << out;
        EXPECT_EQ(got.imageSpec.get_int_attribute("Exif:PhotographicSensitivity"), 400) << out;
        EXPECT_EQ(got.imageSpec.get_string_attribute("Exif:DateTimeOriginal"), "2026:12:24 10:00:00") << out;
    }
    // The rationals come back as the camera's terms, not a float's noise.
    std::string png = ReadFile(file("out.png"));
    EXPECT_NE(png.find(std::string("\1\0\0\0\xFA\0\0\0", 8)), std::string::npos) << "1/250";
    EXPECT_NE(png.find(std::string("\x0E\0\0\0\5\0\0\0", 8)), std::string::npos) << "14/5";
    // From PNG's eXIf too.
    Result r = Tintpick({"render", file("out.png"), file("png.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    TiffExif x = ReadTiffExif(file("png.tif"));
    EXPECT_NEAR(x.fnumber, 2.8, 1e-6);
    EXPECT_EQ(x.date, "2026:12:24 10:00:00");
    EXPECT_EQ(x.comment, comment);
}

struct MalformedExif {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*damage)(ExifFixture&);
};

void
PrintTo(const MalformedExif& c, std::ostream* os)
{
    *os << c.name;
}

// The single-byte changes count on big-endian order, where the last byte of a value is the lowest.
// At +2, 0x7F turns the offset 110 into 32622 and 44 into 32556, far past the 160 bytes. At +3, 8
// sends the Exif pointer back to the first directory. Cutting to 60 bytes ends inside the Exif
// directory's second entry, cutting to 6 inside the header.
const MalformedExif kMalformedExif[] = {
    {"Truncated", [](ExifFixture& f) { f.block.resize(60); }},
    {"HeaderOnly", [](ExifFixture& f) { f.block.resize(6); }},
    {"ValuePastTheEnd", [](ExifFixture& f) { f.block[f.exposureOffset + 2] = '\x7F'; }},
    {"DirectoryPastTheEnd", [](ExifFixture& f) { f.block[f.exifPointer + 2] = '\x7F'; }},
    {"ExifPointsAtItsParent", [](ExifFixture& f) { f.block[f.exifPointer + 3] = 8; }},
};

class MalformedExifBlocks : public FileLayout, public testing::WithParamInterface<MalformedExif> {};

// A damaged block is left out whole, with a note; the picture is written.
TEST_P(MalformedExifBlocks, WriteTheTiffWithoutExif)
{
    // Has to be the big-endian block, since the byte positions in kMalformedExif are chosen for
    // it.
    ExifFixture f = MakeExifBlock(true);
    GetParam().damage(f);
    WriteJpegWithExif(file("in.jpg"), f.block);
    Result r = Tintpick({"render", file("in.jpg"), file("out.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the Exif block is malformed"), std::string::npos) << r.err;
    TiffExif x = ReadTiffExif(file("out.tif"));
    // One directory and no Exif pointer: the tool must not leave behind an empty or half-written
    // Exif directory.
    EXPECT_EQ(x.directories, 1);
    EXPECT_FALSE(x.present);
    EXPECT_EQ(Read(file("out.tif")).imageSpec.width, 8);
}

INSTANTIATE_TEST_SUITE_P(FileLayout, MalformedExifBlocks, testing::ValuesIn(kMalformedExif),
                         [](const auto& info) { return std::string(info.param.name); });



// DPX to DPX keeps the header's fields, not only the pixels.
TEST_F(FileLayout, DpxHeaderPassesThrough)
{
    OIIO::ImageSpec imageSpec(6, 2, 3, OIIO::TypeDesc::UINT16);
    imageSpec.attribute("oiio:BitsPerSample", 10);
    imageSpec.attribute("Copyright", "Studio");
    imageSpec.attribute("dpx:Transfer", "Printing density");
    imageSpec.attribute("dpx:InputDevice", "scanner 3");
    Write(file("in.dpx"), imageSpec, ExactRamp(12, 1));
    Image in = Read(file("in.dpx"));
    // Makes sure that the input itself carries the field, so that the comparison below does not
    // pass with both sides empty.
    ASSERT_EQ(in.imageSpec.get_string_attribute("dpx:Transfer"), "Printing density");
    Result r = Tintpick({"render", file("in.dpx"), file("out.dpx")});
    ASSERT_EQ(r.code, 0) << r.err;
    Image out = Read(file("out.dpx"));
    EXPECT_EQ(out.imageSpec.get_int_attribute("oiio:BitsPerSample"), 10);
    // Compared with the input as read back, so the test holds the tool to what the file says and
    // not to the writer's treatment of the strings.
    for (const char* name : {"Copyright", "dpx:Transfer", "dpx:InputDevice"})
        EXPECT_EQ(out.imageSpec.get_string_attribute(name), in.imageSpec.get_string_attribute(name)) << name;
}



// ---- XMP and the Photoshop resources (IPTC), read and written here
// without the tool's own code.

const std::string kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
// 13 characters and the null that belongs to the signature; the length is given so that the null
// is kept.
const std::string kPhotoshopHeader("Photoshop 3.0\0", 14);

// A JPEG carrying `xmp` in an APP1 and `irb` over as many APP13s as it takes.
void
WriteJpegWithXmp(const std::string& path, const std::string& xmp, const std::string& irb)
{
    // An empty `xmp` still gives a segment with the bare header, which ReadCarried reads back as
    // no XMP.
    std::string segments = JpegSegment(0xE1, kXmpHeader + xmp);
    // 60000 bytes and the 14 of the header stay below the 65533 that a segment can hold. Resources
    // of 70012 bytes make two segments, of 60000 and 10012, each with its own header.
    for (size_t at = 0; at < irb.size(); at += 60000)
        segments += JpegSegment(0xED, kPhotoshopHeader + irb.substr(at, 60000));
    WriteJpegWith(path, segments);
}

uint32_t
Crc32(const std::string& bytes)
{
    // The CRC that PNG prescribes: it starts with all bits set, takes the low bit first and is
    // inverted at the end. It is worked out here so that the chunk does not depend on the library
    // under test.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // One step for each bit. 0 - (crc & 1) is all ones when the low bit is set and zero when
        // it is not, so the polynomial is applied only for a set bit.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string
Be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG carrying `xmp` in the iTXt chunk XMP readers look in.
void
WritePngWithXmp(const std::string& path, const std::string& xmp)
{
    OIIO::ImageSpec imageSpec(8, 8, 3, OIIO::TypeDesc::UINT8);
    Write(path, imageSpec, std::vector<float>(8 * 8 * 3, 0.5f));
    std::string png  = ReadFile(path);
    std::string body = "iTXt" + std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp;
    std::string chunk = Be32(uint32_t(body.size() - 4)) + body + Be32(Crc32(body));
    size_t afterHeader = 8 + 4 + 4 + 13 + 4;  // the signature, then IHDR
    std::ofstream(path, std::ios::binary)
        << png.substr(0, afterHeader) + chunk + png.substr(afterHeader);
}

// The XMP of a PNG's iTXt chunk, or "" without one.
std::string
PngXmp(const std::string& png)
{
    const std::string key("XML:com.adobe.xmp\0", 18);
    // Starts after the 8-byte signature. 12 bytes is the smallest chunk there is (length, type and
    // CRC without data), so the loop ends when no further chunk can fit.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t size    = ReadBe32(png, at);
        std::string data = png.substr(at + 8, size);
        if (png.compare(at + 4, 4, "iTXt") == 0 && data.compare(0, key.size(), key) == 0) {
            // Not compressed, then empty language and translated keyword.
            EXPECT_EQ(data.substr(key.size(), 4), std::string("\0\0\0\0", 4));
            return data.substr(key.size() + 4);
        }
        // Length, type and CRC take 12 bytes around the data.
        at += 12 + size;
    }
    return "";
}

void
WriteTiffWithXmp(const std::string& path, const std::string& xmp, const std::string& irb,
                 uint16_t photometric = PHOTOMETRIC_RGB, const std::string& iptcNaa = "")
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (!xmp.empty())
        TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
    if (!irb.empty())
        TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(irb.size()), irb.data());
    // The IPTC-NAA record (this libtiff stores it as UNDEFINED bytes;
    // exiftool's LONGs are tried in tests/realfiles).
    if (!iptcNaa.empty())
        TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(iptcNaa.size()), iptcNaa.data());
    std::vector<uint8_t> row(8 * 3, 128);
    for (uint32_t y = 0; y < 8; ++y)
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    TIFFClose(t);
}

struct Carried {
    // Without the headers of the container, so that what came from a JPEG compares directly with
    // what came from a PNG or TIFF.
    std::string xmp, irb;
};

// What a file carries, by its extension.
Carried
ReadCarried(const std::string& path)
{
    Carried c;
    std::string ext = fs::path(path).extension().string();
    if (ext == ".jpg") {
        for (const auto& [marker, payload] : SplitJpeg(ReadFile(path)).segments) {
            if (marker == 0xE1 && payload.compare(0, kXmpHeader.size(), kXmpHeader) == 0)
                c.xmp = payload.substr(kXmpHeader.size());
            if (marker == 0xED && payload.compare(0, kPhotoshopHeader.size(), kPhotoshopHeader) == 0)
                c.irb += payload.substr(kPhotoshopHeader.size());
        }
    } else if (ext == ".png") {
        c.xmp = PngXmp(ReadFile(path));
    } else if (ext == ".tif") {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        EXPECT_TRUE(t) << path;
        if (!t)
            return c;
        uint32_t size = 0;
        void* data    = nullptr;
        if (TIFFGetField(t, TIFFTAG_XMLPACKET, &size, &data))
            c.xmp.assign(static_cast<const char*>(data), size);
        if (TIFFGetField(t, TIFFTAG_PHOTOSHOP, &size, &data))
            c.irb.assign(static_cast<const char*>(data), size);
        TIFFClose(t);
    }
    return c;
}

// An XMP packet and an IPTC record in Photoshop resources, of about `size` bytes each.
Carried
MakeCarried(size_t size)
{
    Carried c;
    c.xmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:rights=\"\xC2\xA9 Studio\"/>"
            "</rdf:RDF></x:xmpmeta>";
    // The filler stands between the packet's content and its end mark. The comparison comes first
    // because the sizes are unsigned: a content longer than `size` would make the difference wrap
    // to a huge number.
    c.xmp += std::string(size > c.xmp.size() ? size - c.xmp.size() : 0, ' ') + "<?xpacket end=\"w\"?>";
    // 8BIM 0x0404 (IPTC-NAA), no name, the record padded to even length.
    std::string iptc = std::string("\x1C\x02\x74", 3) + char(0) + char(6) + "Studio";
    // Filled up with nulls to `size`; the byte 6 before "Studio" is the length of that text, so
    // the nulls lie outside it.
    iptc += std::string(size > iptc.size() ? size - iptc.size() : 0, '\0');
    if (iptc.size() % 2)
        iptc += '\0';
    // Signature, number, empty name and size take 12 bytes in front of the record, so
    // MakeCarried(70000) gives 70012 bytes of resources.
    c.irb = "8BIM" + std::string("\x04\x04\0\0", 4) + Be32(uint32_t(iptc.size())) + iptc;
    return c;
}

// The XMP packet goes between JPEG, PNG and TIFF (and through OpenEXR as a
// string attribute), the Photoshop resources between JPEG and TIFF, byte
// for byte; those larger than one JPEG segment are split there and joined
// again.
TEST_F(FileLayout, XmpAndIptcPassThrough)
{
    for (size_t size : {size_t(200), size_t(70000)}) {
        Carried in = MakeCarried(size);
        WriteJpegWithXmp(file("in.jpg"), size < 60000 ? in.xmp : "", in.irb);
        WritePngWithXmp(file("in.png"), in.xmp);
        WriteTiffWithXmp(file("in.tif"), in.xmp, in.irb);
        for (const char* from : {"in.jpg", "in.png", "in.tif"}) {
            bool hasXmp = !ReadCarried(file(from)).xmp.empty();
            bool hasIrb = std::string(from) != "in.png";
            ASSERT_EQ(hasXmp, size < 60000 || std::string(from) != "in.jpg") << from;
            for (const char* to : {"out.jpg", "out.png", "out.tif"}) {
                std::string what = std::string(from) + " to " + to + ", " + std::to_string(size);
                Result r         = Tintpick({"render", file(from), file(to)});
                ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
                Carried out     = ReadCarried(file(to));
                bool jpegTooBig = std::string(to) == "out.jpg" && size > 60000;
                std::string xmp = hasXmp && !jpegTooBig ? in.xmp : "";
                EXPECT_TRUE(out.xmp == xmp)
                    << what << ": " << out.xmp.size() << " bytes of XMP, not " << xmp.size();
                EXPECT_EQ(r.err.find("the XMP packet") != std::string::npos, hasXmp && jpegTooBig)
                    << what << "\n" << r.err;
                if (std::string(to) != "out.png") {
                    EXPECT_TRUE(out.irb == (hasIrb ? in.irb : ""))
                        << what << ": " << out.irb.size() << " bytes of resources";
                } else {
                    EXPECT_EQ(r.err.find("Photoshop resources (IPTC and the like) are left out")
                                  != std::string::npos,
                              hasIrb)
                        << what << "\n" << r.err;
                }
            }
        }
    }
    // Through OpenEXR and back.
    Carried in = MakeCarried(200);
    WriteTiffWithXmp(file("in.tif"), in.xmp, in.irb);
    ASSERT_EQ(Tintpick({"render", file("in.tif"), file("mid.exr")}).code, 0);
    ASSERT_EQ(Tintpick({"render", file("mid.exr"), file("out.png")}).code, 0);
    EXPECT_EQ(ReadCarried(file("out.png")).xmp, in.xmp);
}



// A multi-picture JPEG (MPO: a stereo pair, a camera's preview) renders
// its first picture and says how many it holds; the copy carries no index
// that would point at pictures it does not hold.
TEST_F(FileLayout, AMultiPictureJpegSaysItsOtherPicturesAreLeftOut)
{
    // The MP index: a little-endian IFD of MPFVersion and NumberOfImages.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char(v >> (8 * i) & 0xFF);
        return s;
    };
    auto mpf = [&](uint32_t pictures) {
        return std::string("MPF\0II*\0", 8) + le(8, 4) + le(2, 2) + le(0xB000, 2) + le(7, 2)
               + le(4, 4) + "0100" + le(0xB001, 2) + le(4, 2) + le(1, 4) + le(pictures, 4)
               + le(0, 4);
    };
    for (uint32_t pictures : {2u, 3u}) {
        WriteJpegWith(file("first.jpg"), JpegSegment(0xE2, mpf(pictures)));
        std::string first = ReadFile(file("first.jpg")), mpo = first;
        for (uint32_t i = 1; i < pictures; ++i)
            mpo += first;
        std::ofstream(file("in.mpo"), std::ios::binary) << mpo;
        for (const char* to : {"out.jpg", "out.png"}) {
            std::string what = std::to_string(pictures) + " pictures to " + to;
            Result r = Tintpick({"render", file("in.mpo"), file(to), "--blend", "1"});
            ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
            EXPECT_NE(r.err.find("it holds " + std::to_string(pictures)
                                 + " pictures (a multi-picture file): only the first is rendered"),
                      std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(ReadFile(file(to)).find("MPF"), std::string::npos) << what;
        }
    }
    // A JPEG without the index says nothing of it.
    WriteJpegWith(file("plain.jpg"), "");
    Result r = Tintpick({"render", file("plain.jpg"), file("out.jpg"), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("multi-picture"), std::string::npos) << r.err;
}

// A TIFF's IPTC in its IPTC-NAA tag reaches a JPEG's APP13 (as Photoshop's
// resources) and a TIFF; a Lab TIFF (which OpenImageIO reads) keeps its XMP
// packet and its IPTC, from either tag, as every TIFF does; a PNG says the
// IPTC is left out.
TEST_F(FileLayout, TheIptcOfEveryTiffIsKeptOrNamed)
{
    Carried in       = MakeCarried(200);
    std::string iptc = in.irb.substr(12);  // the record the resource holds
    struct Case {
        const char* name;
        uint16_t photometric;
        bool naa;  // IPTC-NAA, else Photoshop's resources
    } cases[] = {{"rgb-naa.tif", PHOTOMETRIC_RGB, true},
                 {"lab-irb.tif", PHOTOMETRIC_CIELAB, false},
                 {"lab-naa.tif", PHOTOMETRIC_CIELAB, true}};
    for (const Case& c : cases) {
        WriteTiffWithXmp(file(c.name), in.xmp, c.naa ? "" : in.irb, c.photometric,
                         c.naa ? iptc : "");
        for (const char* to : {"out.jpg", "out.tif", "out.png"}) {
            std::string what = std::string(c.name) + " to " + to;
            fs::remove(file(to));
            Result r = Tintpick({"render", file(c.name), file(to), "--blend", "1"});
            ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
            Carried out = ReadCarried(file(to));
            EXPECT_TRUE(out.xmp == in.xmp) << what << ": " << out.xmp.size() << " bytes of XMP";
            if (std::string(to) == "out.jpg") {
                EXPECT_TRUE(out.irb == in.irb) << what << ": " << out.irb.size() << " bytes";
            } else if (std::string(to) == "out.tif") {
                // The IPTC-NAA tag of a TIFF we read goes through as it was.
                TIFF* t = TIFFOpen(file(to).c_str(), "r");
                ASSERT_TRUE(t) << what;
                uint32_t count = 0;
                void* data     = nullptr;
                bool naa   = TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &count, &data) && count;
                bool viaNaa = c.naa && c.photometric == PHOTOMETRIC_RGB;
                TIFFClose(t);
                EXPECT_EQ(naa, viaNaa) << what;
                EXPECT_TRUE(out.irb == (viaNaa ? "" : in.irb)) << what << ": " << out.irb.size();
            } else {
                EXPECT_NE(r.err.find("IPTC"), std::string::npos) << what << "\n" << r.err;
                EXPECT_NE(r.err.find("left out: png files written here do not hold"),
                          std::string::npos) << what << "\n" << r.err;
            }
        }
    }
}

// A CMYK JPEG is read by the JPEG codec: to JPEG and TIFF it keeps its
// XMP, its Photoshop resources (IPTC) and its Exif block as they were, and
// every output says the inks are not kept and leaves out the CMYK profile.
TEST_F(FileLayout, CmykJpegKeepsWhatTheOutputHolds)
{
    Carried in        = MakeCarried(200);
    std::string exif  = MakeExifBlock(false).block;
    std::string icc(128, '\0');
    icc.replace(16, 4, "CMYK");
    WriteJpegWith(file("in.jpg"),
                  JpegSegment(0xE1, kExifHeader + exif) + JpegSegment(0xE1, kXmpHeader + in.xmp)
                      + JpegSegment(0xED, kPhotoshopHeader + in.irb)
                      + JpegSegment(0xE2, std::string("ICC_PROFILE\0\1\1", 14) + icc),
                  4);
    for (const char* to : {"out.jpg", "out.tif", "out.png"}) {
        Result r = Tintpick({"render", file("in.jpg"), file(to), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << to << "\n" << r.err;
        EXPECT_NE(r.err.find("written as RGB: the input's CMYK inks are not kept"),
                  std::string::npos) << to << "\n" << r.err;
        EXPECT_NE(r.err.find("the ICC profile is left out: it describes CMYK"), std::string::npos)
            << to << "\n" << r.err;
        Image got = Read(file(to));
        EXPECT_EQ(got.imageSpec.nchannels, 3) << to;
        // 0.5 of each ink is a mid grey near a quarter of white.
        EXPECT_NEAR(got.at(4, 4, 0), 0.25f, 0.03f) << to;
        Carried out = ReadCarried(file(to));
        EXPECT_TRUE(out.xmp == in.xmp) << to;
        if (std::string(to) != "out.png")
            EXPECT_TRUE(out.irb == in.irb) << to;
        if (std::string(to) == "out.tif") {
            EXPECT_EQ(ReadTiffExif(file(to)).iso, 400);  // its Exif directory
        } else {
            EXPECT_EQ(got.imageSpec.get_int_attribute("Exif:PhotographicSensitivity"), 400) << to;
            EXPECT_EQ(got.imageSpec.get_string_attribute("Make"), "Test") << to;
        }
    }
}

// A file's orientation is kept where the output holds it (a JPEG's Exif
// block, carried to PNG's eXIf and JPEG; TIFF's tag) and said where it is
// lost; points count stored pixels, as --json says, with the orientation.
TEST_F(FileLayout, OrientationIsKeptOrSaidAndPointsCountStoredPixels)
{
    // An Exif block whose first directory holds Orientation 6 alone.
    std::string exif = std::string("II*\0\x08\0\0\0\x01\0", 10)
                       + std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12)
                       + std::string(4, '\0');
    WriteJpegWithExif(file("in.jpg"), exif);
    {
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(6));
        std::vector<uint8_t> row(8 * 3, 120);
        for (uint32_t y = 0; y < 4; ++y)
            TIFFWriteScanline(t, row.data(), y, 0);
        TIFFClose(t);
    }
    struct Case {
        const char* in;
        const char* out;
        bool lost;
    } cases[] = {
        {"in.jpg", "out.png", false}, {"in.jpg", "out.jpg", false}, {"in.tif", "out.tif", false},
        {"in.tif", "out.png", true},  {"in.tif", "out.exr", true},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.in) + " to " + c.out;
        Result r = Tintpick({"render", file(c.in), file(c.out), "--point", "1,1", "--json"});
        ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find("orientation (6: turned a quarter clockwise to show) is left out")
                      != std::string::npos,
                  c.lost) << what << "\n" << r.err;
        EXPECT_NE(r.out.find("\"orientation\": 6"), std::string::npos) << what << r.out;
        EXPECT_NE(r.out.find("\"coordinates\": \"stored\""), std::string::npos) << what << r.out;
        if (!c.lost && std::string(c.out) != "out.exr")
            EXPECT_EQ(Read(file(c.out)).imageSpec.get_int_attribute("Orientation"), 6) << what;
    }
}

// --coordinates displayed: --point counts the picture as a viewer shows
// it. A stored picture of four coloured quarters with each orientation:
// the disc near the displayed top-left and top-right corners samples the
// quarter shown there (from where each orientation shows the stored row 0
// and column 0), and the output keeps the stored pixels.
TEST_F(FileLayout, PointsCanCountDisplayedPixels)
{
    const uint32_t w = 40, h = 20;
    const char* quarter[4] = {"#C80000", "#00C800", "#0000C8", "#646464"};  // TL, TR, BL, BR
    auto writeTiff = [&](uint16_t orientation) {
        TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
        const uint8_t colours[4][3] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {100, 100, 100}};
        std::vector<uint8_t> row(w * 3);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x)
                std::memcpy(&row[x * 3], colours[(y >= h / 2) * 2 + (x >= w / 2)], 3);
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
    };
    // The stored quarter each orientation shows at the displayed top-left
    // and top-right.
    const int topLeft[9]  = {0, 0, 1, 3, 2, 0, 2, 3, 1};
    const int topRight[9] = {0, 1, 0, 2, 3, 2, 0, 1, 3};
    for (uint16_t o = 1; o <= 8; ++o) {
        writeTiff(o);
        uint32_t shownWidth = o >= 5 ? h : w;
        struct Corner {
            std::string point;
            int quarter;
        } corners[] = {{"3,3", topLeft[o]}, {std::to_string(shownWidth - 4) + ",3", topRight[o]}};
        for (const Corner& c : corners) {
            std::string what = "orientation " + std::to_string(o) + ", point " + c.point;
            Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--point", c.point,
                                 "--radius", "2", "--blend", "0", "--coordinates", "displayed",
                                 "--json"});
            ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
            EXPECT_NE(r.out.find(std::string("\"hex\": \"") + quarter[c.quarter] + "\""),
                      std::string::npos) << what << "\n" << r.out;
            EXPECT_NE(r.out.find("\"coordinates\": \"displayed\""), std::string::npos) << what;
            Image got = Read(file("out.tif"));
            EXPECT_EQ(got.imageSpec.width, int(w)) << what;
            EXPECT_EQ(got.imageSpec.get_int_attribute("Orientation", 1), o) << what;
        }
    }
    // Stored, the default: the point is the stored picture's, as before.
    writeTiff(6);
    Result r = Tintpick({"render", file("in.tif"), file("out.tif"), "--point", "3,3", "--radius",
                         "2", "--blend", "0", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\"hex\": \"") + quarter[0] + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("--coordinates displayed counts them as a viewer shows it"),
              std::string::npos) << r.err;
}

// Segments some writers repeat: a second Exif segment is left out (joined,
// the block was one no reader can walk), and a profile written twice as
// chunk 1 of 1 is one profile, not one twice as long; a profile whose
// chunks do not add up is left out whole. Each said in a note.
TEST_F(FileLayout, JpegRepeatedExifAndIccSegments)
{
    std::string exif = MakeExifBlock(false).block;
    std::string icc(128, 'p');
    icc.replace(16, 4, "RGB ");
    auto chunk = [&](int n, int of) {
        return JpegSegment(0xE2, std::string("ICC_PROFILE\0", 12) + char(n) + char(of) + icc);
    };
    struct Case {
        const char* name;
        std::string segments;
        size_t profile;  // bytes of the profile read; 0: none
        const char* note;
    } cases[] = {
        {"two Exif", JpegSegment(0xE1, kExifHeader + exif) + JpegSegment(0xE1, kExifHeader + exif),
         0, "it holds 2 Exif segments: the first is kept"},
        {"1 of 1 twice", chunk(1, 1) + chunk(1, 1), icc.size(), "segments are repeated"},
        {"1 and 2 of 2", chunk(1, 2) + chunk(2, 2), 2 * icc.size(), nullptr},
        {"2 of 2 alone", chunk(2, 2), 0, "its ICC profile is left out"},
        {"3 of 2", chunk(1, 2) + chunk(3, 2), 0, "its ICC profile is left out"},
    };
    for (const Case& c : cases) {
        WriteJpegWith(file("in.jpg"), c.segments);
        Result r = Tintpick({"render", file("in.jpg"), file("out.jpg"), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << c.name << "\n" << r.err;
        Image got = Read(file("out.jpg"));
        EXPECT_EQ(got.imageSpec.get_int_attribute("Exif:PhotographicSensitivity"),
                  std::string(c.name) == "two Exif" ? 400 : 0) << c.name;
        const OIIO::ParamValue* p = got.imageSpec.find_attribute("ICCProfile");
        EXPECT_EQ(p ? size_t(p->type().size()) : 0, c.profile) << c.name;
        if (c.note)
            EXPECT_NE(r.err.find(c.note), std::string::npos) << c.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err.find("ICC"), std::string::npos) << c.name << "\n" << r.err;
    }
}

// ---- PNG's own chunks and texts, written and read back by libpng itself.

// A PNG as libpng reads it: what the tests look at.
struct PngText {
    int compression;  // PNG_TEXT_COMPRESSION_NONE (tEXt), _zTXt, PNG_ITXT_COMPRESSION_NONE, _zTXt
    std::string key, language, translated, text;
    // Compares the chunk's kind along with its four strings, so the same text moved from tEXt to
    // iTXt counts as a difference.
    bool operator==(const PngText&) const = default;
};

void
PrintTo(const PngText& t, std::ostream* os)
{
    *os << "{" << t.compression << " " << t.key << " [" << t.language << "|" << t.translated
        << "] " << testing::PrintToString(t.text) << "}";
}

// An empty optional, or an intent of -1, means that the file has no such chunk; colour stays -1
// when the file could not be opened.
struct PngFile {
    int colour = -1, depth = 0;
    std::vector<PngText> texts;
    int intent = -1;  // sRGB
    std::optional<png_color_16> background;
    std::optional<png_color_8> bits;
    std::optional<png_time> time;
    // x, y and the unit, in this order; `physical` is laid out the same way.
    std::optional<std::array<int32_t, 3>> offset;
    std::optional<std::array<uint32_t, 3>> physical;
    bool gamma = false, chromaticities = false;
    double gammaValue = 0;
    // The x and y of the white point, the only part of cHRM that is kept.
    double white[2] = {0, 0};
    std::string iccName, icc;
    std::map<std::string, std::string> unknown;  // chunks libpng does not know, by type
};

struct PngSetup {
    // The tests fill these by designated initialisers, which have to follow the order of
    // declaration, so moving a member breaks them.
    uint32_t width = 4, height = 3;
    int colour = PNG_COLOR_TYPE_RGB, depth = 8;
    bool interlaced = false;
    // png_set_... calls before the header is written.
    std::function<void(png_structp, png_infop)> set;
};

void
OnPngError(png_structp png, png_const_charp message)
{
    // libpng does not allow its error function to return. The failure is recorded and control
    // jumps to the setjmp of the running read or write function, which frees its structures and
    // gives up.
    ADD_FAILURE() << "libpng: " << message;
    png_longjmp(png, 1);
}

void
OnPngWarning(png_structp, png_const_charp message)
{
    // Printed but not counted as a failure.
    std::cerr << "libpng warning: " << message << "\n";
}

// A PNG of `setup`'s layout, its samples a ramp, with what `setup.set` adds.
void
WritePngWithLibpng(const std::string& path, const PngSetup& setup)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    png_infop info  = png_create_info_struct(png);
    // Gives 0 on the first pass. After an error inside libpng, OnPngError jumps back here with
    // another value, and the structures and the file are released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, setup.width, setup.height, setup.depth, setup.colour,
                 setup.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Chunks libpng does not know are written whatever they say of copying.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    // The plain layouts leave `set` empty, and calling an empty std::function would throw.
    if (setup.set)
        setup.set(png, info);
    png_write_info(png, info);
    // Samples to a pixel. A palette stores one index for each pixel and so counts as 1, like grey.
    int channels = setup.colour == PNG_COLOR_TYPE_RGB         ? 3
                   : setup.colour == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                   : setup.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
    // Rounded up to whole bytes: 556 pixels of 1 bit need (556 + 7) / 8 = 70 bytes, the last of
    // them half used.
    size_t rowBytes = (size_t(setup.width) * channels * setup.depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(setup.height, std::vector<png_byte>(rowBytes));
    std::vector<png_bytep> pointers;
    for (uint32_t y = 0; y < setup.height; ++y) {
        // A palette picture only gets the bytes 0 and 1, because its palettes here have two
        // entries and a higher index would be invalid. The other layouts get a ramp that differs
        // along the row and from row to row.
        for (size_t i = 0; i < rowBytes; ++i)
            rows[y][i] = png_byte(setup.colour == PNG_COLOR_TYPE_PALETTE ? (i + y) % 2 : i * 37 + y * 11);
        // `rows` has its full size from the start, so these pointers stay good until the picture
        // is written.
        pointers.push_back(rows[y].data());
    }
    // Lets libpng split whole rows into the seven interlace passes itself; a plain PNG has a
    // single pass.
    png_set_interlace_handling(png);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

PngFile
ReadPngWithLibpng(const std::string& path)
{
    PngFile r;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_TRUE(f) << path;
    if (!f)
        return r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    png_infop info  = png_create_info_struct(png);
    png_infop end   = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, &end);
        std::fclose(f);
        return r;
    }
    png_init_io(png, f);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_read_info(png, info);
    r.colour = png_get_color_type(png, info);
    r.depth  = png_get_bit_depth(png, info);
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < png_get_image_height(png, info); ++y)
        png_read_row(png, row.data(), nullptr);
    png_read_end(png, end);
    for (png_infop i : {info, end}) {
        png_textp texts;
        int count = 0;
        png_get_text(png, i, &texts, &count);
        for (int k = 0; k < count; ++k) {
            const png_text& t = texts[k];
            r.texts.push_back({t.compression, t.key, t.lang ? t.lang : "",
                               t.lang_key ? t.lang_key : "", t.text ? t.text : ""});
        }
        png_unknown_chunkp unknown;
        int n = png_get_unknown_chunks(png, i, &unknown);
        for (int k = 0; k < n; ++k)
            r.unknown[reinterpret_cast<const char*>(unknown[k].name)].assign(
                reinterpret_cast<const char*>(unknown[k].data), unknown[k].size);
    }
    if (png_get_valid(png, info, PNG_INFO_sRGB))
        png_get_sRGB(png, info, &r.intent);
    png_color_16p background;
    if (png_get_bKGD(png, info, &background))
        r.background = *background;
    png_color_8p bits;
    if (png_get_sBIT(png, info, &bits))
        r.bits = *bits;
    png_timep time;
    if (png_get_tIME(png, info, &time))
        r.time = *time;
    png_int_32 x, y;
    png_uint_32 ux, uy;
    int unit;
    if (png_get_oFFs(png, info, &x, &y, &unit))
        r.offset = {x, y, unit};
    if (png_get_pHYs(png, info, &ux, &uy, &unit))
        r.physical = {ux, uy, uint32_t(unit)};
    // Whether the file holds the chunks, not what libpng makes of an sRGB chunk.
    std::string bytes = ReadFile(path);
    r.gamma           = bytes.find("gAMA") != std::string::npos;
    r.chromaticities  = bytes.find("cHRM") != std::string::npos;
    if (r.gamma)
        png_get_gAMA(png, info, &r.gammaValue);
    if (r.chromaticities)
        png_get_cHRM(png, info, &r.white[0], &r.white[1], nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    png_charp iccName;
    int method;
    png_bytep profile;
    png_uint_32 length;
    if (png_get_iCCP(png, info, &iccName, &method, &profile, &length)) {
        r.iccName = iccName;
        r.icc.assign(reinterpret_cast<const char*>(profile), length);
    }
    png_destroy_read_struct(&png, &info, &end);
    std::fclose(f);
    return r;
}


// A version-5 BMP's embedded ICC profile (which OpenImageIO's reader does
// not pass on) reaches TIFF and JPEG byte for byte, and PNG; a header whose
// profile runs past the file gives none, and the picture still reads.
TEST_F(FileLayout, ABmpV5ProfileIsKept)
{
    std::string icc(132, '\0');
    icc.replace(0, 4, Be32(132));
    icc.replace(8, 4, Be32(0x04200000));  // version 4.2
    icc.replace(12, 12, "mntrRGB XYZ ");
    icc.replace(36, 4, "acsp");
    icc.replace(68, 12, Be32(0xF6D6) + Be32(0x10000) + Be32(0xD32D));  // D50, as libpng asks
    auto le32 = [](uint32_t v) {
        return std::string {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
    };
    auto bmp = [&](uint32_t profileSize) {
        std::string pixels;
        for (int y = 0; y < 4; ++y)
            pixels += std::string(12, '\x60');  // 4 pixels of 3 bytes a row
        std::string info = le32(124) + le32(4) + le32(4) + std::string("\1\0\x18\0", 4)
                           + le32(0) + le32(uint32_t(pixels.size())) + std::string(16, '\0');
        info += std::string(56 - info.size(), '\0') + le32(0x4D424544);  // PROFILE_EMBEDDED
        info += std::string(112 - info.size(), '\0') + le32(uint32_t(124 + pixels.size()))
                + le32(profileSize) + le32(0);
        return "BM" + le32(uint32_t(14 + info.size() + pixels.size() + icc.size())) + le32(0)
               + le32(14 + 124) + info + pixels + icc;
    };
    for (uint32_t declared : {uint32_t(icc.size()), uint32_t(icc.size() + 100)}) {
        std::ofstream(file("in.bmp"), std::ios::binary) << bmp(declared);
        for (const char* to : {"out.png", "out.tif", "out.jpg"}) {
            std::string what = std::string(to) + ", declared " + std::to_string(declared);
            Result r = Tintpick({"render", file("in.bmp"), file(to), "--blend", "1"});
            ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
            Image got = Read(file(to));
            const OIIO::ParamValue* p = got.imageSpec.find_attribute("ICCProfile");
            bool whole = declared == icc.size();
            if (std::string(to) == "out.png") {
                // libpng's reader refuses a profile this bare ("too short"):
                // the chunk is looked for instead.
                EXPECT_EQ(ReadFile(file(to)).find("iCCP") != std::string::npos, whole) << what;
            } else {
                std::string kept =
                    p ? std::string(static_cast<const char*>(p->data()), p->type().size()) : "";
                EXPECT_TRUE(kept == (whole ? icc : "")) << what << ": " << kept.size();
            }
            EXPECT_NEAR(got.at(1, 1, 0), 0x60 / 255.0f, 0.02f) << what;
        }
    }
}

// Every PNG tintpick writes passes pngcheck, texts from other formats
// included: a JPEG comment ending in the NUL of a C string (as some
// editors write it) gave a tEXt that holds a NUL, which pngcheck rejects.
TEST_F(FileLayout, PngOutputsPassPngcheck)
{
    if (!fs::exists("/usr/bin/pngcheck"))
        GTEST_SKIP() << "pngcheck is not installed (scripts/setup.sh installs it)";
    struct Case {
        const char* name;
        std::string comment;  // a JPEG input's COM
        const char* read;     // the comment as the PNG's Comment text gives it
        bool noted;           // a note says NUL bytes became line breaks
    } cases[] = {
        {"ending NUL", std::string("Made by an editor\0", 18), "Made by an editor", false},
        {"inner NUL", std::string("one\0two", 7), "one\ntwo", true},
        {"plain", "plain", "plain", false},
    };
    for (const Case& c : cases) {
        WriteJpegWith(file("in.jpg"), JpegSegment(0xFE, c.comment));
        for (const char* blend : {"1", "0"}) {
            Result r = Tintpick({"render", file("in.jpg"), file("out.png"), "--blend", blend});
            ASSERT_EQ(r.code, 0) << c.name << "\n" << r.err;
            Result check = RunProcess("/usr/bin/pngcheck", {"-v", file("out.png")});
            EXPECT_EQ(check.code, 0) << c.name << "\n" << check.out << check.err;
            std::string comment;
            for (const PngText& t : ReadPngWithLibpng(file("out.png")).texts)
                if (t.key == "Comment")
                    comment = t.text;
            EXPECT_EQ(comment, c.read) << c.name;
            EXPECT_EQ(r.err.find("holds NUL bytes") != std::string::npos, c.noted)
                << c.name << "\n" << r.err;
        }
    }
}

// png_set_text for `texts`.
void
SetTexts(png_structp png, png_infop info, const std::vector<PngText>& texts)
{
    // png_text has non-const pointers, hence the casts. png_set_text makes copies of the strings,
    // so `texts` need not outlive the call.
    std::vector<png_text> t(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        t[i].compression = texts[i].compression;
        t[i].key         = const_cast<char*>(texts[i].key.c_str());
        t[i].text        = const_cast<char*>(texts[i].text.c_str());
        t[i].lang        = const_cast<char*>(texts[i].language.c_str());
        t[i].lang_key    = const_cast<char*>(texts[i].translated.c_str());
    }
    png_set_text(png, info, t.data(), int(t.size()));
}

// For files that may hold further texts: the place in the file does not matter, but each field of
// the text has to match.
bool
Holds(const PngFile& png, const PngText& text)
{
    return std::find(png.texts.begin(), png.texts.end(), text) != png.texts.end();
}

// PNG to PNG, each text chunk comes back as it was: its kind, keyword,
// text, language and translated keyword; Latin-1 in tEXt and zTXt, UTF-8
// in iTXt.
TEST_F(FileLayout, PngTextsKeepTheirKindAndLanguage)
{
    // The order matters as well, as the whole vectors are compared. In the third entry the literal
    // is split after \x9F because the "e" that follows would be read as one more hex digit.
    const std::vector<PngText> texts = {
        {PNG_TEXT_COMPRESSION_NONE, "Copyright", "", "", "\xA9 2013 Studio"},
        {PNG_TEXT_COMPRESSION_zTXt, "Comment", "", "", "caf\xE9 au lait"},
        {PNG_ITXT_COMPRESSION_NONE, "Title", "de", "Titel", "Stra\xC3\x9F" "e \xE2\x98\x83"},
        {PNG_ITXT_COMPRESSION_zTXt, "Description", "fr", "L\xC3\xA9gende", "\xC3\xA9t\xC3\xA9"},
        {PNG_TEXT_COMPRESSION_NONE, "Warning", "", "", "hot"},
    };
    WritePngWithLibpng(file("in.png"),
                       {.set = [&](png_structp png, png_infop info) { SetTexts(png, info, texts); }});
    // Settles that the input holds the five texts as listed before the tool is judged by them.
    ASSERT_EQ(ReadPngWithLibpng(file("in.png")).texts, texts);
    Result r = Tintpick({"render", file("in.png"), file("out.png"), "--point", "1,1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(ReadPngWithLibpng(file("out.png")).texts, texts);
}

// An iTXt whose text is not UTF-8 (Latin-1 written unconverted, as this
// tool once did) is read as Latin-1, said, and written as UTF-8.
TEST_F(FileLayout, PngITxtThatIsNotUtf8IsReadAsLatin1)
{
    // 0xA9 alone cannot occur in UTF-8, where it may only follow a leading byte. That is how the
    // text is recognised as something else.
    WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                           SetTexts(png, info, {{PNG_ITXT_COMPRESSION_NONE, "Copyright", "", "",
                                                 "\xA9 2013 Studio"}});
                       }});
    Result r = Tintpick({"render", file("in.png"), file("out.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the iTXt chunk 'Copyright' holds text that is not UTF-8; it is read as "
                         "Latin-1"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadPngWithLibpng(file("out.png")).texts,
              (std::vector<PngText> {
                  {PNG_ITXT_COMPRESSION_NONE, "Copyright", "", "", "\xC2\xA9 2013 Studio"}}));
}

// Between formats, text is converted, never copied as bytes: PNG's Latin-1
// becomes UTF-8 in JPEG's Exif and comment and in OpenEXR, and comes back
// to PNG as Latin-1 tEXt where Latin-1 holds it (zTXt above 1 KB), else as
// iTXt.
TEST_F(FileLayout, TextsConvertBetweenLatin1AndUtf8)
{
    const std::string copyright = "\xA9 2013 Studio", copyrightUtf8 = "\xC2\xA9 2013 Studio";
    const std::string artist = "\xC3\x85sa \xE2\x98\x83";  // a snowman: more than Latin-1 holds
    std::string description(1025, 'x');  // a byte more than 1 KB
    for (size_t i = 0; i < description.size(); i += 7)
        description[i] = ' ';
    WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                           SetTexts(png, info,
                                    {{PNG_TEXT_COMPRESSION_NONE, "Copyright", "", "", copyright},
                                     {PNG_ITXT_COMPRESSION_NONE, "Author", "", "", artist},
                                     {PNG_TEXT_COMPRESSION_zTXt, "Comment", "", "", "caf\xE9"},
                                     {PNG_TEXT_COMPRESSION_NONE, "Description", "", "",
                                      description}});
                       }});
    for (const char* out : {"out.jpg", "out.exr", "out.tif"}) {
        Result r = Tintpick({"render", file("in.png"), file(out)});
        ASSERT_EQ(r.code, 0) << out << "\n" << r.err;
    }
    Image jpeg = Read(file("out.jpg"));
    EXPECT_EQ(jpeg.imageSpec.get_string_attribute("Copyright"), copyrightUtf8);
    EXPECT_EQ(jpeg.imageSpec.get_string_attribute("Artist"), artist);
    std::string comment;
    for (const auto& [marker, payload] : SplitJpeg(ReadFile(file("out.jpg"))).segments)
        if (marker == 0xFE)
            comment = payload;
    EXPECT_EQ(comment, "caf\xC3\xA9");
    EXPECT_EQ(Read(file("out.exr")).imageSpec.get_string_attribute("Copyright"), copyrightUtf8);

    for (const char* from : {"out.exr", "out.tif"}) {
        Result r = Tintpick({"render", file(from), file("back.png")});
        ASSERT_EQ(r.code, 0) << from << "\n" << r.err;
        PngFile back = ReadPngWithLibpng(file("back.png"));
        EXPECT_TRUE(Holds(back, {PNG_TEXT_COMPRESSION_NONE, "Copyright", "", "", copyright}))
            << from << ": " << testing::PrintToString(back.texts);
        EXPECT_TRUE(Holds(back, {PNG_ITXT_COMPRESSION_NONE, "Author", "", "", artist}))
            << from << ": " << testing::PrintToString(back.texts);
        EXPECT_TRUE(Holds(back, {PNG_TEXT_COMPRESSION_zTXt, "Description", "", "", description}))
            << from << ": the long description is not zTXt";
    }
    Result r = Tintpick({"render", file("out.jpg"), file("back.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    PngFile back = ReadPngWithLibpng(file("back.png"));
    EXPECT_TRUE(Holds(back, {PNG_TEXT_COMPRESSION_NONE, "Comment", "", "", "caf\xE9"}))
        << testing::PrintToString(back.texts);
    // A JPEG's comment becomes a TIFF's description, TIFF having no comment.
    ASSERT_EQ(Tintpick({"render", file("out.jpg"), file("comment.tif")}).code, 0);
    ASSERT_EQ(Tintpick({"render", file("comment.tif"), file("back.png")}).code, 0);
    back = ReadPngWithLibpng(file("back.png"));
    EXPECT_TRUE(Holds(back, {PNG_TEXT_COMPRESSION_NONE, "Description", "", "", "caf\xE9"}))
        << testing::PrintToString(back.texts);
}

// bKGD and sBIT come back in terms of the channels written: a palette's
// background as its colour, a 4-bit grey's on the 8-bit scale, the alpha
// a palette's tRNS adds at full depth. A copy (--blend 1) of each layout.
struct BackgroundCase {
    const char* name;
    int colour, depth;
    // Sets the colour chunks on the input; for a palette also the palette itself, which the
    // background refers to.
    std::function<void(png_structp, png_infop)> set;
    // The layout the tool is expected to write, which differs from the input's for a palette and
    // for depths below 8.
    int outColour, outDepth;
    png_color_16 background;  // as the output holds it
    png_color_8 bits;
};

void
PrintTo(const BackgroundCase& c, std::ostream* os)
{
    *os << c.name;
}

class PngBackgrounds : public FileLayout, public testing::WithParamInterface<BackgroundCase> {};

TEST_P(PngBackgrounds, ComeBackInTheChannelsWritten)
{
    const BackgroundCase& c = GetParam();
    WritePngWithLibpng(file("in.png"), {.colour = c.colour, .depth = c.depth, .set = c.set});
    Result r = Tintpick({"render", file("in.png"), file("out.png"), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    PngFile out = ReadPngWithLibpng(file("out.png"));
    // The layout is settled first and fatally: which members of the two structures mean anything
    // depends on the colour type.
    ASSERT_EQ(out.colour, c.outColour);
    ASSERT_EQ(out.depth, c.outDepth);
    ASSERT_TRUE(out.background) << "no bKGD";
    ASSERT_TRUE(out.bits) << "no sBIT";
    // libpng's colour bit is set for RGB with and without alpha and clear for grey, so only the
    // members that this layout uses are compared.
    if (c.outColour & PNG_COLOR_MASK_COLOR) {
        EXPECT_EQ(out.background->red, c.background.red);
        EXPECT_EQ(out.background->green, c.background.green);
        EXPECT_EQ(out.background->blue, c.background.blue);
        EXPECT_EQ(out.bits->red, c.bits.red);
        EXPECT_EQ(out.bits->green, c.bits.green);
        EXPECT_EQ(out.bits->blue, c.bits.blue);
    } else {
        EXPECT_EQ(out.background->gray, c.background.gray);
        EXPECT_EQ(out.bits->gray, c.bits.gray);
    }
    if (c.outColour & PNG_COLOR_MASK_ALPHA) {
        EXPECT_EQ(out.bits->alpha, c.bits.alpha);
    }
}

// `gray` and `index` come last with defaults, so an RGB background needs three arguments, while a
// palette index goes in as the fifth.
png_color_16
Colour16(uint16_t red, uint16_t green, uint16_t blue, uint16_t gray = 0, uint8_t index = 0)
{
    png_color_16 c {};
    c.index = index, c.red = red, c.green = green, c.blue = blue, c.gray = gray;
    return c;
}

png_color_8
Bits(uint8_t red, uint8_t green, uint8_t blue, uint8_t gray, uint8_t alpha)
{
    png_color_8 b {};
    b.red = red, b.green = green, b.blue = blue, b.gray = gray, b.alpha = alpha;
    return b;
}

// `background` and `bits` at the end of a row are the values expected in the output, not a copy of
// the input's: they differ where the layout changes.
const BackgroundCase kBackgrounds[] = {
    {"Rgb8", PNG_COLOR_TYPE_RGB, 8,
     [](png_structp png, png_infop info) {
         png_color_16 b = Colour16(10, 20, 30);
         png_color_8 s  = Bits(5, 6, 5, 0, 0);
         png_set_bKGD(png, info, &b);
         png_set_sBIT(png, info, &s);
     },
     PNG_COLOR_TYPE_RGB, 8, Colour16(10, 20, 30), Bits(5, 6, 5, 0, 0)},
    {"PaletteWithTransparency", PNG_COLOR_TYPE_PALETTE, 8,
     [](png_structp png, png_infop info) {
         // The background is given as index 1, which must come out as that entry's colour, 200,
         // 100, 50.
         png_color palette[2] = {{0, 0, 0}, {200, 100, 50}};
         png_byte alpha[2]    = {255, 128};
         png_uint_16 hist[2]  = {3, 9};
         png_set_PLTE(png, info, palette, 2);
         png_set_tRNS(png, info, alpha, 2, nullptr);
         png_set_hIST(png, info, hist);
         png_color_16 b = Colour16(0, 0, 0, 0, 1);
         // sBIT names no alpha for a palette. The output gains an alpha channel from the tRNS
         // values, and its entry must be 8, the full depth of that channel.
         png_color_8 s  = Bits(4, 4, 4, 0, 0);
         png_set_bKGD(png, info, &b);
         png_set_sBIT(png, info, &s);
     },
     PNG_COLOR_TYPE_RGB_ALPHA, 8, Colour16(200, 100, 50), Bits(4, 4, 4, 0, 8)},
    {"Grey4", PNG_COLOR_TYPE_GRAY, 4,
     [](png_structp png, png_infop info) {
         // 15 is the highest value of 4 bits and must become 255: scaling to 8 bits multiplies by
         // 255 / 15 = 17. The 3 significant bits stay 3, as widening adds no precision.
         png_color_16 b = Colour16(0, 0, 0, 15);
         png_color_8 s  = Bits(0, 0, 0, 3, 0);
         png_set_bKGD(png, info, &b);
         png_set_sBIT(png, info, &s);
     },
     PNG_COLOR_TYPE_GRAY, 8, Colour16(0, 0, 0, 255), Bits(0, 0, 0, 3, 0)},
    {"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16,
     [](png_structp png, png_infop info) {
         // Already 16 bits deep, so 1000 must come back unscaled.
         png_color_16 b = Colour16(0, 0, 0, 1000);
         png_color_8 s  = Bits(0, 0, 0, 12, 10);
         png_set_bKGD(png, info, &b);
         png_set_sBIT(png, info, &s);
     },
     PNG_COLOR_TYPE_GRAY_ALPHA, 16, Colour16(0, 0, 0, 1000), Bits(0, 0, 0, 12, 10)},
};

INSTANTIATE_TEST_SUITE_P(FileLayout, PngBackgrounds, testing::ValuesIn(kBackgrounds),
                         [](const auto& info) { return std::string(info.param.name); });

void
SetUnknown(png_structp png, png_infop info, const char* type, const std::string& data)
{
    // Five bytes are the four letters of the type and the closing null. The location puts the
    // chunk right after the header, ahead of the picture data.
    png_unknown_chunk c {};
    std::memcpy(c.name, type, 5);
    c.data     = reinterpret_cast<png_byte*>(const_cast<char*>(data.data()));
    c.size     = data.size();
    c.location = PNG_HAVE_IHDR;
    png_set_unknown_chunks(png, info, &c, 1);
}

// The chunks only PNG has pass PNG to PNG: the sRGB intent, tIME, oFFs,
// pHYs without a unit, cICP (Display P3 here), a chunk marked safe to copy;
// chunks not safe to copy (an animation's) and a palette's are left out
// with a note; no gAMA or cHRM appears that the input did not hold.
TEST_F(FileLayout, PngChunksPassPngToPng)
{
    const std::string displayP3("\x0C\x0D\x00\x01", 4), safe("\0\0\0\x10\0\0\0\x10\0", 9);
    png_time time {2013, 5, 6, 7, 8, 9};
    WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                           png_set_sRGB(png, info, PNG_sRGB_INTENT_ABSOLUTE);
                           png_set_tIME(png, info, &time);
                           png_set_oFFs(png, info, -5, 7, PNG_OFFSET_PIXEL);
                           png_set_pHYs(png, info, 2, 3, PNG_RESOLUTION_UNKNOWN);
                           SetUnknown(png, info, "cICP", displayP3);
                           SetUnknown(png, info, "vpAg", safe);
                           SetUnknown(png, info, "acTL", std::string("\0\0\0\1\0\0\0\0", 8));
                           png_sPLT_entry entry {1, 2, 3, 4, 5};
                           png_sPLT_t palette {const_cast<char*>("suggested"), 8, &entry, 1};
                           png_set_sPLT(png, info, &palette, 1);
                       }});
    PngFile in = ReadPngWithLibpng(file("in.png"));
    ASSERT_EQ(in.unknown.size(), 3u);
    ASSERT_FALSE(in.gamma);

    Result r = Tintpick({"render", file("in.png"), file("out.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the acTL chunk is left out: PNG marks it unsafe to copy"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the sPLT chunk is left out: they belong to a palette"), std::string::npos)
        << r.err;
    PngFile out = ReadPngWithLibpng(file("out.png"));
    EXPECT_EQ(out.intent, PNG_sRGB_INTENT_ABSOLUTE);
    ASSERT_TRUE(out.time);
    EXPECT_EQ(std::tie(out.time->year, out.time->month, out.time->day, out.time->hour,
                       out.time->minute, out.time->second),
              std::tie(time.year, time.month, time.day, time.hour, time.minute, time.second));
    EXPECT_EQ(out.offset, (std::array<int32_t, 3> {-5, 7, PNG_OFFSET_PIXEL}));
    EXPECT_EQ(out.physical, (std::array<uint32_t, 3> {2, 3, PNG_RESOLUTION_UNKNOWN}));
    EXPECT_EQ(out.unknown, (std::map<std::string, std::string> {{"cICP", displayP3}, {"vpAg", safe}}));
    EXPECT_FALSE(out.gamma);
    EXPECT_FALSE(out.chromaticities);
    EXPECT_TRUE(out.texts.empty()) << "the date goes back as tIME, not as a text";

    // To another format, what only PNG holds is named.
    r = Tintpick({"render", file("in.png"), file("out.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("left out: the PNG chunks oFFs, cICP, vpAg (only PNG holds them)"),
              std::string::npos)
        << r.err;

    // An offset of 0, 0, which many writers put in every file, loses
    // nothing and is not named.
    WritePngWithLibpng(file("zero.png"), {.set = [&](png_structp png, png_infop info) {
                           png_set_oFFs(png, info, 0, 0, PNG_OFFSET_MICROMETER);
                       }});
    r = Tintpick({"render", file("zero.png"), file("zero.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("oFFs"), std::string::npos) << r.err;
}

// A small ICC profile libpng takes: the header of an RGB display profile,
// no tags, then bytes of no meaning (libpng refuses a profile that
// compresses to almost nothing as too short).
std::string
TinyIccProfile()
{
    // 128 bytes of header, 4 for a tag count of zero, and 64 filler bytes from 132 on make 196.
    std::string p(196, '\0');
    for (size_t i = 132; i < p.size(); ++i)
        p[i] = char(i * 37 + 11);
    auto put = [&](size_t at, const std::string& v) { p.replace(at, v.size(), v); };
    // The profile states its own length in the first four bytes, which has to agree with the size
    // of the string.
    put(0, Be32(196));
    put(8, std::string("\x02\x10\0\0", 4));
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    // ICC numbers have 16 bits after the point: 0xF6D6 / 65536 = 0.9642, 0x10000 is 1, and 0xD32D
    // / 65536 = 0.8249.
    put(68, Be32(0xF6D6) + Be32(0x10000) + Be32(0xD32D));  // D50
    return p;
}

// gAMA, cHRM and iCCP with its profile's name pass PNG to PNG.
TEST_F(FileLayout, PngColourChunksPassPngToPng)
{
    const std::string profile = TinyIccProfile();
    WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                           png_set_gAMA(png, info, 0.5);
                           png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
                           png_set_iCCP(png, info, "Studio display", 0,
                                        reinterpret_cast<png_const_bytep>(profile.data()),
                                        png_uint_32(profile.size()));
                       }});
    // Confirms that libpng took the made-up profile; had it refused it, the output could not show
    // one either.
    ASSERT_EQ(ReadPngWithLibpng(file("in.png")).icc, profile);
    Result r = Tintpick({"render", file("in.png"), file("out.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    PngFile out = ReadPngWithLibpng(file("out.png"));
    // PNG stores these values as whole numbers of 1/100000, so 0.5 is 50000. The tolerance is one
    // such step.
    EXPECT_NEAR(out.gammaValue, 0.5, 1e-5);
    EXPECT_NEAR(out.white[0], 0.3127, 1e-5);
    EXPECT_NEAR(out.white[1], 0.329, 1e-5);
    EXPECT_EQ(out.iccName, "Studio display");
    EXPECT_TRUE(out.icc == profile) << out.icc.size() << " bytes of profile";
}

// The Exif payloads (after "Exif\0\0") of a JPEG's APP1 segments.
std::vector<std::string>
ExifSegments(const std::string& jpeg)
{
    // Returns each block found and not only the first, so that the tests can demand exactly one.
    std::vector<std::string> blocks;
    for (const auto& [marker, payload] : SplitJpeg(jpeg).segments)
        if (marker == 0xE1 && payload.compare(0, kExifHeader.size(), kExifHeader) == 0)
            blocks.push_back(payload.substr(kExifHeader.size()));
    return blocks;
}

// To JPEG, the artist, description, copyright and software of a PNG or a
// TIFF go into Exif's first directory and the comment into COM. An Exif
// block already carried (either byte order) gets them added, and keeps
// what it held: still one block, its Exif directory still found.
TEST_F(FileLayout, JpegHoldsTheTextsOfPngAndTiff)
{
    const char* texts[][2] = {{"Artist", "Ann \xC3\x85s"}, {"ImageDescription", "a test card"},
                              {"Copyright", "\xC2\xA9 Studio"}, {"Software", "painter 2"}};
    for (bool bigEndian : {true, false}) {
        const std::string exif = MakeExifBlock(bigEndian).block;
        WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                               SetTexts(png, info,
                                        {{PNG_ITXT_COMPRESSION_NONE, "Author", "", "", texts[0][1]},
                                         {PNG_TEXT_COMPRESSION_NONE, "Description", "", "", texts[1][1]},
                                         {PNG_TEXT_COMPRESSION_NONE, "Copyright", "", "", "\xA9 Studio"},
                                         {PNG_TEXT_COMPRESSION_NONE, "Software", "", "", texts[3][1]},
                                         {PNG_TEXT_COMPRESSION_NONE, "Comment", "", "", "a comment"},
                                         {PNG_TEXT_COMPRESSION_NONE, "Source", "", "", "scanner"},
                                         {PNG_TEXT_COMPRESSION_NONE, "date:create", "", "", "2013"}});
                               png_set_eXIf_1(png, info, png_uint_32(exif.size()),
                                              reinterpret_cast<png_bytep>(const_cast<char*>(exif.data())));
                           }});
        Result r = Tintpick({"render", file("in.png"), file("out.jpg")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("left out, as JPEG has no place for them: Source, date:create"),
                  std::string::npos)
            << r.err;
        std::string jpeg = ReadFile(file("out.jpg"));
        EXPECT_EQ(ExifSegments(jpeg).size(), 1u);
        Image out = Read(file("out.jpg"));
        for (const auto& [name, value] : texts)
            EXPECT_EQ(out.imageSpec.get_string_attribute(name), value) << name;
        EXPECT_EQ(out.imageSpec.get_string_attribute("Make"), "Test");
        EXPECT_NEAR(out.imageSpec.get_float_attribute("ExposureTime"), 1.0f / 250, 1e-7);
        EXPECT_EQ(out.imageSpec.get_string_attribute("Exif:DateTimeOriginal"), "2026:12:24 10:00:00");
        std::string comment;
        for (const auto& [marker, payload] : SplitJpeg(jpeg).segments)
            if (marker == 0xFE)
                comment = payload;
        EXPECT_EQ(comment, "a comment");

        // JPEG to JPEG: the same block and comment again, nothing added twice.
        r = Tintpick({"render", file("out.jpg"), file("again.jpg"), "--point", "1,1"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(ExifSegments(ReadFile(file("again.jpg"))), ExifSegments(jpeg));
    }

    // From TIFF, where there is no Exif block to begin with.
    TIFF* t = TIFFOpen(file("in.tif").c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const ttag_t tags[] = {TIFFTAG_ARTIST, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_COPYRIGHT,
                           TIFFTAG_SOFTWARE};
    for (int i = 0; i < 4; ++i)
        TIFFSetField(t, tags[i], texts[i][1]);
    uint8_t row[2] = {10, 20};
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    TIFFClose(t);
    Result r = Tintpick({"render", file("in.tif"), file("tif.jpg")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ExifSegments(ReadFile(file("tif.jpg"))).size(), 1u);
    Image out = Read(file("tif.jpg"));
    for (const auto& [name, value] : texts)
        EXPECT_EQ(out.imageSpec.get_string_attribute(name), value) << name;
}

// An interlaced PNG reads as its plain twin does, whatever passes its size
// leaves empty: rendered as a copy, both give the same file.
TEST_F(FileLayout, InterlacedPngsReadAsTheirPlainTwins)
{
    auto palette = [](png_structp png, png_infop info) {
        png_color colours[2] = {{0, 0, 0}, {200, 100, 50}};
        png_byte alpha[2]    = {255, 128};
        png_set_PLTE(png, info, colours, 2);
        png_set_tRNS(png, info, alpha, 2, nullptr);
    };
    const PngSetup cases[] = {
        {.width = 1, .height = 1},
        {.width = 3, .height = 2, .colour = PNG_COLOR_TYPE_RGB_ALPHA},
        {.width = 37, .height = 21, .colour = PNG_COLOR_TYPE_GRAY, .depth = 16},
        {.width = 9, .height = 11, .colour = PNG_COLOR_TYPE_GRAY_ALPHA},
        {.width = 556, .height = 20, .colour = PNG_COLOR_TYPE_PALETTE, .depth = 1, .set = palette},
    };
    for (PngSetup c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", colour type "
                     + std::to_string(c.colour) + ", " + std::to_string(c.depth) + " bits");
        WritePngWithLibpng(file("plain.png"), c);
        c.interlaced = true;
        WritePngWithLibpng(file("interlaced.png"), c);
        for (const char* name : {"plain", "interlaced"}) {
            Result r = Tintpick({"render", file(std::string(name) + ".png"),
                                 file(std::string(name) + "-out.png"), "--blend", "1"});
            ASSERT_EQ(r.code, 0) << name << "\n" << r.err;
        }
        EXPECT_TRUE(ReadFile(file("plain-out.png")) == ReadFile(file("interlaced-out.png")));
    }
}

// An Exif block that cannot take the texts: a malformed one is written as
// it came, the texts left out with a note; one larger than a JPEG segment
// is left out with a note, and the texts go into a block of their own.
TEST_F(FileLayout, JpegExifThatCannotTakeTheTexts)
{
    std::string malformed = MakeExifBlock(false).block;
    malformed[4]          = '\x7F';  // IFD0 past the end
    struct Case {
        const char* name;
        std::string exif;
        const char* says;
        size_t blockSize;  // of the JPEG's Exif block; 0: the input's
    } cases[] = {
        {"malformed", malformed, "the texts are not added to the Exif block, which is malformed", 0},
        {"too large", MakeExifBlock(false).block + std::string(70000, '\0'),
         "the Exif block (69 KiB) is larger than a JPEG segment holds and is left out", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePngWithLibpng(file("in.png"), {.set = [&](png_structp png, png_infop info) {
                               SetTexts(png, info, {{PNG_TEXT_COMPRESSION_NONE, "Author", "", "", "Ann"}});
                               png_set_eXIf_1(png, info, png_uint_32(c.exif.size()),
                                              reinterpret_cast<png_bytep>(const_cast<char*>(c.exif.data())));
                           }});
        Result r = Tintpick({"render", file("in.png"), file("out.jpg")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::vector<std::string> blocks = ExifSegments(ReadFile(file("out.jpg")));
        ASSERT_EQ(blocks.size(), 1u);
        if (c.blockSize == 0) {
            EXPECT_TRUE(blocks[0] == c.exif) << "the block as it came";
        } else {
            EXPECT_EQ(Read(file("out.jpg")).imageSpec.get_string_attribute("Artist"), "Ann");
        }
    }
}
