// OpenEXR through the real tintpick, checked with the OpenEXR library
// itself: every file written is complete by the library's own check (and
// exrheader's, where it is installed), the layout (scan lines or tiles, tile
// size, mip and rip levels, line order, compression) comes back as it went
// in, the other parts of a multi-part file pass through unchanged while
// --part chooses the one to render, deep data is refused with a message,
// sample types are kept or the change is named, and files whose headers
// lie are refused at what they hold.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTiledInputPart.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

constexpr int kWidth = 61, kHeight = 37;  // odd sizes: partial chunks, tiles and levels

// A value of channel c at (x, y): a smooth ramp, alpha below 1.
float
Ramp(int x, int y, int c)
{
    if (c == 3)
        return 0.25f + 0.75f * float(x) / kWidth;
    return float((x * 7 + y * 3 + c * 50) % 200) / 255.0f;
}

// Interleaved RGBA floats for a width x height window at (0, 0).
std::vector<float>
RampPixels(int width, int height)
{
    std::vector<float> v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                v.push_back(Ramp(x, y, c) * (c < 3 ? Ramp(x, y, 3) : 1.0f));
    return v;
}

const char* const kRgba[] = {"R", "G", "B", "A"};

Imf::FrameBuffer
Slices(std::vector<float>& pixels, int width)
{
    Imf::FrameBuffer fb;
    for (int c = 0; c < 4; ++c)
        fb.insert(kRgba[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data() + c),
                                       16, size_t(width) * 16));
    return fb;
}

Imf::Header
RgbaHeader(Imf::PixelType type, Imf::Compression compression)
{
    Imf::Header h(kWidth, kHeight);
    h.compression() = compression;
    for (const char* c : kRgba)
        h.channels().insert(c, Imf::Channel(type));
    return h;
}

// Writes `headers` as one file, each part filled with the ramp (every
// level of a tiled part; a deep part gets one Z sample a pixel).
// OpenEXR writes a channel only from a slice of its own type.
struct TypedPixels {
    std::vector<float> floats;
    std::vector<Imath::half> halves;
    Imf::FrameBuffer slices(Imf::PixelType type, int width)
    {
        if (type == Imf::FLOAT)
            return Slices(floats, width);
        halves.assign(floats.begin(), floats.end());
        Imf::FrameBuffer fb;
        for (int c = 0; c < 4; ++c)
            fb.insert(kRgba[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves.data() + c), 8,
                                           size_t(width) * 8));
        return fb;
    }
};

void
WriteParts(const fs::path& path, std::vector<Imf::Header> headers)
{
    for (Imf::Header& h : headers)
        if (!h.hasType())
            h.setType(h.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
    for (int p = 0; p < int(headers.size()); ++p) {
        const Imf::Header& h = headers[size_t(p)];
        if (h.type() == Imf::DEEPSCANLINE) {
            Imf::DeepScanLineOutputPart part(out, p);
            std::vector<unsigned> counts(size_t(kWidth) * kHeight, 1);
            std::vector<float> z(counts.size());
            std::vector<float*> zp(counts.size());
            for (size_t i = 0; i < z.size(); ++i) {
                z[i]  = float(i);
                zp[i] = &z[i];
            }
            Imf::DeepFrameBuffer fb;
            fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                                 4, size_t(kWidth) * 4));
            fb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(zp.data()),
                                          sizeof(float*), sizeof(float*) * kWidth, 4));
            part.setFrameBuffer(fb);
            part.writePixels(kHeight);
        } else if (h.hasTileDescription()) {
            Imf::TiledOutputPart part(out, p);
            for (int ly = 0; ly < part.numYLevels(); ++ly)
                for (int lx = 0; lx < part.numXLevels(); ++lx) {
                    if (part.levelMode() == Imf::MIPMAP_LEVELS && lx != ly)
                        continue;
                    int w = part.levelWidth(lx), hh = part.levelHeight(ly);
                    TypedPixels px {RampPixels(w, hh), {}};
                    part.setFrameBuffer(px.slices(h.channels().findChannel("R")->type, w));
                    part.writeTiles(0, part.numXTiles(lx) - 1, 0, part.numYTiles(ly) - 1, lx, ly);
                }
        } else {
            Imf::OutputPart part(out, p);
            TypedPixels px {RampPixels(kWidth, kHeight), {}};
            part.setFrameBuffer(px.slices(h.channels().findChannel("R")->type, kWidth));
            part.writePixels(kHeight);
        }
    }
}

// Level (lx, ly) of a part as RGBA floats.
std::vector<float>
ReadLevel(Imf::MultiPartInputFile& in, int p, int lx = 0, int ly = 0)
{
    const Imf::Header& h = in.header(p);
    if (h.hasTileDescription()) {
        Imf::TiledInputPart part(in, p);
        int w = part.levelWidth(lx), hh = part.levelHeight(ly);
        std::vector<float> px(size_t(w) * hh * 4);
        Imath::Box2i dw = part.dataWindowForLevel(lx, ly);
        Imf::FrameBuffer fb = Slices(px, w);
        Imf::FrameBuffer shifted;
        for (auto s = fb.begin(); s != fb.end(); ++s) {
            Imf::Slice slice = s.slice();
            slice.base -= (ptrdiff_t(dw.min.x) * 16 + ptrdiff_t(dw.min.y) * w * 16);
            shifted.insert(s.name(), slice);
        }
        part.setFrameBuffer(shifted);
        part.readTiles(0, part.numXTiles(lx) - 1, 0, part.numYTiles(ly) - 1, lx, ly);
        return px;
    }
    Imf::InputPart part(in, p);
    Imath::Box2i dw = h.dataWindow();
    int w = dw.max.x - dw.min.x + 1, hh = dw.max.y - dw.min.y + 1;
    std::vector<float> px(size_t(w) * hh * 4);
    part.setFrameBuffer(Slices(px, w));
    part.readPixels(dw.min.y, dw.max.y);
    return px;
}

// The deep part's sample counts and Z values, in order.
std::vector<float>
ReadDeep(Imf::MultiPartInputFile& in, int p)
{
    Imf::DeepScanLineInputPart part(in, p);
    std::vector<unsigned> counts(size_t(kWidth) * kHeight);
    std::vector<float*> zp(counts.size());
    Imf::DeepFrameBuffer fb;
    fb.insertSampleCountSlice(
        Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, size_t(kWidth) * 4));
    fb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(zp.data()), sizeof(float*),
                                  sizeof(float*) * kWidth, 4));
    part.setFrameBuffer(fb);
    part.readPixelSampleCounts(0, kHeight - 1);
    size_t total = 0;
    for (unsigned n : counts)
        total += n;
    std::vector<float> z(total);
    for (size_t i = 0, at = 0; i < counts.size(); at += counts[i], ++i)
        zp[i] = z.data() + at;
    part.readPixels(0, kHeight - 1);
    std::vector<float> out(counts.begin(), counts.end());
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

// Whether every part of the file is complete, by the library's own check.
bool
Complete(const fs::path& path, std::string& why)
{
    try {
        Imf::MultiPartInputFile in(path.c_str(), 0, false);
        for (int p = 0; p < in.parts(); ++p)
            if (!in.partComplete(p)) {
                why = "part " + std::to_string(p) + " is incomplete";
                return false;
            }
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

// exrheader (Debian: openexr), a second opinion on completeness beside the
// library's own; empty where it is not installed, and the tests that ask
// for it then end as skipped, saying so, once the library's check has run.
const fs::path kExrheader = FindProgram("exrheader");
constexpr const char* kNoExrheader = "exrheader (Debian: openexr) is not installed: the OpenEXR "
                                     "library's check of completeness ran, exrheader's did not";

// exrheader's verdict: "" when it finds the file complete, else what it said.
std::string
ExrheaderSaysIncomplete(const fs::path& path)
{
    Result r = RunProcess(kExrheader, {path.string()});
    if (r.out.find("(incomplete)") != std::string::npos)
        return r.out.substr(0, 200);
    if (r.code != 0)
        return "exrheader failed (" + std::to_string(r.code) + "): " + r.err.substr(0, 200);
    return "";
}

class ExrFile : public testing::Test {
protected:
    void SetUp() override { dir = tooltest::FreshFolder("tintpick-exr-"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file(const std::string& name) const { return dir / name; }
    fs::path dir;
};

const Imf::Compression kCompressions[] = {
    Imf::NO_COMPRESSION,    Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
    Imf::PIZ_COMPRESSION,   Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION,
    Imf::DWAA_COMPRESSION,  Imf::DWAB_COMPRESSION};

}  // namespace



// Scan lines and tiles, half and float, every compression: the output is
// complete, in the input's layout and compression, and a copy (--blend 1)
// gives back the input's values to within the 8-bit grid (or the lossy
// compression's error).
TEST_F(ExrFile, EveryCompressionAndLayoutIsWrittenCompleteAndKept)
{
    for (bool tiled : {false, true})
        for (Imf::Compression compression : kCompressions) {
            Imf::PixelType type = tiled ? Imf::FLOAT : Imf::HALF;
            std::string name = std::string(tiled ? "tiled-float-" : "lines-half-")
                               + std::to_string(int(compression));
            SCOPED_TRACE(name);
            Imf::Header h = RgbaHeader(type, compression);
            if (tiled)
                h.setTileDescription(Imf::TileDescription(16, 8));
            fs::path in = file(name + ".exr"), out = file(name + "-out.exr");
            WriteParts(in, {h});
            Result r = Tintpick({"render", in.string(), out.string(), "--blend", "1"});
            ASSERT_EQ(r.code, 0) << r.err;
            std::string why;
            EXPECT_TRUE(Complete(out, why)) << why;
            if (!kExrheader.empty()) {
                EXPECT_EQ(ExrheaderSaysIncomplete(out), "");
            }

            Imf::MultiPartInputFile a(in.c_str()), b(out.c_str());
            const Imf::Header& hb = b.header(0);
            EXPECT_EQ(hb.compression(), compression);
            EXPECT_EQ(hb.hasTileDescription(), tiled);
            if (tiled) {
                EXPECT_EQ(hb.tileDescription().xSize, 16u);
                EXPECT_EQ(hb.tileDescription().ySize, 8u);
            }
            EXPECT_EQ(hb.channels().findChannel("R")->type, type);
            std::vector<float> va = ReadLevel(a, 0), vb = ReadLevel(b, 0);
            ASSERT_EQ(va.size(), vb.size());
            bool lossy = compression >= Imf::PXR24_COMPRESSION;
            float worst = 0;
            for (size_t i = 0; i < va.size(); ++i)
                worst = std::max(worst, std::fabs(va[i] - vb[i]));
            EXPECT_LT(worst, lossy ? 0.02f : 0.5f / 255 + 1e-3f);
        }
    if (kExrheader.empty())
        GTEST_SKIP() << kNoExrheader;
}

// Pictures from every other format become complete OpenEXR files.
TEST_F(ExrFile, OtherFormatsAreWrittenComplete)
{
    struct Case {
        const char* extension;
        OIIO::TypeDesc type;
    };
    for (const Case& c : {Case {".png", OIIO::TypeDesc::UINT8}, Case {".tif", OIIO::TypeDesc::UINT16},
                          Case {".jpg", OIIO::TypeDesc::UINT8}, Case {".dpx", OIIO::TypeDesc::UINT16}}) {
        SCOPED_TRACE(c.extension);
        fs::path in = file(std::string("in") + c.extension), out = file("out.exr");
        int channels = std::string(c.extension) == ".jpg" ? 3 : 4;
        OIIO::ImageSpec spec(kWidth, kHeight, channels, c.type);
        std::vector<float> px = RampPixels(kWidth, kHeight);
        if (channels == 3) {
            std::vector<float> rgb;
            for (size_t i = 0; i < px.size(); ++i)
                if (i % 4 != 3)
                    rgb.push_back(px[i]);
            px = rgb;
        }
        auto o = OIIO::ImageOutput::create(in.string());
        ASSERT_TRUE(o && o->open(in.string(), spec));
        ASSERT_TRUE(o->write_image(OIIO::TypeDesc::FLOAT, px.data()));
        o->close();
        Result r = Tintpick({"render", in.string(), out.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string why;
        EXPECT_TRUE(Complete(out, why)) << why;
        if (!kExrheader.empty()) {
            EXPECT_EQ(ExrheaderSaysIncomplete(out), "");
        }
        // No OpenEXR holds 8 or 16-bit samples: the change is named.
        EXPECT_NE(r.err.find("written as half float"), std::string::npos) << r.err;
    }
    if (kExrheader.empty())
        GTEST_SKIP() << kNoExrheader;
}

// Tile size, mip and rip levels with their rounding, and the line order
// come back as they went in; each lower level is the average of the level
// above it.
TEST_F(ExrFile, TilesLevelsAndLineOrderAreKept)
{
    struct Case {
        const char* name;
        bool tiled;
        Imf::LevelMode levels;
        Imf::LevelRoundingMode rounding;
        Imf::LineOrder order;
    };
    for (const Case& c : {Case {"decreasing", false, Imf::ONE_LEVEL, Imf::ROUND_DOWN, Imf::DECREASING_Y},
                          Case {"random", true, Imf::ONE_LEVEL, Imf::ROUND_DOWN, Imf::RANDOM_Y},
                          Case {"mipmap", true, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN, Imf::INCREASING_Y},
                          Case {"ripmap", true, Imf::RIPMAP_LEVELS, Imf::ROUND_UP, Imf::INCREASING_Y}}) {
        SCOPED_TRACE(c.name);
        Imf::Header h = RgbaHeader(Imf::HALF, Imf::ZIP_COMPRESSION);
        h.lineOrder() = c.order;
        if (c.tiled)
            h.setTileDescription(Imf::TileDescription(8, 8, c.levels, c.rounding));
        fs::path in = file(std::string(c.name) + ".exr"), out = file(std::string(c.name) + "-out.exr");
        WriteParts(in, {h});
        Result r = Tintpick({"render", in.string(), out.string(), "--blend", "0.5"});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string why;
        ASSERT_TRUE(Complete(out, why)) << why;
        Imf::MultiPartInputFile b(out.c_str());
        const Imf::Header& hb = b.header(0);
        EXPECT_EQ(hb.lineOrder(), c.order);
        ASSERT_EQ(hb.hasTileDescription(), c.tiled);
        if (!c.tiled)
            continue;
        const Imf::TileDescription& t = hb.tileDescription();
        EXPECT_EQ(t.mode, c.levels);
        EXPECT_EQ(t.roundingMode, c.rounding);
        Imf::TiledInputPart levels(b, 0);
        Imf::MultiPartInputFile a(in.c_str());
        EXPECT_EQ(levels.numXLevels(), Imf::TiledInputPart(a, 0).numXLevels());
        EXPECT_EQ(levels.numYLevels(), Imf::TiledInputPart(a, 0).numYLevels());
        if (c.levels == Imf::ONE_LEVEL)
            continue;
        // Level (1, 1) or (1, 0) against the 2 x 2 (or 2 x 1) pixels above it.
        int ly = c.levels == Imf::MIPMAP_LEVELS ? 1 : 0;
        std::vector<float> top = ReadLevel(b, 0), low = ReadLevel(b, 0, 1, ly);
        int lw = levels.levelWidth(1);
        for (int y : {0, levels.levelHeight(ly) - 1})
            for (int x : {0, lw / 2, lw - 1})
                for (int ch = 0; ch < 4; ++ch) {
                    float sum = 0;
                    int n = 0;
                    for (int dy = 0; dy <= ly; ++dy)
                        for (int dx = 0; dx <= 1; ++dx) {
                            int sx = std::min(2 * x + dx, kWidth - 1), sy = std::min((ly ? 2 * y : y) + dy, kHeight - 1);
                            sum += top[(size_t(sy) * kWidth + sx) * 4 + ch];
                            ++n;
                        }
                    EXPECT_NEAR(low[(size_t(y) * lw + x) * 4 + ch], sum / n, 2e-3f)
                        << "pixel " << x << "," << y << " channel " << ch;
                }
    }
}

// A multi-part file: the part rendered is the first, or the one --part
// names (by name or index); every other part, deep ones included, comes
// through with its header and pixels unchanged.
TEST_F(ExrFile, MultiPartFilesKeepEveryPartAndRenderTheChosenOne)
{
    Imf::Header left = RgbaHeader(Imf::HALF, Imf::ZIP_COMPRESSION);
    left.setName("left");
    left.setType(Imf::SCANLINEIMAGE);
    left.setView("left");
    Imf::Header right = RgbaHeader(Imf::FLOAT, Imf::PIZ_COMPRESSION);
    right.setName("right");
    right.setType(Imf::TILEDIMAGE);
    right.setView("right");
    right.setTileDescription(Imf::TileDescription(16, 16));
    right.insert("custom", Imf::StringAttribute("kept"));
    Imf::Header depth(kWidth, kHeight);
    depth.setName("depth");
    depth.setType(Imf::DEEPSCANLINE);
    depth.compression() = Imf::ZIPS_COMPRESSION;
    depth.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    fs::path in = file("stereo.exr");
    WriteParts(in, {left, right, depth});

    struct Case {
        std::vector<std::string> flags;
        int rendered;
    };
    for (const Case& c : {Case {{}, 0}, Case {{"--part", "right"}, 1}, Case {{"--part", "1"}, 1}}) {
        SCOPED_TRACE(c.flags.empty() ? "default" : c.flags[1]);
        fs::path out = file("out.exr");
        std::vector<std::string> args = {"render", in.string(), out.string(), "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = Tintpick(args);
        ASSERT_EQ(r.code, 0) << r.err;
        size_t partAt = r.out.find("\"part\": {");
        ASSERT_NE(partAt, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"index\": " + std::to_string(c.rendered), partAt), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"parts\": 3", partAt), std::string::npos) << r.out;
        std::string why;
        ASSERT_TRUE(Complete(out, why)) << why;

        Imf::MultiPartInputFile a(in.c_str()), b(out.c_str());
        ASSERT_EQ(b.parts(), 3);
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE("part " + std::to_string(p));
            EXPECT_EQ(b.header(p).name(), a.header(p).name());
            EXPECT_EQ(b.header(p).type(), a.header(p).type());
            EXPECT_EQ(b.header(p).compression(), a.header(p).compression());
            if (a.header(p).hasView()) {
                EXPECT_EQ(b.header(p).view(), a.header(p).view());
            }
        }
        EXPECT_EQ(b.header(1).typedAttribute<Imf::StringAttribute>("custom").value(), "kept");
        EXPECT_EQ(ReadDeep(b, 2), ReadDeep(a, 2));
        int other = 1 - c.rendered;
        EXPECT_EQ(ReadLevel(b, other), ReadLevel(a, other)) << "the part not rendered changed";
        // The rendered part is one fill colour (the default controls).
        std::vector<float> v = ReadLevel(b, c.rendered);
        EXPECT_NE(v, ReadLevel(a, c.rendered));
        for (size_t i = 4; i < v.size(); ++i)
            ASSERT_EQ(v[i], v[i % 4]) << "sample " << i;
    }

    // To a format of one picture, the others are named as left out.
    Result png = Tintpick({"render", in.string(), file("out.png").string(), "--part", "right"});
    ASSERT_EQ(png.code, 0) << png.err;
    EXPECT_NE(png.err.find("the input's other 2 parts are left out"), std::string::npos) << png.err;

    // A part that is not there, or a deep one, is refused by name.
    Result missing = Tintpick({"render", in.string(), file("x.exr").string(), "--part", "centre"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("has no part 'centre' (--part); its parts are 0 'left', 1 'right', 2 'depth'"),
              std::string::npos) << missing.err;
    Result deep = Tintpick({"render", in.string(), file("x.exr").string(), "--part", "depth"});
    EXPECT_EQ(deep.code, 1);
    EXPECT_NE(deep.err.find("part 2 ('depth') holds deep data"), std::string::npos) << deep.err;
    EXPECT_FALSE(fs::exists(file("x.exr")));
}

// A deep file on its own is refused with the reason, not a library's
// internal message.
TEST_F(ExrFile, DeepDataIsRefusedWithAMessage)
{
    Imf::Header depth(kWidth, kHeight);
    depth.setType(Imf::DEEPSCANLINE);
    depth.compression() = Imf::ZIPS_COMPRESSION;
    depth.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    fs::path in = file("deep.exr");
    WriteParts(in, {depth});
    Result r = Tintpick({"render", in.string(), file("out.exr").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(in.string() + ": cannot read: it holds deep data (several samples a pixel)"),
              std::string::npos) << r.err;
}

// Half colour beside a float channel stays half; the float stays float.
TEST_F(ExrFile, MixedSampleTypesKeepEachChannelsType)
{
    Imf::Header h = RgbaHeader(Imf::HALF, Imf::ZIP_COMPRESSION);
    h.setType(Imf::SCANLINEIMAGE);
    h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    fs::path in = file("mixed.exr"), out = file("out.exr");
    {
        Imf::MultiPartOutputFile o(in.c_str(), &h, 1);
        Imf::OutputPart part(o, 0);
        std::vector<float> px = RampPixels(kWidth, kHeight);
        std::vector<Imath::half> rgba(px.begin(), px.end());
        std::vector<float> z(size_t(kWidth) * kHeight, 7.5f);
        Imf::FrameBuffer fb;
        for (int c = 0; c < 4; ++c)
            fb.insert(kRgba[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(rgba.data() + c), 8,
                                           size_t(kWidth) * 8));
        fb.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), 4, size_t(kWidth) * 4));
        part.setFrameBuffer(fb);
        part.writePixels(kHeight);
    }
    Result r = Tintpick({"render", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    Imf::MultiPartInputFile b(out.c_str());
    for (const char* c : kRgba)
        EXPECT_EQ(b.header(0).channels().findChannel(c)->type, Imf::HALF) << c;
    EXPECT_EQ(b.header(0).channels().findChannel("Z")->type, Imf::FLOAT);
}



namespace {

// An OpenEXR header made by hand, attribute by attribute, for files whose
// header says what no writer would.
struct HandMade {
    std::string bytes;
    explicit HandMade(uint32_t flags)
    {
        put32(20000630);
        put32(2 | flags);
    }
    void put32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
    void attribute(const std::string& name, const std::string& type, const std::string& value)
    {
        bytes += name + '\0' + type + '\0';
        put32(uint32_t(value.size()));
        bytes += value;
    }
    static std::string box(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
    {
        std::string s;
        for (int32_t v : {x0, y0, x1, y1})
            s.append(reinterpret_cast<const char*>(&v), 4);
        return s;
    }
    // A picture of one half channel, R; `tiles` as tiledesc bytes or "".
    static HandMade picture(int32_t width, int32_t height, char compression, const std::string& tiles)
    {
        HandMade h(tiles.empty() ? 0 : 0x200);
        std::string chlist = std::string("R") + '\0';
        for (uint32_t v : {1u, 0u, 1u, 1u})
            chlist.append(reinterpret_cast<const char*>(&v), 4);
        h.attribute("channels", "chlist", chlist + '\0');
        h.attribute("compression", "compression", std::string(1, compression));
        h.attribute("dataWindow", "box2i", box(0, 0, width - 1, height - 1));
        h.attribute("displayWindow", "box2i", box(0, 0, width - 1, height - 1));
        h.attribute("lineOrder", "lineOrder", std::string(1, '\0'));
        if (!tiles.empty())
            h.attribute("tiles", "tiledesc", tiles);
        h.bytes += '\0';
        return h;
    }
    static std::string tiledesc(uint32_t x, uint32_t y, uint8_t mode)
    {
        std::string s(reinterpret_cast<const char*>(&x), 4);
        s.append(reinterpret_cast<const char*>(&y), 4);
        return s + char(mode);
    }
};

}  // namespace

// Headers that declare more than the file holds are refused before the
// pixels (or the library's chunk tables) are allocated: the run costs what
// the file holds. A file whose chunk table was never filled in (as some
// writers leave it) still reads, its chunks found one after another.
TEST_F(ExrFile, LyingAndCutShortFilesCostWhatTheyHold)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    std::vector<Case> cases;
    cases.push_back({"huge window", HandMade::picture(65000, 65000, 0, "").bytes,
                     "declares 65000 x 65000 pixels, more than the limit"});
    cases.push_back({"one-pixel tiles", HandMade::picture(16000, 16000, 0, HandMade::tiledesc(1, 1, 0)).bytes,
                     "declares 256000000 chunks of pixels, more than the file's"});
    cases.push_back({"one-pixel mip levels",
                     HandMade::picture(12000, 12000, 0, HandMade::tiledesc(1, 1, 1)).bytes,
                     "chunks of pixels, more than the file's"});
    {
        std::string b = HandMade::picture(1, 1, 0, "").bytes;
        b.pop_back();  // the header's end: one more attribute follows
        b += std::string("big\0string\0\xff\xff\xff\x7f", 15) + std::string(64, 'x');
        cases.push_back({"attribute past the end", b, "claims 2147483647 bytes, more than the file holds"});
    }
    {
        // A name of 40 characters in a file without the long-names flag:
        // OpenEXR's reader stops it at 32 and takes "string" for a size.
        std::string b = HandMade::picture(1, 1, 0, "").bytes;
        b.pop_back();
        b += std::string(40, 'n') + std::string("\0string\0\x04\0\0\0abcd\0", 17);
        uint64_t chunk = b.size() + 8;  // its table, then its one line
        b.append(reinterpret_cast<const char*>(&chunk), 8);
        b += std::string("\0\0\0\0\x02\0\0\0\0\0", 10);
        cases.push_back({"name longer than the version allows", b,
                         "its header holds a name longer than 31 characters"});
    }
    {
        // An int that claims 8 bytes: OpenEXR's reader takes 4 and reads
        // the other 4 as the next attribute's name.
        std::string b = HandMade::picture(1, 1, 0, "").bytes;
        b.pop_back();
        b += std::string("extra\0int\0\x08\0\0\0\x01\0\0\0\x02\0\0\0\0", 23);
        uint64_t chunk = b.size() + 8;
        b.append(reinterpret_cast<const char*>(&chunk), 8);
        b += std::string("\0\0\0\0\x02\0\0\0\0\0", 10);
        cases.push_back({"fixed-size attribute claiming another size", b,
                         "its attribute 'extra' of type int claims 8 bytes where that type has 4"});
    }
    {
        // 8000 lines of 8000 pixels, uncompressed: 8000 table entries that
        // all point at the one chunk the file holds.
        HandMade h = HandMade::picture(8000, 8000, 0, "");
        uint64_t chunk = h.bytes.size() + 8000 * 8;
        std::string b = h.bytes;
        for (int i = 0; i < 8000; ++i)
            b.append(reinterpret_cast<const char*>(&chunk), 8);
        HandMade body(0);
        body.bytes.clear();
        body.put32(0);
        body.put32(16000);
        b += body.bytes + std::string(16000, '\0');
        cases.push_back({"table pointing at one chunk", b, "is cut short or damaged: 1 of its 8000 chunks"});
    }
    Imf::Header real = RgbaHeader(Imf::HALF, Imf::ZIPS_COMPRESSION);
    WriteParts(file("real.exr"), {real});
    std::string whole = ReadFile(file("real.exr"));
    cases.push_back({"cut short", whole.substr(0, whole.size() * 6 / 10), "is cut short or damaged"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path in = file("lying.exr");
        std::ofstream(in, std::ios::binary) << c.bytes;
        Result r = Tintpick({"render", in.string(), file("out.exr").string()});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(in.string() + ": cannot read: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (kPeakMemoryMeasured)
            EXPECT_LT(r.peakKb, 100 * 1024);
        EXPECT_FALSE(fs::exists(file("out.exr")));
    }

    // The table left as zeros: the chunks are there, so the file reads.
    size_t table = whole.size();
    // The table follows the header's closing null byte; its first entry
    // is the offset of the first chunk, right after the table.
    uint64_t first = 0;
    for (size_t at = 8; at + 8 <= whole.size(); ++at) {
        std::memcpy(&first, whole.data() + at, 8);
        if (first == at + kHeight * 8 && whole[at - 1] == '\0') {
            table = at;
            break;
        }
    }
    ASSERT_LT(table, whole.size()) << "no chunk table found";
    std::string zeroed = whole;
    std::fill(zeroed.begin() + ptrdiff_t(table), zeroed.begin() + ptrdiff_t(table + kHeight * 8), '\0');
    std::ofstream(file("zeroed.exr"), std::ios::binary) << zeroed;
    Result r = Tintpick({"render", file("zeroed.exr").string(), file("out.exr").string(), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Imf::MultiPartInputFile a(file("real.exr").c_str()), b(file("out.exr").c_str());
    std::vector<float> va = ReadLevel(a, 0), vb = ReadLevel(b, 0);
    ASSERT_EQ(va.size(), vb.size());
    for (size_t i = 0; i < va.size(); ++i)
        ASSERT_NEAR(va[i], vb[i], 0.5f / 255 + 1e-3f) << "sample " << i;
}
