// The formats OpenImageIO reads and writes, as the installed OpenImageIO
// lists them when the tests run (so a format a newer one adds is covered):
//   - a copy (--blend 1) of a picture oiiotool wrote (ImageMagick where
//     oiiotool cannot) gives back exactly what OpenImageIO reads from it,
//     alpha included, at 8 and 16 bits where the format holds them; written
//     back in its own format it is the same again, or the run says what
//     changed; a format that cannot be written is refused before anything
//     renders (exit 2);
//   - every channel layout the readers produce (grey, grey and alpha, RGB,
//     RGBA, each with another channel beside) goes to every output format
//     whole, or widened or cut with a warning saying so, and never crashes;
//   - a file of several images renders the first and says the others are
//     left out;
//   - a header that declares more than its file holds costs what the file
//     holds.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Libraries under OpenImageIO leave a few bytes allocated at exit (FFmpeg
// in the movie reader, x265 in the HEIF writer): leaks of theirs, not
// ours, in this process and in tintpick's.
constexpr const char* kTheirLeaks = "leak:libavutil.so\nleak:libx265.so\nleak:libde265.so\n";

extern "C" const char*
__lsan_default_suppressions()
{
    return kTheirLeaks;
}

namespace fs = std::filesystem;
using tooltest::Result;

namespace {

// tintpick, told which leaks are not its own.
Result
Tintpick(const std::vector<std::string>& args)
{
    struct Suppressions {
        fs::path file = fs::path(testing::TempDir())
                        / ("tintpick-oiio-leaks-" + std::to_string(getpid()));
        Suppressions() { std::ofstream(file) << kTheirLeaks; }
        ~Suppressions() { fs::remove(file); }
    };
    static const Suppressions suppressions;
    return tooltest::Tintpick(args, {{"LSAN_OPTIONS", "suppressions=" + suppressions.file.string()}});
}

}  // namespace

namespace {

// A file's first image as OpenImageIO reads it, asked for straight alpha.
struct Picture {
    OIIO::ImageSpec spec;
    std::string format;
    std::vector<float> pixels;
    int alpha = -1;  // within the channels (the GIF reader places it past them)

    int channels() const { return spec.nchannels; }
    float at(size_t pixel, int c) const { return pixels[pixel * spec.nchannels + c]; }
    size_t count() const { return size_t(spec.width) * spec.height; }
    // Readers that give colour premultiplied whatever they are asked.
    bool premultiplied() const
    {
        return alpha >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0
               && (format == "openexr" || format == "tiff" || format == "webp");
    }
};

std::optional<Picture>
ReadFirst(const fs::path& path, std::string* why = nullptr)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        if (why)
            *why = OIIO::geterror();
        return std::nullopt;
    }
    Picture p;
    p.spec   = in->spec();
    p.format = in->format_name();
    p.pixels.resize(p.count() * p.spec.nchannels);
    if (!in->read_image(0, 0, 0, p.spec.nchannels, OIIO::TypeDesc::FLOAT, p.pixels.data())) {
        if (why)
            *why = in->geterror();
        return std::nullopt;
    }
    p.alpha = p.spec.alpha_channel < p.spec.nchannels ? p.spec.alpha_channel : -1;
    for (int c = 0; p.alpha < 0 && c < p.spec.nchannels; ++c)
        if (c < int(p.spec.channelnames.size()) && p.spec.channelnames[c] == "A")
            p.alpha = c;
    // Formats that say nothing of alpha get OpenImageIO's default names:
    // the last of two or four is alpha there.
    const std::vector<std::string> rg = {"R", "G"}, rgba = {"R", "G", "B", "A"};
    bool says = p.format == "tiff" || p.format == "openexr" || p.format == "png"
                || p.format == "dpx";
    if (p.alpha < 0 && !says && (p.spec.channelnames == rg || p.spec.channelnames == rgba))
        p.alpha = p.spec.nchannels - 1;
    return p;
}

int
Level(float v)
{
    return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
}

// The formats of one of OpenImageIO's lists ("input_format_list").
std::set<std::string>
FormatList(const char* list)
{
    std::set<std::string> names;
    std::stringstream all(OIIO::get_string_attribute(list));
    for (std::string name; std::getline(all, name, ',');)
        names.insert(name);
    return names;
}

// The first file extension OpenImageIO gives a format, with its dot.
std::string
ExtensionOf(const std::string& format)
{
    std::stringstream all(OIIO::get_string_attribute("extension_list"));
    for (std::string entry; std::getline(all, entry, ';');) {
        size_t colon = entry.find(':');
        if (entry.substr(0, colon) == format)
            return "." + entry.substr(colon + 1, entry.find(',', colon) - colon - 1);
    }
    return "." + format;
}

Result
Oiiotool(const std::vector<std::string>& args)
{
    return RunProcess(OIIOTOOL_EXECUTABLE, args);
}

// w x h pixels, every value one that 8 bits hold exactly (k / 255); alpha,
// when there is one, runs through transparent, opaque and partial values.
std::vector<float>
TestValues(int width, int height, int channels, int alpha)
{
    std::vector<float> v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                int k = (x * 37 + y * 11 + c * 91) % 256;
                if (c == alpha)
                    k = x == 0 ? 0 : x == 1 ? 255 : (x * 53 + y * 29) % 256;
                v.push_back(float(k) / 255.0f);
            }
    return v;
}

void
WriteTiff(const fs::path& path, int width, int height, const std::vector<std::string>& names,
          int alpha, OIIO::TypeDesc type)
{
    OIIO::ImageSpec spec(width, height, int(names.size()), type);
    spec.channelnames.assign(names.begin(), names.end());
    spec.alpha_channel = alpha;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<float> values = TestValues(width, height, int(names.size()), alpha);
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out && out->open(path.string(), spec)
                && out->write_image(OIIO::TypeDesc::FLOAT, values.data()) && out->close())
        << path << ": " << OIIO::geterror();
}

class OiioFormats : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(OIIOTOOL_EXECUTABLE).empty())
            GTEST_SKIP() << "oiiotool is not installed (Debian's openimageio-tools)";
        dir = tooltest::FreshFolder("tintpick-oiio-");
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    fs::path dir;
};

// A run's warnings about one frame (or about its only file).
std::string
WarningsAbout(const std::string& err, const std::string& frame)
{
    std::string found, line;
    std::stringstream lines(err);
    while (std::getline(lines, line))
        if (line.find("warning: " + frame + ":") != std::string::npos)
            found += line + "\n";
    return found;
}

bool
SaysAny(const std::string& text, std::initializer_list<const char*> phrases)
{
    for (const char* p : phrases)
        if (text.find(p) != std::string::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------------
// Round trips of what oiiotool writes.

// The formats OpenImageIO reads.
std::vector<std::string>
Readable()
{
    std::set<std::string> in = FormatList("input_format_list");
    in.erase("null");  // no file format: it makes pixels up (refused, see below)
    return {in.begin(), in.end()};
}

class OiioRoundTrip : public OiioFormats, public testing::WithParamInterface<std::string> {};

// Colour and alpha of `got` against `want`, on the 8-bit grid the effect
// works on: straight values exactly; where the reader of `want` gives
// colour premultiplied, the products within a level. A channel one of them
// lacks counts as opaque alpha. The first difference, or "".
std::string
Difference(const Picture& want, const Picture& got)
{
    if (got.spec.width != want.spec.width || got.spec.height != want.spec.height)
        return "the size differs";
    auto colours = [](const Picture& p) { return p.channels() - (p.alpha >= 0 ? 1 : 0); };
    if (colours(got) != colours(want))
        return std::to_string(colours(got)) + " colour channels, not " + std::to_string(colours(want));
    for (size_t i = 0; i < want.count(); ++i) {
        float wa = want.alpha >= 0 ? want.at(i, want.alpha) : 1.0f;
        float ga = got.alpha >= 0 ? got.at(i, got.alpha) : 1.0f;
        if (Level(wa) != Level(ga))
            return "pixel " + std::to_string(i) + ": alpha " + std::to_string(Level(ga)) + ", not "
                   + std::to_string(Level(wa));
        for (int c = 0; c < colours(want); ++c) {
            float w = want.at(i, c), g = got.at(i, c);
            // Premultiplied where either is, straight where both are.
            bool product = want.premultiplied() || got.premultiplied();
            float wp = want.premultiplied() ? w : w * wa, gp = got.premultiplied() ? g : g * ga;
            bool same = product ? std::abs(Level(wp) - Level(gp)) <= 1 : Level(w) == Level(g);
            if (!same)
                return "pixel " + std::to_string(i) + " channel " + std::to_string(c) + ": "
                       + std::to_string(Level(g)) + ", not " + std::to_string(Level(w));
        }
    }
    return "";
}

}  // namespace



// A copy of what oiiotool wrote is what OpenImageIO reads from it; in the
// same format again it is the same, or the run says what changed; or the
// format is refused before anything renders. RGB and RGBA, at 8 bits and
// at 16 where the format holds them.
TEST_P(OiioRoundTrip, ACopyGivesBackWhatOpenImageIOReads)
{
    const std::string& format = GetParam();
    const std::string ext     = ExtensionOf(format);
    int tried = 0;
    std::string untried;
    for (int channels : {3, 4})
        for (int bits : {8, 16}) {
            std::string label = (channels == 4 ? "RGBA " : "RGB ") + std::to_string(bits) + "-bit";
            SCOPED_TRACE(format + " " + label);
            fs::path case_ = dir / (std::to_string(channels) + "x" + std::to_string(bits));
            fs::create_directories(case_);
            OIIO::TypeDesc type = bits == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
            std::vector<std::string> names = {"R", "G", "B", "A"};
            names.resize(size_t(channels));
            WriteTiff(case_ / "source.tif", 16, 6, names, channels == 4 ? 3 : -1, type);
            fs::path in = case_ / ("in" + ext);
            Result made = Oiiotool({(case_ / "source.tif").string(), "-d", type.c_str(), "-o",
                                    in.string()});
            std::string why, unread;
            std::optional<Picture> want;
            if (made.code == 0)
                want = ReadFirst(in, &unread);
            // Formats oiiotool does not write (or here writes unreadably),
            // made by ImageMagick.
            std::string maker = "oiiotool";
            if (!want && !std::string(CONVERT_EXECUTABLE).empty()) {
                maker = "convert";
                std::vector<std::string> args = {(case_ / "source.tif").string(), "-depth",
                                                 std::to_string(bits), in.string()};
                if (format == "psd")  // run-length coded: OpenImageIO reads no ZIP-coded layers
                    args.insert(args.begin() + 1, {"-compress", "RLE"});
                made = RunProcess(CONVERT_EXECUTABLE, args);
                if (made.code == 0)
                    want = ReadFirst(in, &unread);
            }
            if (made.code != 0)
                why = "neither oiiotool nor convert writes it";
            else if (!want)
                why = "OpenImageIO cannot read what " + maker + " wrote (" + unread + ")";
            else if (want->format != format)
                why = maker + " wrote a " + want->format + " file";
            else if (bits == 16 && want->spec.format.size() < 2)
                why = "the format holds no 16-bit samples";
            else if (channels == 4 && want->alpha < 0)
                why = maker + " writes no alpha into it";
            if (!why.empty()) {
                untried += "  " + format + " " + label + ": " + why + "\n";
                continue;
            }
            if (maker != "oiiotool")
                untried += "  " + format + " " + label + ": made by convert\n";
            ++tried;

            // Read through the tool, written where nothing is lost.
            Result copy = Tintpick({"render", in.string(), (case_ / "copy.tif").string(),
                                    "--blend", "1", "--depth", std::to_string(bits)});
            // OpenImageIO's FITS reader shifts every row by one: refused.
            if (format == "fits") {
                EXPECT_EQ(copy.code, 1) << copy.err;
                EXPECT_NE(copy.err.find("puts every row one row off"), std::string::npos)
                    << copy.err;
                continue;
            }
            ASSERT_EQ(copy.code, 0) << copy.err;
            EXPECT_EQ(copy.err.find("outside 0..1"), std::string::npos) << copy.err;
            EXPECT_EQ(copy.err.find("hold only colour and alpha"), std::string::npos) << copy.err;
            std::optional<Picture> got = ReadFirst(case_ / "copy.tif");
            ASSERT_TRUE(got);
            EXPECT_EQ(got->spec.format, type);
            EXPECT_EQ(Difference(*want, *got), "");

            // Written back in its own format.
            fs::path back = case_ / ("back" + ext);
            Result same = Tintpick({"render", in.string(), back.string(), "--blend", "1"});
            if (same.code == 2) {
                EXPECT_NE(same.err.find(back.string() + ": cannot write: "), std::string::npos)
                    << same.err;
                EXPECT_FALSE(fs::exists(back));
                untried += "  " + format + " " + label + " is refused as an output: " + same.err;
                continue;
            }
            ASSERT_EQ(same.code, 0) << same.err;
            std::optional<Picture> again = ReadFirst(back, &why);
            ASSERT_TRUE(again) << why;
            std::string changed = Difference(*want, *again);
            // JPEG is lossy by design, and its codec says nothing of it:
            // only its channels are checked here.
            if (format == "jpeg" && changed.find("channel ") != std::string::npos)
                changed.clear();
            if (!changed.empty()) {
                EXPECT_TRUE(SaysAny(same.err, {"differ", "reduced to a palette",
                                               "made one or the other"}))
                    << format << " came back changed (" << changed << ") without a word:\n"
                    << same.err;
            }
        }
    std::cout << untried;
    if (tried == 0)
        GTEST_SKIP() << "nothing to compare:\n" << untried;
}

INSTANTIATE_TEST_SUITE_P(Formats, OiioRoundTrip, testing::ValuesIn(Readable()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });



namespace {

// ---------------------------------------------------------------------
// Every channel layout to every output format.

struct Layout {
    const char* label;
    std::vector<std::string> names;  // as an OpenEXR input holds them
};

const Layout kLayouts[] = {
    {"grey", {"Y"}},
    {"grey and alpha", {"Y", "A"}},
    {"RGB", {"R", "G", "B"}},
    {"RGBA", {"R", "G", "B", "A"}},
    {"grey with Z", {"Y", "Z"}},
    {"grey, alpha and Z", {"Y", "A", "Z"}},
    {"RGB with Z", {"R", "G", "B", "Z"}},
    {"RGBA with Z", {"R", "G", "B", "A", "Z"}},
};

// Every format OpenImageIO writes, and the extensions of the formats with
// a codec of their own that OpenImageIO lists under other names.
std::vector<std::string>
OutputExtensions()
{
    std::vector<std::string> extensions;
    for (const std::string& f : FormatList("output_format_list"))
        extensions.push_back(ExtensionOf(f));
    return extensions;
}

class ChannelLayouts : public OiioFormats, public testing::WithParamInterface<std::string> {};

int
IndexOf(const Layout& layout, const char* name)
{
    auto at = std::find(layout.names.begin(), layout.names.end(), name);
    return at == layout.names.end() ? -1 : int(at - layout.names.begin());
}

}  // namespace



// Each layout, one frame of a sequence, to one output format: written
// whole, or each change named in a warning about that frame; never a crash.
TEST_P(ChannelLayouts, AreWrittenWholeOrChangedWithAWarning)
{
    const std::string ext = GetParam();
    const int w = 9, h = 4;
    int frame = 0;
    for (const Layout& layout : kLayouts) {
        ++frame;
        OIIO::ImageSpec spec(w, h, int(layout.names.size()), OIIO::TypeDesc::FLOAT);
        spec.channelnames.assign(layout.names.begin(), layout.names.end());
        spec.alpha_channel = IndexOf(layout, "A");
        std::vector<float> values = TestValues(w, h, spec.nchannels, spec.alpha_channel);
        // OpenEXR holds colour premultiplied.
        if (spec.alpha_channel >= 0)
            for (size_t p = 0; p < size_t(w) * h; ++p)
                for (int c = 0; c < spec.nchannels; ++c)
                    if (layout.names[c] != "A" && layout.names[c] != "Z")
                        values[p * spec.nchannels + c] *= values[p * spec.nchannels + spec.alpha_channel];
        fs::path in = dir / ("in." + std::to_string(frame) + ".exr");
        auto out = OIIO::ImageOutput::create(in.string());
        ASSERT_TRUE(out && out->open(in.string(), spec)
                    && out->write_image(OIIO::TypeDesc::FLOAT, values.data()) && out->close());
    }

    Result r = Tintpick({"render", (dir / "in.#.exr").string(), (dir / ("out.#" + ext)).string(),
                         "--frames", "1-" + std::to_string(frame), "--blend", "1"});
    ASSERT_FALSE(r.signaled) << "the run ended on a signal:\n" << r.err;
    if (r.code == 2) {
        EXPECT_NE(r.err.find("cannot write: "), std::string::npos) << r.err;
        for (int f = 1; f <= frame; ++f)
            EXPECT_FALSE(fs::exists(dir / ("out." + std::to_string(f) + ext)));
        std::cout << "  refused before rendering: " << r.err;
        return;
    }
    ASSERT_EQ(r.code, 0) << r.err;

    frame = 0;
    for (const Layout& layout : kLayouts) {
        ++frame;
        SCOPED_TRACE(std::string(layout.label) + " to " + ext);
        std::string said = WarningsAbout(r.err, "frame " + std::to_string(frame));
        std::optional<Picture> in = ReadFirst(dir / ("in." + std::to_string(frame) + ".exr"));
        std::string why;
        std::optional<Picture> got = ReadFirst(dir / ("out." + std::to_string(frame) + ext), &why);
        ASSERT_TRUE(in && got) << why;
        ASSERT_EQ(got->spec.width, w);
        ASSERT_EQ(got->spec.height, h);

        bool greyIn   = layout.names[0] == "Y";
        int alphaIn   = IndexOf(layout, "A");
        int zIn       = IndexOf(layout, "Z");
        int colourOut = got->channels() - (got->alpha >= 0 ? 1 : 0);
        bool greyOut  = colourOut == 1 || (zIn >= 0 && colourOut == 2 && greyIn);
        if (greyIn && !greyOut) {
            EXPECT_TRUE(SaysAny(said, {"written as RGB"})) << "grey widened unsaid:\n" << r.err;
        }
        if (!greyIn) {
            EXPECT_GE(colourOut, 3) << "colour lost";
        }
        if (alphaIn >= 0 && got->alpha < 0) {
            EXPECT_TRUE(SaysAny(said, {"hold no alpha"})) << "alpha lost unsaid:\n" << r.err;
        }
        int colours = greyOut ? 1 : 3;
        int zOut    = zIn >= 0 && got->channels() > colours + (got->alpha >= 0 ? 1 : 0)
                          ? got->channels() - 1
                          : -1;
        if (zIn >= 0 && zOut < 0) {
            EXPECT_TRUE(SaysAny(said, {"Z are left out"})) << "Z lost unsaid:\n" << r.err;
        }

        // The values: the input's, on the 8-bit grid, unless a warning says
        // why not (a lossy writer, a palette, all-or-nothing alpha).
        // JPEG is lossy by design (its codec says nothing of it).
        bool lossy = got->format == "jpeg"
                     || SaysAny(said, {"differ", "reduced to a palette", "made one or the other"});
        std::string first;
        for (size_t p = 0; p < in->count() && first.empty(); ++p) {
            float a  = alphaIn >= 0 ? in->at(p, alphaIn) : 1.0f;
            float ga = got->alpha >= 0 ? got->at(p, got->alpha) : 1.0f;
            if (got->alpha >= 0 && Level(ga) != Level(a))
                first = "alpha at pixel " + std::to_string(p);
            // Colour where the pixel is not fully transparent (OpenEXR
            // keeps none there).
            for (int c = 0; c < colours && first.empty() && a > 0; ++c) {
                float want = in->at(p, greyIn ? 0 : c) / a;
                float g    = got->at(p, c);
                if (got->premultiplied() ? std::abs(Level(want * ga) - Level(g)) > 1
                                         : Level(want) != Level(g))
                    first = "channel " + std::to_string(c) + " at pixel " + std::to_string(p);
            }
            if (zOut >= 0 && first.empty() && Level(got->at(p, zOut)) != Level(in->at(p, zIn)))
                first = "Z at pixel " + std::to_string(p);
        }
        if (!lossy) {
            EXPECT_EQ(first, "") << "changed without a word:\n" << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ChannelLayouts, testing::ValuesIn(OutputExtensions()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param.substr(1);
                         });



namespace {

std::vector<std::byte>
Bytes(const fs::path& path)
{
    std::string text = ReadFile(path);
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

void
Save(const fs::path& path, const std::vector<std::byte>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void
Put(std::vector<std::byte>& b, size_t at, uint32_t v, int size, bool big)
{
    for (int i = 0; i < size; ++i)
        b[at + i] = std::byte(v >> (8 * (big ? size - 1 - i : i)));
}

void
Replace(std::vector<std::byte>& b, const std::string& from, const std::string& to)
{
    std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "no '" << from << "' in the header";
    text.replace(at, from.size(), to);
    b.assign(reinterpret_cast<const std::byte*>(text.data()),
             reinterpret_cast<const std::byte*>(text.data()) + text.size());
}

// A header of a small, true file rewritten to declare w x h pixels.
struct Lie {
    const char* extension;
    bool imageMagick;  // made by ImageMagick (oiiotool does not write it)
    void (*declare)(std::vector<std::byte>& file, uint32_t w, uint32_t h);
};

const Lie kLies[] = {
    {".bmp", false, [](auto& b, uint32_t w, uint32_t h) { Put(b, 18, w, 4, false), Put(b, 22, h, 4, false); }},
    {".tga", false, [](auto& b, uint32_t w, uint32_t h) { Put(b, 12, w, 2, false), Put(b, 14, h, 2, false); }},
    {".sgi", false, [](auto& b, uint32_t w, uint32_t h) { Put(b, 6, w, 2, true), Put(b, 8, h, 2, true); }},
    {".iff", false, [](auto& b, uint32_t w, uint32_t h) { Put(b, 20, w, 4, true), Put(b, 24, h, 4, true); }},
    {".pnm", false, [](auto& b, uint32_t w, uint32_t h) {
         Replace(b, "\n64 32\n", "\n" + std::to_string(w) + " " + std::to_string(h) + "\n"); }},
    {".hdr", false, [](auto& b, uint32_t w, uint32_t h) {
         Replace(b, "-Y 32 +X 64", "-Y " + std::to_string(h) + " +X " + std::to_string(w)); }},
    {".gif", false, [](auto& b, uint32_t w, uint32_t h) {
         Put(b, 6, w, 2, false), Put(b, 8, h, 2, false);
         size_t at = 13 + ((uint8_t(b[10]) & 0x80) ? 3u << ((uint8_t(b[10]) & 7) + 1) : 0);
         while (b[at] == std::byte {0x21}) {  // extensions, to the first image
             at += 2;
             while (b[at] != std::byte {0})
                 at += size_t(b[at]) + 1;
             ++at;
         }
         Put(b, at + 5, w, 2, false), Put(b, at + 7, h, 2, false); }},
    {".rla", false, [](auto& b, uint32_t w, uint32_t h) {
         w = std::min<uint32_t>(w, 32767), h = std::min<uint32_t>(h, 32767);  // 16-bit signed
         for (size_t window : {0, 8})
             Put(b, window + 2, w - 1, 2, true), Put(b, window + 6, h - 1, 2, true); }},
    {".webp", false, [](auto& b, uint32_t w, uint32_t h) {  // lossy: 14 bits a side
         w = std::min<uint32_t>(w, 16383), h = std::min<uint32_t>(h, 16383);
         Put(b, 26, w, 2, false), Put(b, 28, h, 2, false); }},
    {".dds", true, [](auto& b, uint32_t w, uint32_t h) { Put(b, 12, h, 4, false), Put(b, 16, w, 4, false); }},
    // (run-length coded: OpenImageIO reads no ZIP-coded layers)
    {".psd", true, [](auto& b, uint32_t w, uint32_t h) { Put(b, 14, h, 4, true), Put(b, 18, w, 4, true); }},
    {".cin", true, [](auto& b, uint32_t w, uint32_t h) { Put(b, 200, w, 4, true), Put(b, 204, h, 4, true); }},
    {".jp2", true, [](auto& b, uint32_t w, uint32_t h) {
         std::string text(reinterpret_cast<const char*>(b.data()), b.size());
         size_t box = text.find("ihdr"), siz = text.find("\xFF\x51");
         Put(b, box + 4, h, 4, true), Put(b, box + 8, w, 4, true);
         Put(b, siz + 6, w, 4, true), Put(b, siz + 10, h, 4, true); }},
};

void
PrintTo(const Lie& lie, std::ostream* os)
{
    *os << lie.extension;
}

class LyingHeaders : public OiioFormats, public testing::WithParamInterface<Lie> {};

}  // namespace



// A file of 64 x 32 pixels whose header says 65535 x 65535 (more than the
// limit), or 16000 x 16000 (within it), or that is cut to half its
// length: refused, costing what it holds, never rendered with the missing
// rows black.
TEST_P(LyingHeaders, AndFilesCutShortCostWhatTheyHold)
{
    const Lie& lie = GetParam();
    fs::path source = dir / "source.tif", small = dir / (std::string("small") + lie.extension);
    WriteTiff(source, 64, 32, {"R", "G", "B"}, -1, OIIO::TypeDesc::UINT8);
    if (lie.imageMagick) {
        if (std::string(CONVERT_EXECUTABLE).empty())
            GTEST_SKIP() << "ImageMagick's convert is not installed";
        Result made = RunProcess(CONVERT_EXECUTABLE,
                                 {source.string(), "-compress", "RLE", small.string()});
        ASSERT_EQ(made.code, 0) << made.err;
    } else {
        Result made = Oiiotool({source.string(), "-o", small.string()});
        ASSERT_EQ(made.code, 0) << made.err;
    }
    Result plain = Tintpick({"render", small.string(), (dir / "plain.png").string()});
    ASSERT_EQ(plain.code, 0) << "the true file renders: " << plain.err;

    for (uint32_t side : {65535u, 16000u, 0u}) {
        SCOPED_TRACE(side ? std::to_string(side) + " pixels a side" : "cut to half its length");
        std::vector<std::byte> bytes = Bytes(small);
        if (side)
            lie.declare(bytes, side, side);
        else
            bytes.resize(bytes.size() / 2);
        fs::path lying = dir / (std::string("lying") + lie.extension);
        Save(lying, bytes);
        Result r = Tintpick({"render", lying.string(), (dir / "out.png").string()});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_NE(r.err.find(lying.string() + ": cannot read: "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
        // Loading OpenImageIO and the libraries of all its formats takes
        // about 140 MB here; every file under 1 MB stays under 300 MB.
        // (A sanitizer maps shadow memory for the address space reserved
        // for the rows, which is never touched otherwise.)
        if (!TINTPICK_SANITIZED) {
            EXPECT_LT(r.peakKb, 300 * 1024) << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LyingHeaders, testing::ValuesIn(kLies),
                         [](const testing::TestParamInfo<Lie>& info) {
                             return std::string(info.param.extension + 1);
                         });



// An animation or an icon of several sizes: its first image is rendered,
// and the run says the others are left out; a MIP-mapped texture keeps
// its full-size level and says so.
TEST_F(OiioFormats, FilesOfSeveralImagesRenderTheFirstAndSaySo)
{
    WriteTiff(dir / "a.tif", 16, 8, {"R", "G", "B", "A"}, 3, OIIO::TypeDesc::UINT8);
    OIIO::ImageSpec spec(16, 8, 4, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    std::vector<float> grey(16 * 8 * 4, 0.5f);
    auto out = OIIO::ImageOutput::create((dir / "b.tif").string());
    ASSERT_TRUE(out && out->open((dir / "b.tif").string(), spec)
                && out->write_image(OIIO::TypeDesc::FLOAT, grey.data()) && out->close());

    struct Case {
        std::string file;
        std::vector<std::string> make;
        std::string says;
    };
    std::vector<Case> cases = {
        {"anim.gif", {"a.tif", "b.tif", "b.tif", "--siappendall", "-o", "anim.gif"},
         "it holds 3 frames: only the first is rendered, the other 2 are left out"},
        {"sizes.ico", {"a.tif", "b.tif", "--siappend", "-o", "sizes.ico"},
         "it holds 2 images: only the first is rendered, the other is left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args;
        for (const std::string& a : c.make)
            args.push_back(a.find('.') != std::string::npos ? (dir / a).string() : a);
        Result made = Oiiotool(args);
        ASSERT_EQ(made.code, 0) << made.err;
        Result r = Tintpick({"render", (dir / c.file).string(), (dir / "first.tif").string(),
                             "--blend", "1"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::optional<Picture> first = ReadFirst(dir / c.file), got = ReadFirst(dir / "first.tif");
        ASSERT_TRUE(first && got);
        EXPECT_EQ(Difference(*first, *got), "");
    }

    // A movie, through OpenImageIO's reader of what ffmpeg reads.
    if (!std::string(FFMPEG_EXECUTABLE).empty()) {
        Result movie = RunProcess(FFMPEG_EXECUTABLE,
                                  {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                   "-frames:v", "3", "-pix_fmt", "yuv420p",
                                   (dir / "movie.mp4").string()});
        ASSERT_EQ(movie.code, 0) << movie.err;
        Result r = Tintpick({"render", (dir / "movie.mp4").string(), (dir / "frame.tif").string(),
                             "--blend", "1"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("it holds 3 frames: only the first is rendered, the other 2 are "
                             "left out"),
                  std::string::npos)
            << r.err;
        std::optional<Picture> first = ReadFirst(dir / "movie.mp4"), got = ReadFirst(dir / "frame.tif");
        ASSERT_TRUE(first && got);
        EXPECT_EQ(Difference(*first, *got), "");
    }

    if (std::string(CONVERT_EXECUTABLE).empty())
        GTEST_SKIP() << "ImageMagick's convert is not installed: no MIP-mapped DDS to try";
    Result made = RunProcess(CONVERT_EXECUTABLE, {(dir / "a.tif").string(), "-define",
                                                  "dds:mipmaps=2", (dir / "mips.dds").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    Result r = Tintpick({"render", (dir / "mips.dds").string(), (dir / "full.tif").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("its smaller MIP levels are left out"), std::string::npos) << r.err;
    std::optional<Picture> got = ReadFirst(dir / "full.tif");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->spec.width, 16);
}

// OpenImageIO's ico reader writes past its buffer on icons with a
// transparency mask whose width is not a multiple of 8: such a file is
// refused, not read (and icons the tool writes are 32-bit, which it reads
// whole). A 16-colour icon's samples are 8 bits, whatever the depth of its
// palette's indices.
TEST_F(OiioFormats, IconsAreReadSafelyAndWhole)
{
    WriteTiff(dir / "rgb.tif", 12, 6, {"R", "G", "B"}, -1, OIIO::TypeDesc::UINT8);
    Result made = Oiiotool({(dir / "rgb.tif").string(), "-o", (dir / "narrow.ico").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    Result r = Tintpick({"render", (dir / "narrow.ico").string(), (dir / "out.png").string()});
    EXPECT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("narrow.ico: cannot read: its first icon, 12 pixels wide at 24 bits a "
                         "pixel, is one OpenImageIO's ico reader cannot read safely"),
              std::string::npos)
        << r.err;

    Result written = Tintpick({"render", (dir / "rgb.tif").string(), (dir / "written.ico").string(),
                               "--blend", "1"});
    ASSERT_EQ(written.code, 0) << written.err;
    Result back = Tintpick({"render", (dir / "written.ico").string(), (dir / "back.tif").string(),
                            "--blend", "1"});
    ASSERT_EQ(back.code, 0) << back.err;
    std::optional<Picture> want = ReadFirst(dir / "rgb.tif"), got = ReadFirst(dir / "back.tif");
    ASSERT_TRUE(want && got);
    EXPECT_EQ(Difference(*want, *got), "");

    if (std::string(CONVERT_EXECUTABLE).empty())
        GTEST_SKIP() << "ImageMagick's convert is not installed: no 16-colour icon to try";
    WriteTiff(dir / "wide.tif", 24, 6, {"R", "G", "B"}, -1, OIIO::TypeDesc::UINT8);
    made = RunProcess(CONVERT_EXECUTABLE, {(dir / "wide.tif").string(), "-colors", "16",
                                           (dir / "palette.ico").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    Result palette = Tintpick({"render", (dir / "palette.ico").string(),
                               (dir / "palette.tif").string(), "--blend", "1"});
    ASSERT_EQ(palette.code, 0) << palette.err;
    want = ReadFirst(dir / "palette.ico");
    got  = ReadFirst(dir / "palette.tif");
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->spec.get_int_attribute("oiio:BitsPerSample"), 8);
    EXPECT_EQ(Difference(*want, *got), "");
}

// GIF is written through giflib: a copy keeps its transparency (all or
// nothing, as GIF holds it) and, at 255 colours or fewer, every colour
// exactly; the comment goes with it. OpenImageIO's writer dropped the
// transparency of every GIF copy and merged colours of small palettes.
TEST_F(OiioFormats, GifCopiesKeepTransparencyAndTheirColours)
{
    const int w = 100, h = 60;
    OIIO::ImageSpec spec(w, h, 4, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("ImageDescription", "a test card");
    std::vector<unsigned char> pixels(size_t(w) * h * 4);  // 60 colours
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &pixels[(size_t(y) * w + x) * 4];
            bool hole        = x >= 10 && x < 60 && y >= 5 && y < 55;  // 2,500 pixels
            p[0] = (unsigned char)(x / 10 * 25), p[1] = (unsigned char)(y / 10 * 40), p[2] = 90;
            p[3] = hole ? 0 : 255;
        }
    auto out = OIIO::ImageOutput::create((dir / "in.png").string());
    ASSERT_TRUE(out && out->open((dir / "in.png").string(), spec)
                && out->write_image(OIIO::TypeDesc::UINT8, pixels.data()) && out->close());
    // PNG to GIF, then GIF to GIF: the copy of a GIF tintpick did not make
    // first is the same once the first GIF exists.
    Result first = Tintpick({"render", (dir / "in.png").string(), (dir / "a.gif").string(),
                             "--blend", "1"});
    ASSERT_EQ(first.code, 0) << first.err;
    Result copy = Tintpick({"render", (dir / "a.gif").string(), (dir / "b.gif").string(),
                            "--blend", "1"});
    ASSERT_EQ(copy.code, 0) << copy.err;
    EXPECT_EQ(copy.err.find("reduced to a palette"), std::string::npos) << copy.err;
    for (const char* name : {"a.gif", "b.gif"}) {
        std::optional<Picture> got = ReadFirst(dir / name);
        ASSERT_TRUE(got) << name;
        ASSERT_EQ(got->spec.nchannels, 4) << name;
        int clear = 0, wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* p = &got->pixels[(size_t(y) * w + x) * 4];
                const unsigned char* q = &pixels[(size_t(y) * w + x) * 4];
                if (p[3] == 0) {
                    ++clear;
                    continue;
                }
                for (int c = 0; c < 3; ++c)
                    wrong += std::lround(p[c] * 255) != q[c];
            }
        EXPECT_EQ(clear, 2500) << name;
        EXPECT_EQ(wrong, 0) << name;
    }
}

// What OpenImageIO's GIF reader leaves unsaid is read from the file's
// blocks: its comments (kept as the Comment), every image it holds, and a
// first image smaller than the screen it lies on; each said or kept.
TEST_F(OiioFormats, GifCommentsFramesAndScreenAreSaid)
{
    OIIO::ImageSpec spec(8, 4, 3, OIIO::TypeDesc::UINT8);
    std::vector<unsigned char> pixels(8 * 4 * 3, 100);
    auto out = OIIO::ImageOutput::create((dir / "in.png").string());
    ASSERT_TRUE(out && out->open((dir / "in.png").string(), spec)
                && out->write_image(OIIO::TypeDesc::UINT8, pixels.data()) && out->close());
    ASSERT_EQ(Tintpick({"render", (dir / "in.png").string(), (dir / "one.gif").string(),
                        "--blend", "1"}).code, 0);
    std::vector<std::byte> one = Bytes(dir / "one.gif");
    // Its image (from the descriptor to the trailer) twice, a comment
    // before each, on a screen of 20 x 10.
    size_t image = 13 + ((uint8_t(one[10]) & 0x80) ? 3u << ((uint8_t(one[10]) & 7) + 1) : 0);
    std::vector<std::byte> gif(one.begin(), one.begin() + long(image));
    std::vector<std::byte> body(one.begin() + long(image), one.end() - 1);
    auto comment = [&](const std::string& text) {
        for (char c : std::string("\x21\xFE", 2) + char(text.size()) + text + '\0')
            gif.push_back(std::byte(c));
    };
    comment("first");
    gif.insert(gif.end(), body.begin(), body.end());
    comment("second");
    gif.insert(gif.end(), body.begin(), body.end());
    gif.push_back(std::byte {0x3B});
    Put(gif, 6, 20, 2, false), Put(gif, 8, 10, 2, false);
    Save(dir / "two.gif", gif);
    Result r = Tintpick({"render", (dir / "two.gif").string(), (dir / "out.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("it holds 2 images: only the first is rendered"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its first image is 8 x 4 pixels at 0,0 on a screen of 20 x 10"),
              std::string::npos) << r.err;
    std::optional<Picture> got = ReadFirst(dir / "out.png");
    ASSERT_TRUE(got);
    std::string texts = std::string(got->spec.get_string_attribute("ImageDescription")) + "|"
                        + std::string(got->spec.get_string_attribute("Comment"));
    EXPECT_NE(texts.find("first"), std::string::npos) << texts;
    EXPECT_NE(texts.find("second"), std::string::npos) << texts;
}

// OpenImageIO's null format makes pixels up from nothing: a file of that
// name is refused, whatever it holds.
TEST_F(OiioFormats, TheNullFormatIsNoPictureToRead)
{
    std::ofstream(dir / "garbage.null") << "not a picture";
    Result r = Tintpick({"render", (dir / "garbage.null").string(), (dir / "out.png").string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("garbage.null: cannot read: OpenImageIO's null format holds no pixels"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// WebP goes through libwebp: written lossless, every pixel comes back as
// rendered, the colour under fully transparent pixels and partial alpha
// included, with the ICC profile; an animation renders its first frame.
TEST_F(OiioFormats, WebpKeepsEveryPixelAndItsProfile)
{
    const int w = 16, h = 6;
    OIIO::ImageSpec spec(w, h, 4, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<unsigned char> profile(300);
    for (size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<unsigned char>(i * 7);
    spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(profile.size())),
                   profile.data());
    std::vector<float> values = TestValues(w, h, 4, 3);
    auto out = OIIO::ImageOutput::create((dir / "in.tif").string());
    ASSERT_TRUE(out && out->open((dir / "in.tif").string(), spec)
                && out->write_image(OIIO::TypeDesc::FLOAT, values.data()) && out->close());

    Result to = Tintpick({"render", (dir / "in.tif").string(), (dir / "out.webp").string(),
                          "--blend", "1"});
    ASSERT_EQ(to.code, 0) << to.err;
    EXPECT_EQ(to.err.find("warning:"), std::string::npos) << to.err;
    Result back = Tintpick({"render", (dir / "out.webp").string(), (dir / "back.tif").string(),
                            "--blend", "1"});
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.err.find("warning:"), std::string::npos) << back.err;
    std::optional<Picture> want = ReadFirst(dir / "in.tif"), got = ReadFirst(dir / "back.tif");
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->channels(), 4);
    for (size_t i = 0; i < want->pixels.size(); ++i)
        ASSERT_EQ(Level(got->pixels[i]), Level(want->pixels[i])) << "sample " << i;
    const OIIO::ParamValue* icc = got->spec.find_attribute("ICCProfile");
    ASSERT_TRUE(icc);
    EXPECT_EQ(std::vector<unsigned char>(static_cast<const unsigned char*>(icc->data()),
                                         static_cast<const unsigned char*>(icc->data())
                                             + icc->type().size()),
              profile);

    Result movie = RunProcess(FFMPEG_EXECUTABLE,
                              {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                               "-frames:v", "3", "-c:v", "libwebp_anim", "-lossless", "1",
                               (dir / "anim.webp").string()});
    if (movie.code != 0)
        GTEST_SKIP() << "ffmpeg writes no animated WebP here: " << movie.err;
    Result first = Tintpick({"render", (dir / "anim.webp").string(), (dir / "first.tif").string(),
                             "--blend", "1"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.err.find("it holds 3 frames: only the first is rendered"), std::string::npos)
        << first.err;
    std::optional<Picture> frame = ReadFirst(dir / "anim.webp"), copy = ReadFirst(dir / "first.tif");
    ASSERT_TRUE(frame && copy);
    EXPECT_EQ(Difference(*frame, *copy), "");
}

// The comments OpenImageIO's PNM and JPEG 2000 readers leave out are read
// from the file (every `#` line of a PNM header; a codestream's text COM
// segments) and kept as the Comment.
TEST_F(OiioFormats, PnmAndJpeg2000CommentsAreKept)
{
    std::string ppm = "P6\n# Made by a scanner\n4 # width\n2\n255\n" + std::string(4 * 2 * 3, '\x50');
    std::ofstream(dir / "in.ppm", std::ios::binary) << ppm;
    Result r = Tintpick({"render", (dir / "in.ppm").string(), (dir / "ppm.png").string(),
                         "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::optional<Picture> got = ReadFirst(dir / "ppm.png");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->spec.get_string_attribute("Comment"), "Made by a scanner\nwidth");
    EXPECT_NEAR(got->pixels[0], 0x50 / 255.0f, 0.01f);

    Result made = RunProcess(FFMPEG_EXECUTABLE, {"-v", "error", "-f", "lavfi", "-i",
                                                 "color=gray:size=16x8", "-frames:v", "1", "-c:v",
                                                 "jpeg2000", "-format", "j2k",
                                                 (dir / "ffmpeg.j2k").string()});
    if (made.code != 0)
        GTEST_SKIP() << "ffmpeg (Debian: ffmpeg) wrote no JPEG 2000 codestream: " << made.err;
    // A comment of our own after the SIZ segment, beside ffmpeg's.
    std::vector<std::byte> j2k = Bytes(dir / "ffmpeg.j2k");
    ASSERT_GT(j2k.size(), 8u);
    ASSERT_EQ(uint8_t(j2k[0]) << 24 | uint8_t(j2k[1]) << 16 | uint8_t(j2k[2]) << 8 | uint8_t(j2k[3]),
              0xFF4FFF51) << "not a bare codestream";
    size_t siz = 4 + (size_t(uint8_t(j2k[4])) << 8 | uint8_t(j2k[5]));
    ASSERT_LT(siz, j2k.size());
    std::string com = std::string("\xFF\x64\x00\x12\x00\x01", 6) + "Studio, take 4";
    j2k.insert(j2k.begin() + long(siz), reinterpret_cast<const std::byte*>(com.data()),
               reinterpret_cast<const std::byte*>(com.data() + com.size()));
    Save(dir / "in.j2k", j2k);
    r = Tintpick({"render", (dir / "in.j2k").string(), (dir / "j2k.png").string(), "--blend", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::optional<Picture> copy = ReadFirst(dir / "j2k.png");
    ASSERT_TRUE(copy);
    std::string comment = copy->spec.get_string_attribute("Comment");
    EXPECT_NE(comment.find("Studio, take 4"), std::string::npos) << comment;
    EXPECT_NE(comment.find("Lavc"), std::string::npos) << comment;
}

// A 10-bit DPX (which OpenImageIO reads) cut short is refused: its reader
// gave the missing rows as garbage, and the run said nothing.
TEST_F(OiioFormats, ATenBitDpxCutShortIsRefused)
{
    fs::path source = dir / "source.tif", small = dir / "small.dpx", cut = dir / "cut.dpx";
    WriteTiff(source, 64, 32, {"R", "G", "B"}, -1, OIIO::TypeDesc::UINT8);
    Result made = Oiiotool({source.string(), "-d", "uint10", "-o", small.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    Result whole = Tintpick({"render", small.string(), (dir / "whole.png").string()});
    ASSERT_EQ(whole.code, 0) << whole.err;
    std::vector<std::byte> bytes = Bytes(small);
    bytes.resize(bytes.size() / 2);
    Save(cut, bytes);
    Result r = Tintpick({"render", cut.string(), (dir / "out.png").string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(cut.string() + ": cannot read: the file ends early: 64 x 32 pixels take "
                                        "at least"),
              std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// A PSD's IPTC record and XMP packet (which OpenImageIO's reader decodes
// into attributes no writer takes) reach JPEG and TIFF whole, and PNG
// keeps the XMP and says the IPTC is left out.
TEST_F(OiioFormats, PsdIptcAndXmpAreKept)
{
    if (std::string(CONVERT_EXECUTABLE).empty())
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    WriteTiff(dir / "source.tif", 16, 8, {"R", "G", "B"}, -1, OIIO::TypeDesc::UINT8);
    Result made = RunProcess(CONVERT_EXECUTABLE, {(dir / "source.tif").string(), "-compress",
                                                  "RLE", (dir / "made.psd").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto be32 = [](uint32_t v) {
        return std::string {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    };
    std::string iptcRecord = std::string("\x1C\x02\x50\x00\x06", 5) + "Studio";  // By-line
    iptcRecord += std::string(iptcRecord.size() % 2, '\0');
    std::string iptc = "8BIM" + std::string("\x04\x04\0\0", 4) + be32(uint32_t(iptcRecord.size()))
                       + iptcRecord;
    std::string xmp = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
                      "xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";
    std::string xmpResource = "8BIM" + std::string("\x04\x24\0\0", 4) + be32(uint32_t(xmp.size()))
                              + xmp + std::string(xmp.size() % 2, '\0');
    // The made file's image resources replaced by these two.
    std::string psd = ReadFile(dir / "made.psd");
    ASSERT_GT(psd.size(), 34u);
    auto at32 = [&](size_t at) {
        return uint32_t(uint8_t(psd[at])) << 24 | uint32_t(uint8_t(psd[at + 1])) << 16
               | uint32_t(uint8_t(psd[at + 2])) << 8 | uint32_t(uint8_t(psd[at + 3]));
    };
    size_t resources = 30 + at32(26);
    ASSERT_LT(resources + 4, psd.size());
    psd.replace(resources, 4 + at32(resources),
                be32(uint32_t(iptc.size() + xmpResource.size())) + iptc + xmpResource);
    std::ofstream(dir / "in.psd", std::ios::binary) << psd;
    for (const char* to : {"out.jpg", "out.tif", "out.png"}) {
        Result r = Tintpick({"render", (dir / "in.psd").string(), (dir / to).string(), "--blend", "1"});
        ASSERT_EQ(r.code, 0) << to << "\n" << r.err;
        std::string out = ReadFile(dir / to);
        EXPECT_NE(out.find(xmp), std::string::npos) << to << ": no XMP packet";
        if (std::string(to) == "out.png")
            EXPECT_NE(r.err.find("Photoshop resources (IPTC and the like) are left out"),
                      std::string::npos) << r.err;
        else
            EXPECT_NE(out.find(iptc), std::string::npos) << to << ": no IPTC resource";
    }
}
