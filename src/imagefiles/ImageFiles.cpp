// ImageFiles.cpp: between a file's own layout and the effect's 8-bit frame.

#include "ImageFiles.h"

#include "imagefiles/core/Parallel.h"
#include "imagefiles/core/SampleValues.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/memory/MemoryBudget.h"
#include "imagefiles/safewrite/SafeWrite.h"

// Half floats without Imath's library: its conversion table is not needed.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tintpick {

std::optional<Depth>
ParseDepth(const std::string& text)
{
    if (text == "same")
        return Depth::Same;
    if (text == "8")
        return Depth::Bits8;
    if (text == "16")
        return Depth::Bits16;
    if (text == "half")
        return Depth::Half;
    if (text == "float")
        return Depth::Float;
    return std::nullopt;
}

namespace {

// Which channels are colour and alpha; the rest pass through.
struct Roles {
    int red = -1, green = -1, blue = -1, alpha = -1;
    bool grey = false;  // red = green = blue = the one grey channel
    bool isRole(int c) const { return c == red || c == green || c == blue || c == alpha; }
};

bool
Named(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

Roles
FindRoles(const ImageData& image)
{
    Roles r;
    int n = int(image.channels.size());
    for (int c = 0; c < n; ++c) {
        const std::string& name = image.channels[c];
        if (r.red < 0 && Named(name, {"R", "red"}))
            r.red = c;
        else if (r.green < 0 && Named(name, {"G", "green"}))
            r.green = c;
        else if (r.blue < 0 && Named(name, {"B", "blue"}))
            r.blue = c;
        else if (r.alpha < 0 && Named(name, {"A", "alpha"}))
            r.alpha = c;
    }
    if (image.alphaChannel >= 0)
        r.alpha = image.alphaChannel;
    if (r.red < 0 || r.green < 0 || r.blue < 0) {
        // No named colour: by position, skipping alpha.
        std::vector<int> rest;
        for (int c = 0; c < n; ++c)
            if (c != r.alpha)
                rest.push_back(c);
        if (rest.size() >= 3 && !Named(image.channels[rest[0]], {"Y", "grey", "gray", "L"})) {
            r.red = rest[0], r.green = rest[1], r.blue = rest[2];
        } else if (!rest.empty()) {
            r.red = r.green = r.blue = rest[0];
            r.grey = true;
        }
    }
    return r;
}

}  // namespace

float
GetUnit(const std::byte* p, SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return uint8_t(*p) / 255.0f;
    case SampleType::UInt16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.0f;
    }
    case SampleType::Half: {
        Imath::half h;
        std::memcpy(&h, p, 2);
        return float(h);
    }
    case SampleType::Float: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    }
    return 0;
}

// `bits` below 16 (10, 12): the value as that many bits hold it, with its
// bits repeated into the low ones, so that both a shift and a scale to
// that depth give it back.
void
PutUnit(float v, SampleType t, std::byte* p, int bits)
{
    if (t == SampleType::UInt16 && bits < 16) {
        uint32_t top = (1u << bits) - 1;
        uint32_t q   = uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * float(top)));
        uint16_t w   = uint16_t(q << (16 - bits) | q >> (2 * bits - 16));
        std::memcpy(p, &w, 2);
        return;
    }
    switch (t) {
    case SampleType::UInt8: {
        uint8_t b = uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        std::memcpy(p, &b, 1);
        return;
    }
    case SampleType::UInt16: {
        uint16_t w = uint16_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
        std::memcpy(p, &w, 2);
        return;
    }
    case SampleType::Half: {
        Imath::half h(v);
        std::memcpy(p, &h, 2);
        return;
    }
    case SampleType::Float: std::memcpy(p, &v, 4); return;
    }
}

// 0..1 to a byte; whether the value lay outside what a byte can stand for.
uint8_t
UnitToByte(float v, bool& clipped)
{
    constexpr float kHalfStep = 0.5f / 255.0f;
    if (!(v >= -kHalfStep && v <= 1.0f + kHalfStep))
        clipped = true;  // NaN too
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

uint8_t
SampleToByte(const std::byte* p, SampleType t, bool& clipped)
{
    if (t == SampleType::UInt8)
        return uint8_t(*p);
    if (t == SampleType::UInt16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<uint8_t>((uint32_t(v) * 255 + 32767) / 65535);
    }
    return UnitToByte(GetUnit(p, t), clipped);
}

namespace {

std::string
DepthName(const ImageData& image)
{
    if (image.sample == SampleType::UInt8 && image.bitsPerSample <= 8)
        return "";
    if (image.sample == SampleType::UInt16 || image.sample == SampleType::UInt8)
        return std::to_string(image.bitsPerSample) + "-bit";
    if (image.sample == SampleType::Float && image.bitsPerSample == 64)
        return "64-bit float";
    return SampleTypeName(image.sample);
}

// The sample types to try for a wanted one, best first.
std::vector<SampleType>
Preferences(SampleType want)
{
    using S = SampleType;
    switch (want) {
    case S::UInt8: return {S::UInt8, S::Half, S::UInt16, S::Float};
    case S::UInt16: return {S::UInt16, S::Half, S::Float, S::UInt8};
    case S::Half: return {S::Half, S::Float, S::UInt16, S::UInt8};
    case S::Float: return {S::Float, S::Half, S::UInt16, S::UInt8};
    }
    return {S::UInt8};
}

bool
Holds(const FormatTraits& traits, SampleType t)
{
    return std::find(traits.samples.begin(), traits.samples.end(), t) != traits.samples.end();
}

std::optional<SampleType>
Chosen(Depth depth)
{
    switch (depth) {
    case Depth::Same: return std::nullopt;
    case Depth::Bits8: return SampleType::UInt8;
    case Depth::Bits16: return SampleType::UInt16;
    case Depth::Half: return SampleType::Half;
    case Depth::Float: return SampleType::Float;
    }
    return std::nullopt;
}

std::string
Join(const std::vector<std::string>& names)
{
    std::string s;
    for (const auto& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// Whether every value written of `frame` (grey: red alone; alpha when
// written) comes back the same from `bits` bits.
bool
FitsBits(const refhost::Frame& frame, int bits, bool grey, bool alpha)
{
    const uint32_t top = (1u << bits) - 1;
    bool fits[256];
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t q = (v * top * 2 + 255) / 510;  // round(v * top / 255)
        fits[v]    = (q * 255 * 2 + top) / (2 * top) == v;
    }
    for (int32_t y = 0; y < frame.height(); ++y)
        for (const Pixel8& p : frame.row(y))
            if (!fits[p.red] || (!grey && (!fits[p.green] || !fits[p.blue]))
                || (alpha && !fits[p.alpha]))
                return false;
    return true;
}

// The chunks a PNG reader keeps that only the PNG writer writes, named
// when a PNG goes to another format.
void
NotePngOnly(const ImageData& in, Notes& notes)
{
    std::vector<std::string> types;
    for (const Attribute& a : in.attributes) {
        std::string type;
        if (Named(a.name, {"png:bKGD", "png:sBIT", "png:oFFs", "png:cHRM"}))
            type = a.name.substr(4);
        for (const char* prefix : {"png:chunk:", "png:chunkAfterImage:"})
            if (a.name.rfind(prefix, 0) == 0)
                type = a.name.substr(std::strlen(prefix));
        if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    }
    if (!types.empty())
        notes.push_back("left out: the PNG chunk" + std::string(types.size() > 1 ? "s " : " ")
                        + Join(types) + " (only PNG holds " + (types.size() > 1 ? "them" : "it")
                        + ")");
}


// Encoded straight into the temporary file where the codec streams.
void
Encode(const std::filesystem::path& path, ImageData image, Notes& notes)
{
    WriteFileSafely(path, [&](ByteSink& sink) { EncodeImage(path, image, notes, sink); });
}

}  // namespace



InputImage
ReadImage(const std::filesystem::path& path)
{
    InputImage in;
    in.file                = DecodeFile(path, in.notes);
    const ImageData& file  = in.file;
    in.layer               = Union(file.dataWindow, file.displayWindow);
    std::string name       = path == "-" ? "standard input" : path.string();
    if (in.layer.width > 65535 || in.layer.height > 65535)
        throw ImageError(name
                         + ": cannot read: its data and display windows together are larger "
                           "than 65535 pixels on a side");
    FrameShare* share = CurrentFrameShare::get();
    CheckFrameSize(name, uint64_t(in.layer.width), uint64_t(in.layer.height),
                   share ? 0 : sizeof(Pixel8), CurrentReadLimits());
    in.depth               = DepthName(file);
    Roles roles            = FindRoles(file);
    // The frame holds every channel but the others (Z, AOVs), which
    // writing copies from the file's samples; without them the samples
    // are not needed once the frame is made.
    bool others = false;
    for (int c = 0; c < int(file.channels.size()); ++c)
        others = others || !roles.isRole(c);
    if (share)
        share->decoded(file, in.layer, others);
    in.frame               = refhost::Frame(in.layer.width, in.layer.height);
    const Window& data     = file.dataWindow;
    size_t pixelSize       = file.pixelSize();
    size_t sampleSize      = SampleSize(file.sample);
    SampleType type        = file.sample;
    bool divide            = file.associatedAlpha && roles.alpha >= 0;
    std::atomic<long> clippedPixels {0};
    ForRowBands(size_t(data.height), CodecThreads(), [&](size_t y0, size_t y1) {
    long clippedHere = 0;
    for (int32_t y = int32_t(y0); y < int32_t(y1); ++y) {
        const std::byte* src = file.pixels.data() + size_t(y) * data.width * pixelSize;
        Pixel8* dst = &in.frame.at(data.x - in.layer.x, data.y - in.layer.y + y);
        for (int32_t x = 0; x < data.width; ++x, src += pixelSize, ++dst) {
            bool clipped = false;
            if (!divide) {
                dst->red   = SampleToByte(src + roles.red * sampleSize, type, clipped);
                dst->green = SampleToByte(src + roles.green * sampleSize, type, clipped);
                dst->blue  = SampleToByte(src + roles.blue * sampleSize, type, clipped);
                dst->alpha = roles.alpha >= 0
                                 ? SampleToByte(src + roles.alpha * sampleSize, type, clipped)
                                 : 255;
            } else {
                float a = GetUnit(src + roles.alpha * sampleSize, type);
                auto colour = [&](int c) {
                    float v = GetUnit(src + c * sampleSize, type);
                    return UnitToByte(a > 0.0f ? v / a : v, clipped);
                };
                dst->red   = colour(roles.red);
                dst->green = colour(roles.green);
                dst->blue  = colour(roles.blue);
                dst->alpha = UnitToByte(a, clipped);
            }
            clippedHere += clipped;
        }
    }
    clippedPixels += clippedHere;
    });
    in.clippedPixels = clippedPixels;
    if (!others)
        PixelBytes().swap(in.file.pixels);
    return in;
}



uint64_t
OutputPictureBytes(const FormatTraits& traits, const ImageData& in, uint64_t layerPixels,
                   Depth depth)
{
    // As WriteImage chooses, taking the larger wherever the rendered
    // pixels decide: RGB rather than grey, and alpha where it may be added.
    Roles roles   = FindRoles(in);
    size_t extras = 0;
    bool mixed    = false;
    SampleType want = Chosen(depth).value_or(in.sample), type = want;
    if (!traits.samples.empty()) {
        type = traits.samples.front();
        for (SampleType t : Preferences(want))
            if (Holds(traits, t)) {
                type = t;
                break;
            }
    }
    for (int c = 0; c < int(in.channels.size()); ++c)
        if (!roles.isRole(c) && traits.extraChannels) {
            ++extras;
            SampleType stored = in.channelTypes.empty() ? in.sample : in.channelTypes[c];
            mixed = mixed || (traits.mixedChannels && stored != type);
        }
    size_t channels = 3 + (traits.alpha ? 1 : 0) + extras;
    size_t sample   = SampleSize(mixed ? SampleType::Float : type);
    return layerPixels * channels * sample;
}



std::string
CheckWritable(const std::filesystem::path& path, Depth depth)
{
    std::string problem = CheckOutputPath(path);
    if (!problem.empty())
        return problem;
    FormatTraits traits = TraitsFor(path, problem);
    if (traits.name.empty())
        return problem;
    if (auto want = Chosen(depth); want && !Holds(traits, *want))
        return traits.name + " files hold no " + SampleTypeName(*want) + " samples";
    return "";
}



namespace {

// The picture to encode: `rendered` in the layout of `source`, as WriteImage
// says; what changes on the way is added to `notes`.
ImageData
OutputImage(const std::filesystem::path& path, const refhost::Frame& rendered,
            const InputImage& source, Depth depth, Notes& notes)
{
    std::string problem;
    FormatTraits traits = TraitsFor(path, problem);
    if (traits.name.empty())
        throw ImageError(path.string() + ": cannot write: " + problem);
    const ImageData& in = source.file;
    Roles roles         = FindRoles(in);

    bool renderedGrey = true, opaque = true;
    for (int32_t y = 0; y < rendered.height(); ++y)
        for (const Pixel8& p : rendered.row(y)) {
            renderedGrey = renderedGrey && p.red == p.green && p.green == p.blue;
            opaque       = opaque && p.alpha == 255;
        }
    bool alpha = (roles.alpha >= 0 || !opaque) && traits.alpha;
    bool grey  = roles.grey && renderedGrey && traits.grey && (!alpha || traits.greyAlpha);
    if (roles.grey && !renderedGrey)
        notes.push_back("written as RGB: the input is grey, the result is not");
    else if (roles.grey && !grey)
        notes.push_back(alpha ? "written as RGBA: " + traits.name + " files hold no grey with alpha"
                              : "written as RGB: " + traits.name + " files hold no grey");
    if (roles.alpha < 0 && alpha)
        notes.push_back("an alpha channel is added: the input has none, and the result is "
                        "not opaque everywhere");
    if (!traits.alpha && !opaque)
        notes.push_back(traits.name + " files hold no alpha: the result's alpha is left out");

    // The sample type: the input's, or --depth's, as near as the format allows.
    // Of a file that mixes sample types (half colour, a float Z), the colour's.
    std::optional<SampleType> asked = Chosen(depth);
    SampleType inColour = in.channelTypes.empty() || roles.red < 0 ? in.sample
                                                                   : in.channelTypes[roles.red];
    SampleType want = asked.value_or(inColour);
    SampleType type = traits.samples.front();
    for (SampleType t : Preferences(want))
        if (Holds(traits, t)) {
            type = t;
            break;
        }
    if (asked && type != *asked)
        throw ImageError(path.string() + ": cannot write: " + traits.name + " files hold no "
                         + SampleTypeName(*asked) + " samples");
    if (type != want)
        notes.push_back(std::string("written as ") + SampleTypeName(type) + ": " + traits.name
                        + " files hold no " + SampleTypeName(want) + " samples");

    // The channels: colour, alpha, then the input's others.
    std::vector<int> extras;
    for (int c = 0; c < int(in.channels.size()); ++c)
        if (!roles.isRole(c))
            extras.push_back(c);
    if (!extras.empty() && !traits.extraChannels) {
        std::vector<std::string> names;
        for (int c : extras)
            names.push_back(in.channels[c]);
        notes.push_back("channels " + Join(names) + " are left out: " + traits.name
                        + " files hold only colour and alpha");
        extras.clear();
    }

    ImageData out;
    out.format = traits.name;
    out.channels = grey ? std::vector<std::string> {"Y"}
                        : std::vector<std::string> {"R", "G", "B"};
    if (grey && in.channels.size() > size_t(roles.red))
        out.channels[0] = in.channels[roles.red];
    if (alpha) {
        out.alphaChannel = int(out.channels.size());
        out.channels.push_back("A");
    }
    int colourChannels = int(out.channels.size());
    for (int c : extras)
        out.channels.push_back(in.channels[c]);
    out.associatedAlpha = alpha && traits.associated;
    out.sample          = type;
    out.bitsPerSample   = int(SampleSize(type)) * 8;
    if (!asked && type == in.sample && traits.bitsPerSample && in.bitsPerSample > 8
        && in.bitsPerSample < 16)
        out.bitsPerSample = in.bitsPerSample;
    // Fewer than 8 bits (bilevel, 2 and 4-bit grey) hold only some of the
    // rendered values: kept only when every written value is one of them.
    if (!asked && type == SampleType::UInt8 && in.bitsPerSample < 8 && traits.subByte) {
        if (FitsBits(rendered, in.bitsPerSample, grey, alpha))
            out.bitsPerSample = in.bitsPerSample;
        else
            notes.push_back("written at 8 bits per sample: the rendered colours do not fit the "
                            "input's " + std::to_string(in.bitsPerSample) + "-bit samples");
    }
    if (!asked && type == SampleType::Float && in.sample == SampleType::Float
        && in.bitsPerSample == 64)
        notes.push_back("written as 32-bit float: the input's 64-bit float samples are not kept");

    // Extras keep their own stored type where the format has one per channel.
    auto storedType = [&](int c) {
        return in.channelTypes.empty() ? in.sample : in.channelTypes[c];
    };
    if (traits.mixedChannels)
        for (int c : extras)
            if (storedType(c) != type) {
                out.channelTypes.assign(size_t(colourChannels), type);
                for (int e : extras)
                    out.channelTypes.push_back(storedType(e));
                out.sample = SampleType::Float;
                break;
            }

    out.attributes = in.attributes;
    if (in.format != traits.name) {
        out.erase("compression");
        out.erase("CompressionQuality");
    }
    // The other parts of a multi-part file go through to the same format.
    if (in.format == traits.name && in.source) {
        out.part     = in.part;
        out.parts    = in.parts;
        out.partName = in.partName;
        out.source   = in.source;
    } else if (in.parts > 1) {
        notes.push_back("the input's other " + std::to_string(in.parts - 1) + " part"
                        + (in.parts > 2 ? "s are" : " is") + " left out: " + traits.name
                        + " files hold one picture");
    }
    if (in.format == "png" && traits.name != "png")
        NotePngOnly(in, notes);

    Window layer = source.layer;
    if (traits.windows) {
        out.dataWindow    = layer;
        out.displayWindow = in.displayWindow;
    } else {
        out.dataWindow = out.displayWindow = {0, 0, layer.width, layer.height};
    }

    size_t sampleSize = SampleSize(out.sample);
    size_t pixelSize  = out.pixelSize();
    out.pixels.resize(size_t(layer.width) * layer.height * pixelSize);  // zeroed
    ForRowBands(size_t(layer.height), CodecThreads(), [&](size_t y0, size_t y1) {
    std::byte* dst = out.pixels.data() + y0 * size_t(layer.width) * pixelSize;
    if (out.sample == SampleType::UInt8 && !out.associatedAlpha && extras.empty()) {
        for (int32_t y = int32_t(y0); y < int32_t(y1); ++y)
            for (const Pixel8& p : rendered.row(y)) {
                if (grey) {
                    *dst++ = std::byte(p.red);
                } else {
                    *dst++ = std::byte(p.red);
                    *dst++ = std::byte(p.green);
                    *dst++ = std::byte(p.blue);
                }
                if (alpha)
                    *dst++ = std::byte(p.alpha);
            }
    } else {
        for (int32_t y = int32_t(y0); y < int32_t(y1); ++y)
            for (const Pixel8& p : rendered.row(y)) {
                float a = p.alpha / 255.0f, k = out.associatedAlpha ? a : 1.0f;
                std::byte* px = dst;
                int bits = out.bitsPerSample;
                if (grey) {
                    PutUnit(p.red / 255.0f * k, out.sample, px, bits);
                    px += sampleSize;
                } else {
                    for (uint8_t v : {p.red, p.green, p.blue}) {
                        PutUnit(v / 255.0f * k, out.sample, px, bits);
                        px += sampleSize;
                    }
                }
                if (alpha)
                    PutUnit(a, out.sample, px, bits);
                dst += pixelSize;
            }
    }
    });

    // The other channels, untouched, where the input's data window has them.
    if (!extras.empty()) {
        const Window& data = in.dataWindow;
        size_t inPixel = in.pixelSize(), inSample = SampleSize(in.sample);
        for (int32_t y = 0; y < data.height; ++y)
            for (int32_t x = 0; x < data.width; ++x) {
                const std::byte* src = in.pixels.data() + (size_t(y) * data.width + x) * inPixel;
                std::byte* px = out.pixels.data()
                                + (size_t(data.y - layer.y + y) * layer.width + data.x - layer.x + x)
                                      * pixelSize
                                + colourChannels * sampleSize;
                for (int c : extras) {
                    if (in.sample == out.sample)
                        std::memcpy(px, src + c * inSample, sampleSize);
                    else
                        PutUnit(GetUnit(src + c * inSample, in.sample), out.sample, px);
                    px += sampleSize;
                }
            }
    }

    return out;
}

}  // namespace

Notes
WriteImage(const std::filesystem::path& path, const refhost::Frame& rendered,
           const InputImage& source, Depth depth)
{
    Notes notes;
    Encode(path, OutputImage(path, rendered, source, depth, notes), notes);
    return notes;
}

Notes
WriteImage(const std::filesystem::path& path, refhost::Frame&& rendered, const InputImage& source,
           Depth depth)
{
    Notes notes;
    ImageData out = OutputImage(path, rendered, source, depth, notes);
    rendered      = refhost::Frame();
    Encode(path, std::move(out), notes);
    return notes;
}



void
WritePicture(const std::filesystem::path& path, const refhost::Frame& picture)
{
    InputImage plain;
    plain.file.channels      = {"R", "G", "B"};
    plain.file.dataWindow    = {0, 0, picture.width(), picture.height()};
    plain.file.displayWindow = plain.file.dataWindow;
    plain.layer              = plain.file.dataWindow;
    WriteImage(path, picture, plain);
}

}  // namespace tintpick
