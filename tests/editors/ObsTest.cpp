// ObsTest.cpp: the filter inside libobs, started headless under Xvfb by a
// test host of our own (ObsTestHost.cpp) as OBS Studio starts it, with
// frames fed through an asynchronous source as a camera or a media file
// feeds them.
//
// What is held against `tintpick render`:
//   - RGB frames (RGBA, BGRA, BGRX, BGR3, padded rows, stored bottom-up)
//     byte for byte as they leave the filter, and RGBA and BGRA also as
//     OBS then draws them (read back from the GPU);
//   - YUV frames through OBS's own conversion: the picture OBS draws from
//     the filtered frame against `tintpick render` of the picture OBS draws
//     from the unfiltered frame, within 2 levels a channel: the result is
//     8-bit RGB stored as 8-bit YUV and converted again by OBS. The frames
//     vary in luma and alpha and hold one chroma, so that OBS's
//     interpolation of chroma between blocks, which the filter does not
//     do, plays no part; and the sample and the translucent fixture
//     themselves in 4:4:4 YUV with alpha;
//   - in every format, a render that changes nothing (a blend of 1) gives
//     back the frame's very samples, and 10- and 12-bit frames fill with
//     the colour their 8-bit kin fill with;
//   - the properties OBS lists are the module's controls, another module's
//     controls reach it, and a module that fails blacks the frame out and
//     says why in OBS's log.

#include "AppRunners.h"
#include "EditorFixtures.h"
#include "ObsPlanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace editortest;
using obstest::PlanesOf;

constexpr int W = kFixtureWidth, H = kFixtureHeight;

std::vector<uint8_t>
ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void
WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

// RGBA bytes of an 8-bit picture file, as stored.
std::vector<uint8_t>
RgbaOf(const fs::path& png, int* width = nullptr, int* height = nullptr)
{
    Picture p = ReadPicture(png);
    if (width != nullptr)
        *width = p.width;
    if (height != nullptr)
        *height = p.height;
    std::vector<uint8_t> rgba;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 4; ++c)
                rgba.push_back(uint8_t(c < p.channels ? p.at(x, y, c) / 257 : 255));
    return rgba;
}

// An RGB format's bytes from RGBA; `padding` fills BGRX's fourth byte.
std::vector<uint8_t>
PackRgb(const std::string& format, const std::vector<uint8_t>& rgba, bool flip, int w, int h,
        uint8_t padding = 0x5A)
{
    std::vector<uint8_t> out;
    for (int row = 0; row < h; ++row) {
        const uint8_t* p = rgba.data() + size_t(flip ? h - 1 - row : row) * w * 4;
        for (int x = 0; x < w; ++x, p += 4) {
            if (format == "RGBA")
                out.insert(out.end(), {p[0], p[1], p[2], p[3]});
            else if (format == "BGRA")
                out.insert(out.end(), {p[2], p[1], p[0], p[3]});
            else if (format == "BGRX")
                out.insert(out.end(), {p[2], p[1], p[0], padding});
            else
                out.insert(out.end(), {p[2], p[1], p[0]});
        }
    }
    return out;
}

// A YUV frame of one chroma (Cb 118, Cr 140 on the 8-bit scale) whose luma
// (60 to 190) and alpha vary, alpha 0 in the left quarter. Its colours lie
// inside RGB's range, so none is clipped on the way to RGB: a clipped
// colour's chroma is no longer the frame's, and a chroma block holds one.
std::vector<uint8_t>
MakeYuv(const std::string& format, int w, int h)
{
    const int bits = format == "I010" || format == "P010" || format == "I210" ? 10
                     : format == "I412" || format == "YA2L"                   ? 12
                                                                              : 8;
    auto luma  = [&](int x, int y) { return 60 + (x * 3 + y * 5 + (x * y) % 7) % 131; };
    auto alpha = [&](int x, int y) { return x < w / 4 ? 0 : std::min(255, (x - w / 4) * 6 + y * 2); };
    // An 8-bit code on the format's scale, with low bits that vary.
    auto scaled = [&](int code8, int x) {
        return bits == 8 ? code8 : (code8 << (bits - 8)) + (x % (1 << (bits - 8)));
    };
    std::vector<uint8_t> out;
    auto put = [&](int code) {
        if (bits == 8) {
            out.push_back(uint8_t(code));
        } else {
            uint16_t v = uint16_t(format == "P010" ? code << 6 : code);
            out.push_back(uint8_t(v & 0xFF));
            out.push_back(uint8_t(v >> 8));
        }
    };
    const int cb = 118, cr = 140;
    std::vector<obstest::PlaneShape> planes = PlanesOf(format, size_t(w), size_t(h));
    if (format == "YUY2" || format == "YVYU" || format == "UYVY") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; x += 2) {
                int y0 = luma(x, y), y1 = luma(std::min(x + 1, w - 1), y);
                if (format == "YUY2")
                    for (int v : {y0, cb, y1, cr}) put(v);
                else if (format == "YVYU")
                    for (int v : {y0, cr, y1, cb}) put(v);
                else
                    for (int v : {cb, y0, cr, y1}) put(v);
            }
        return out;
    }
    if (format == "AYUV") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int v : {cr, cb, luma(x, y), alpha(x, y)}) put(v);
        return out;
    }
    const size_t sample = bits == 8 ? 1 : 2;
    // Plane 0 luma; then chroma (one interleaved plane for NV12 and P010,
    // else Cb and Cr); then alpha.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(scaled(luma(x, y), x));
    if (format == "Y800")
        return out;
    const bool interleaved = format == "NV12" || format == "P010";
    const size_t chromaPlanes = interleaved ? 1 : 2;
    for (size_t p = 1; p <= chromaPlanes; ++p) {
        const size_t count = planes[p].rowBytes * planes[p].rows / sample;
        for (size_t i = 0; i < count; ++i)
            put(interleaved ? scaled(i % 2 == 0 ? cb : cr, 0) : scaled(p == 1 ? cb : cr, 0));
    }
    if (planes.size() > 1 + chromaPlanes)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                put(bits == 8 ? alpha(x, y) : (alpha(x, y) * 4095 + 127) / 255);
    return out;
}

const char* const kYuvFormats[] = {"NV12", "I420", "I422", "I444", "YVYU", "YUY2", "UYVY",
                                   "I40A", "I42A", "YUVA", "AYUV", "Y800"};
const char* const kDeepFormats[] = {"I010", "P010", "I210", "I412", "YA2L"};

struct Settings {
    std::string json;                // the filter's settings
    std::vector<std::string> flags;  // the same for tintpick render
};

const Settings kFill {R"("sample_point_x": 24, "sample_point_y": 18, "sample_radius": 12,
                        "average_pixel_colors": 2)",
                      {"--point", "24,18", "--radius", "12", "--mode", "all"}};
// The blend is shown and kept as a percentage.
const Settings kAlphaBlend {R"("sample_point_x": 40, "sample_point_y": 30, "sample_radius": 12.5,
                              "average_pixel_colors": 4, "maintain_original_alpha": true,
                              "blend_with_original": 25)",
                            {"--point", "40,30", "--radius", "12.5", "--mode", "including-alpha",
                             "--maintain-alpha", "--blend", "0.25"}};
const Settings kPremultiplied {R"("sample_point_x": 63, "sample_point_y": 0, "sample_radius": 200,
                                 "average_pixel_colors": 3, "maintain_original_alpha": true,
                                 "blend_with_original": 60)",
                               {"--point", "63,0", "--radius", "200", "--mode",
                                "all-premultiplied", "--maintain-alpha", "--blend", "0.6"}};
const Settings kDefaults {"", {}};
const Settings kCopy {R"("blend_with_original": 100)", {"--blend", "1"}};

struct Case {
    std::string name, format;
    int width = W, height = H;
    bool fullRange = false, flip = false, filter = true, readback = false;
    std::string settings;
    fs::path input;
    bool properties = false;
};

class ObsTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestFolder("obs");
        WriteTranslucentFixture(m_dir / "translucent.png", 4);
    }

    fs::path file(const std::string& name) const { return m_dir / name; }

    // Runs the test host on `cases` under Xvfb, with TINTPICK_MODULE set to
    // `module` (unset when empty).
    ProcessResult run(const std::vector<Case>& cases, const fs::path& module = {}) const
    {
        std::string job = "{\"cases\": [";
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            job += std::string(i == 0 ? "" : ",") + "{\"name\": \"" + c.name + "\", \"format\": \""
                   + c.format + "\", \"width\": " + std::to_string(c.width) + ", \"height\": "
                   + std::to_string(c.height) + ", \"full_range\": " + (c.fullRange ? "true" : "false")
                   + ", \"flip\": " + (c.flip ? "true" : "false") + ", \"filter\": "
                   + (c.filter ? "true" : "false") + ", \"input\": \"" + c.input.string()
                   + "\", \"output\": \"" + file(c.name + ".out").string() + "\", \"readback\": \""
                   + (c.readback ? file(c.name + ".rgba").string() : "") + "\", \"properties\": \""
                   + (c.properties ? file(c.name + ".properties").string() : "")
                   + "\", \"settings\": {" + c.settings + "}}";
        }
        job += "]}";
        std::ofstream(file("job.json")) << job;
        return RunObsHost(XVFB_RUN, OBS_TEST_HOST, OBS_PLUGIN, OBS_PLUGIN_DATA, file("job.json"), m_dir,
                          module);
    }

    // tintpick render of `rgba` (w x h) with `flags`, as RGBA bytes.
    std::vector<uint8_t> reference(const std::string& name, const std::vector<uint8_t>& rgba, int w,
                                   int h, const std::vector<std::string>& flags) const
    {
        fs::path in = file(name + ".in.png"), out = file(name + ".want.png");
        WritePicture(in, w, h, 4, rgba);
        TintpickRender(TINTPICK_EXE, in, out, flags);
        return RgbaOf(out);
    }

    fs::path m_dir;
};



// The largest difference between two RGBA pictures, in the colour
// channels and in alpha; where the largest colour difference lies.
struct Largest {
    int colour = 0, alpha = 0;
    size_t at = 0;
};

Largest
Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    Largest d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int diff = std::abs(int(a[i]) - int(b[i]));
        if (i % 4 == 3) {
            d.alpha = std::max(d.alpha, diff);
        } else if (diff > d.colour) {
            d.colour = diff;
            d.at     = i / 4;
        }
    }
    return d;
}



TEST_F(ObsTest, RgbFramesEqualTheCommandsByteForByte)
{
    int sw = 0, sh = 0;
    const std::vector<uint8_t> fixture = RgbaOf(file("translucent.png"));
    const std::vector<uint8_t> sample  = RgbaOf(SAMPLE_PICTURE, &sw, &sh);
    struct Expect {
        Case c;
        std::vector<uint8_t> picture;
        Settings settings;
    };
    std::vector<Expect> expects;
    auto add = [&](Case c, const std::vector<uint8_t>& picture, const Settings& s) {
        c.settings = s.json;
        c.input    = file(c.name + ".raw");
        std::vector<uint8_t> in = picture;
        if (c.format == "BGRX" || c.format == "BGR3")
            for (size_t i = 3; i < in.size(); i += 4)
                in[i] = 255;  // what the effect sees of a format without alpha
        WriteBytes(c.input, PackRgb(c.format, picture, c.flip, c.width, c.height));
        expects.push_back({c, in, s});
    };
    for (const char* format : {"RGBA", "BGRA", "BGRX", "BGR3"})
        for (const auto& [name, s] : {std::pair {"fill", kFill}, std::pair {"alpha-blend", kAlphaBlend},
                                      std::pair {"premultiplied", kPremultiplied},
                                      std::pair {"defaults", kDefaults}}) {
            Case c;
            c.name     = std::string(format) + "-" + name;
            c.format   = format;
            c.readback = std::string(format) == "RGBA" || std::string(format) == "BGRA";
            add(c, fixture, s);
        }
    Case flipped;
    flipped.name = "BGRA-bottom-up";
    flipped.format = "BGRA";
    flipped.flip = true;
    flipped.readback = true;  // OBS draws it top row first, as the picture is
    add(flipped, fixture, kAlphaBlend);
    Case big;
    big.name = "BGRA-sample";
    big.format = "BGRA";
    big.width = sw;
    big.height = sh;
    big.readback = true;
    add(big, sample, {R"("sample_point_x": 70, "sample_point_y": 305, "sample_radius": 40,
                         "average_pixel_colors": 2)",
                      {"--point", "70,305", "--radius", "40", "--mode", "all"}});

    std::vector<Case> cases;
    for (const Expect& e : expects)
        cases.push_back(e.c);
    ProcessResult r = run(cases);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.c.name);
        std::vector<uint8_t> want = reference(e.c.name, e.picture, e.c.width, e.c.height, e.settings.flags);
        std::vector<uint8_t> packed = PackRgb(e.c.format, want, e.c.flip, e.c.width, e.c.height);
        EXPECT_TRUE(ReadBytes(file(e.c.name + ".out")) == packed);
        if (e.c.readback) {
            Largest d = Compare(ReadBytes(file(e.c.name + ".rgba")), want);
            EXPECT_EQ(d.colour, 0) << "at pixel " << d.at;
            EXPECT_EQ(d.alpha, 0);
        }
    }
    EXPECT_EQ(r.err.find("[tintpick]"), std::string::npos) << r.err;
}



TEST_F(ObsTest, YuvFramesAsObsShowsThemEqualTheCommandsWithinStorageRounding)
{
    std::vector<Case> cases;
    for (const char* format : kYuvFormats)
        for (bool full : {false, true}) {
            Case base;
            base.format    = format;
            base.fullRange = full;
            base.readback  = true;
            base.input     = file(std::string(format) + ".raw");
            WriteBytes(base.input, MakeYuv(format, W, H));
            const std::string prefix = std::string(format) + (full ? "-full" : "-limited");
            Case plain = base;
            plain.name   = prefix + "-unfiltered";
            plain.filter = false;
            cases.push_back(plain);
            for (const auto& [name, s] : {std::pair {"fill", kFill}, std::pair {"alpha-blend", kAlphaBlend}}) {
                Case c     = base;
                c.name     = prefix + "-" + name;
                c.settings = s.json;
                cases.push_back(c);
            }
        }
    ProcessResult r = run(cases);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* format : kYuvFormats)
        for (bool full : {false, true}) {
            const std::string prefix = std::string(format) + (full ? "-full" : "-limited");
            const std::vector<uint8_t> shown = ReadBytes(file(prefix + "-unfiltered.rgba"));
            ASSERT_EQ(shown.size(), size_t(W) * H * 4) << prefix;
            for (const auto& [name, s] : {std::pair {"fill", kFill}, std::pair {"alpha-blend", kAlphaBlend}}) {
                SCOPED_TRACE(prefix + "-" + name);
                std::vector<uint8_t> want = reference(prefix + "-" + name, shown, W, H, s.flags);
                Largest d = Compare(ReadBytes(file(prefix + "-" + name + ".rgba")), want);
                EXPECT_LE(d.colour, 2) << "at pixel " << d.at;
                EXPECT_LE(d.alpha, 1);
            }
        }
}



// The sample and the translucent fixture themselves, as a camera without
// chroma subsampling would hand them over (4:4:4 with alpha, one limited
// and one full range): what OBS shows of the filtered frame against
// `tintpick render` of what it shows of the frame unfiltered, within the
// rounding of storing 8-bit results as YUV.
std::vector<uint8_t>
Yuv444(const std::string& format, const std::vector<uint8_t>& rgba, bool full)
{
    // BT.709, as OBS's matrices for these frames are.
    const double kr = 0.2126, kb = 0.0722;
    std::vector<uint8_t> y, cb, cr, a;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const double r = rgba[i] / 255.0, g = rgba[i + 1] / 255.0, b = rgba[i + 2] / 255.0;
        const double luma = kr * r + (1 - kr - kb) * g + kb * b;
        const double u = (b - luma) / (2 * (1 - kb)), v = (r - luma) / (2 * (1 - kr));
        auto code = [](double x) { return uint8_t(std::lround(std::clamp(x, 0.0, 255.0))); };
        y.push_back(code(full ? luma * 255 : 16 + luma * 219));
        cb.push_back(code(128 + u * (full ? 255 : 224)));
        cr.push_back(code(128 + v * (full ? 255 : 224)));
        a.push_back(rgba[i + 3]);
    }
    std::vector<uint8_t> out;
    if (format == "AYUV") {
        for (size_t i = 0; i < y.size(); ++i)
            out.insert(out.end(), {cr[i], cb[i], y[i], a[i]});
    } else {  // YUVA
        for (const auto* plane : {&y, &cb, &cr, &a})
            out.insert(out.end(), plane->begin(), plane->end());
    }
    return out;
}

TEST_F(ObsTest, PicturesInYuvAsObsShowsThemEqualTheCommandsWithinStorageRounding)
{
    int sw = 0, sh = 0;
    struct Picture444 {
        std::string name, format;
        std::vector<uint8_t> rgba;
        int w, h;
        bool full;
        std::vector<Settings> settings;
    };
    const Settings sampleBlend {R"("sample_point_x": 320, "sample_point_y": 180, "sample_radius": 25,
                                  "average_pixel_colors": 4, "maintain_original_alpha": true,
                                  "blend_with_original": 30)",
                                {"--point", "320,180", "--radius", "25", "--mode", "including-alpha",
                                 "--maintain-alpha", "--blend", "0.3"}};
    const std::vector<Picture444> pictures = {
        {"sample", "YUVA", RgbaOf(SAMPLE_PICTURE, &sw, &sh), 0, 0, false, {sampleBlend}},
        {"translucent", "AYUV", RgbaOf(file("translucent.png")), W, H, true,
         {kAlphaBlend, kPremultiplied}},
    };
    std::vector<Case> cases;
    for (const Picture444& p : pictures) {
        Case base;
        base.format    = p.format;
        base.width     = p.w ? p.w : sw;
        base.height    = p.h ? p.h : sh;
        base.fullRange = p.full;
        base.readback  = true;
        base.input     = file(p.name + ".raw");
        WriteBytes(base.input, Yuv444(p.format, p.rgba, p.full));
        Case plain = base;
        plain.name   = p.name + "-unfiltered";
        plain.filter = false;
        cases.push_back(plain);
        for (size_t i = 0; i < p.settings.size(); ++i) {
            Case c     = base;
            c.name     = p.name + "-" + std::to_string(i);
            c.settings = p.settings[i].json;
            cases.push_back(c);
        }
    }
    ProcessResult r = run(cases);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const Picture444& p : pictures) {
        const int w = p.w ? p.w : sw, h = p.h ? p.h : sh;
        const std::vector<uint8_t> shown = ReadBytes(file(p.name + "-unfiltered.rgba"));
        ASSERT_EQ(shown.size(), size_t(w) * h * 4) << p.name;
        for (size_t i = 0; i < p.settings.size(); ++i) {
            const std::string name = p.name + "-" + std::to_string(i);
            SCOPED_TRACE(name);
            std::vector<uint8_t> want = reference(name, shown, w, h, p.settings[i].flags);
            Largest d = Compare(ReadBytes(file(name + ".rgba")), want);
            EXPECT_LE(d.colour, 2) << "at pixel " << d.at;
            EXPECT_LE(d.alpha, 1);
        }
    }
}



TEST_F(ObsTest, FrameComesBackUntouchedWhenTheRenderChangesNothing)
{
    std::vector<Case> cases;
    std::vector<std::string> formats(std::begin(kYuvFormats), std::end(kYuvFormats));
    formats.insert(formats.end(), std::begin(kDeepFormats), std::end(kDeepFormats));
    for (const std::string& format : formats) {
        Case c;
        c.name     = format + "-copy";
        c.format   = format;
        c.settings = kCopy.json;
        c.input    = file(format + ".raw");
        WriteBytes(c.input, MakeYuv(format, W, H));
        cases.push_back(c);
    }
    ProcessResult r = run(cases);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const Case& c : cases)
        EXPECT_TRUE(ReadBytes(file(c.name + ".out")) == ReadBytes(c.input)) << c.name;
}



// 10- and 12-bit frames pass through the effect's 8 bits: their fill is
// the colour of their 8-bit kin's, to within the rounding of 8 bits.
TEST_F(ObsTest, DeepFramesFillWithTheColourOfTheirEightBitKin)
{
    const std::map<std::string, std::string> kin = {
        {"I010", "I420"}, {"P010", "NV12"}, {"I210", "I422"}, {"I412", "I444"}, {"YA2L", "YUVA"}};
    std::vector<Case> cases;
    for (const auto& [deep, eight] : kin)
        for (const std::string& format : {deep, eight}) {
            Case c;
            c.name     = deep + "-" + format + "-fill";
            c.format   = format;
            c.settings = kFill.json;
            c.input    = file(format + ".raw");
            WriteBytes(c.input, MakeYuv(format, W, H));
            cases.push_back(c);
        }
    ProcessResult r = run(cases);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const auto& [deep, eight] : kin) {
        SCOPED_TRACE(deep);
        std::vector<uint8_t> d = ReadBytes(file(deep + "-" + deep + "-fill.out"));
        std::vector<uint8_t> e = ReadBytes(file(deep + "-" + eight + "-fill.out"));
        ASSERT_FALSE(d.empty());
        // The first luma sample of each, on the 0 to 1 scale.
        const int bits = deep == "I412" || deep == "YA2L" ? 12 : 10;
        double deepLuma = (d[0] | d[1] << 8) >> (deep == "P010" ? 6 : 0);
        EXPECT_NEAR(deepLuma / ((1 << bits) - 1), e[0] / 255.0, 1.5 / 255.0);
        // Every luma sample is the fill's, or, where a pixel's 8 bits were
        // the fill's already, its own: within one 8-bit level.
        const int shift = deep == "P010" ? 6 : 0, level = 1 << (bits - 8);
        for (size_t i = 0; i + 1 < size_t(W) * H * 2; i += 2)
            ASSERT_LE(std::abs(((d[i] | d[i + 1] << 8) >> shift) - ((d[0] | d[1] << 8) >> shift)), level)
                << "luma sample " << i / 2;
    }
}



TEST_F(ObsTest, PropertiesAreTheModulesControlsAndSettingsReachIt)
{
    Case c;
    c.name       = "properties";
    c.format     = "BGRA";
    c.input      = file("p.raw");
    c.properties = true;
    WriteBytes(c.input, PackRgb("BGRA", RgbaOf(file("translucent.png")), false, W, H));
    // A radius past the control's range is held to it.
    Case held = c;
    held.name       = "held";
    held.properties = false;
    held.settings   = R"("sample_radius": 500, "average_pixel_colors": 2)";
    ProcessResult r = run({c, held});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string text = ReadFile(file("properties.properties"));
    for (const char* line :
         {"sample_point_x|Sample Point X|float 0..64 step 1|50",
          "sample_point_y|Sample Point Y|float 0..48 step 1|50",
          "sample_radius|Sample Radius|float 0.5..200 step 0.1|10",
          "average_pixel_colors|Average Pixel Colors|list 1=Skip Empty 2=All 3=All Premultiplied "
          "4=Including Alpha|1",
          "maintain_original_alpha|Maintain Original Alpha|bool|false",
          "blend_with_original|Blend With Original|float 0..100 step 0.1|0"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_NE((r.out + r.err).find("'Sample Radius' must be between 0.5 and 200.0; got 500"),
              std::string::npos)
        << r.out << r.err;
    std::vector<uint8_t> want = reference("held", RgbaOf(file("translucent.png")), W, H,
                                          {"--radius", "200", "--mode", "all"});
    EXPECT_TRUE(ReadBytes(file("held.out")) == PackRgb("BGRA", want, false, W, H));
}



TEST_F(ObsTest, OtherModulesControlsAreTheSettings)
{
    Case c;
    c.name     = "other";
    c.format   = "BGRA";
    c.input    = file("o.raw");
    c.settings = R"("channel": 3, "gain": 2.5, "invert": true, "centre_x": 7, "centre_y": 9)";
    WriteBytes(c.input, PackRgb("BGRA", RgbaOf(file("translucent.png")), false, W, H));
    ProcessResult r = run({c}, OTHER_MODULE);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<uint8_t> out = ReadBytes(file("other.out"));
    ASSERT_GE(out.size(), 4u);
    // B, G, R, A: the point's x, Channel × 10 + Invert, round(Gain × 50),
    // the point's y.
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 31);
    EXPECT_EQ(out[2], 125);
    EXPECT_EQ(out[3], 9);
}



// A module that fails, crashes, hangs or is not there: the frame comes out
// black (transparent where the format holds alpha), never as it came in,
// and OBS's log says why. A crash or a hang costs the frame, not OBS: the
// next frame has a new process, and OBS ends as it should.
TEST_F(ObsTest, ModuleThatFailsBlacksTheFrameOutAndSaysWhy)
{
    struct Failing {
        std::string name;
        fs::path module;
        std::string logged;
    };
    const std::vector<Failing> failing = {
        {"render-fails", BAD_RENDER_MODULE,
         "frames come out transparent black, not rendered: the effect module bad_module_render.so "
         "failed: render command failed with code -50"},
        {"missing", m_dir / "nowhere.so",
         "frames come out transparent black, not rendered: cannot load module"},
        {"crashes", CRASHING_MODULE,
         "frames come out transparent black, not rendered: the effect module crashing_module.so "
         "crashed (SIGSEGV) during the render"},
        {"hangs", HANGING_MODULE,
         "frames come out transparent black, not rendered: the effect module hanging_module.so did "
         "not finish the render within 2.0 s; its process was stopped"},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        Case bgra;
        bgra.name   = f.name + "-bgra";
        bgra.format = "BGRA";
        bgra.input  = file("f.raw");
        WriteBytes(bgra.input, PackRgb("BGRA", RgbaOf(file("translucent.png")), false, W, H));
        Case nv12 = bgra;
        nv12.name   = f.name + "-nv12";
        nv12.format = "NV12";
        nv12.input  = file("f12.raw");
        WriteBytes(nv12.input, MakeYuv("NV12", W, H));
        ProcessResult r = run({bgra, nv12}, f.module);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(f.logged), std::string::npos)
            << r.out << r.err;
        for (uint8_t v : ReadBytes(file(bgra.name + ".out")))
            ASSERT_EQ(v, 0);
        std::vector<uint8_t> y = ReadBytes(file(nv12.name + ".out"));
        ASSERT_EQ(y.size(), size_t(W) * H * 3 / 2);
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(y[i], i < size_t(W) * H ? 16 : 128) << "sample " << i;  // limited-range black
    }
}



}  // namespace
