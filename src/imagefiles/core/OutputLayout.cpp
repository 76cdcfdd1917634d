// OutputLayout.cpp: choosing what a rendered frame is written as.

#include "OutputLayout.h"

#include "Orientation.h"

#include <algorithm>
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

// The type of those a format holds that comes nearest to `want`.
SampleType
NearestHeld(const FormatTraits& traits, SampleType want)
{
    for (SampleType t : Preferences(want))
        if (Holds(traits, t))
            return t;
    return traits.samples.front();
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
        // An offset of 0, 0 (what many writers put in every file) says
        // nothing another format loses.
        if (a.name == "png:oFFs" && a.data.size() >= 8
            && std::all_of(a.data.begin(), a.data.begin() + 8, [](std::byte b) { return b == std::byte {0}; }))
            continue;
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

// Grey or RGB, with alpha or not: as the input, unless the rendered
// pixels or the format say otherwise.
void
ChooseColour(const FormatTraits& traits, const ChannelRoles& roles, const refhost::Frame& rendered,
             OutputLayout& layout)
{
    Notes& notes      = layout.notes;
    bool renderedGrey = true, opaque = true;
    for (int32_t y = 0; y < rendered.height(); ++y)
        for (const Pixel8& p : rendered.row(y)) {
            renderedGrey = renderedGrey && p.red == p.green && p.green == p.blue;
            opaque       = opaque && p.alpha == 255;
        }
    bool alpha = layout.alpha = (roles.alpha >= 0 || !opaque) && traits.alpha;
    bool grey = layout.grey = roles.grey && renderedGrey && traits.grey
                              && (!alpha || traits.greyAlpha);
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
}

// The sample type: the input's, or --depth's, as near as the format allows.
// Of a file that mixes sample types (half colour, a float Z), the colour's.
SampleType
ChooseSampleType(const std::filesystem::path& path, const FormatTraits& traits,
                 const ImageData& in, const ChannelRoles& roles, Depth depth, Notes& notes)
{
    std::optional<SampleType> asked = Chosen(depth);
    SampleType inColour = in.channelTypes.empty() || roles.red < 0 ? in.sample
                                                                   : in.channelTypes[roles.red];
    SampleType want = asked.value_or(inColour);
    SampleType type = NearestHeld(traits, want);
    if (asked && type != *asked)
        throw ImageError(path.string() + ": cannot write: " + DepthProblem(traits, depth));
    if (type != want)
        notes.push_back(std::string("written as ") + SampleTypeName(type) + ": " + traits.name
                        + " files hold no " + SampleTypeName(want) + " samples");
    return type;
}

// The input's attributes, but those of its own compression when the format
// changes; the other parts of a multi-part file, which go through to the
// same format and are said to be left out of any other.
void
PassAttributes(const FormatTraits& traits, const ImageData& in, ImageData& out, Notes& notes)
{
    out.attributes = in.attributes;
    if (in.format != traits.name) {
        out.erase("compression");
        out.erase("CompressionQuality");
    }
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
    // The orientation goes where the output holds it: TIFF's tag, or the
    // Exif block (JPEG, PNG, WebP carry it as it is); else it is lost.
    if (int o = OrientationOf(in); o != 1) {
        bool exif = traits.name == "jpeg" || traits.name == "png" || traits.name == "webp";
        const Attribute* block = out.find("ExifBlock");
        bool held = traits.name == "tiff"
                    || (exif && block
                        && ExifOrientation(block->data.data(), block->data.size()) == o);
        if (!held)
            notes.push_back("the input's orientation (" + std::to_string(o) + ": "
                            + OrientationText(o) + ") is left out: " + traits.name
                            + " files written here do not hold it, so the output shows the "
                              "picture as stored");
    }
    // IPTC (in Photoshop's resources) goes to JPEG's APP13 and TIFF's tag;
    // a TIFF's IPTC-NAA record goes to a TIFF output as its own tag, and to
    // a JPEG as Photoshop's resources. Other formats hold neither.
    bool holdsIptc = traits.name == "jpeg" || traits.name == "tiff";
    if (const Attribute* iptc = out.find("tiff:IptcResources")) {
        if (traits.name == "jpeg" && !out.find("PhotoshopResources")) {
            std::vector<std::byte> resource = iptc->data;
            out.setBytes("PhotoshopResources", resource.data(), resource.size());
        }
        else if (!holdsIptc)
            notes.push_back("the input's IPTC record is left out: " + traits.name
                            + " files written here do not hold it");
        out.erase("tiff:IptcResources");
    }
    if (const Attribute* irb = out.find("PhotoshopResources"); irb && !holdsIptc) {
        notes.push_back("the input's Photoshop resources (IPTC and the like) are left out: "
                        + traits.name + " files written here do not hold them");
        out.erase("PhotoshopResources");
    }
    // A CMYK JPEG is read as RGB (a CMYK TIFF's writer says so itself).
    if (in.format == "jpeg" && !in.string("jpeg:ColorSpace").empty()) {
        notes.push_back("written as RGB: the input's " + in.string("jpeg:ColorSpace")
                        + " inks are not kept");
        out.erase("jpeg:ColorSpace");
    }
    // A profile of other colours than those written would mislead a
    // colour-managed reader (a CMYK profile on RGB pixels).
    if (const Attribute* icc = out.find("ICCProfile"); icc && icc->data.size() >= 20) {
        std::string space(reinterpret_cast<const char*>(icc->data.data()) + 16, 4);
        if (space == "CMYK" || space == "Lab " || space == "XYZ ") {
            notes.push_back("the ICC profile is left out: it describes " + space
                            + " colour, and the picture is written as RGB or grey");
            out.erase("ICCProfile");
        }
    }
}

// A JPEG's chroma subsampling (jpeg:subsampling, which the JPEG writer
// goes by): the one asked for, else a JPEG input's own, else the default;
// said when it is not the input's. Other formats hold none.
void
ChooseSubsampling(const FormatTraits& traits, const ImageData& in, bool grey,
                  const std::string& asked, ImageData& out, Notes& notes)
{
    out.erase("jpeg:subsampling");
    if (traits.name != "jpeg" || grey)
        return;
    std::string input  = in.format == "jpeg" ? in.string("jpeg:subsampling") : "";
    std::string chosen = !asked.empty() ? asked : !input.empty() ? input : kDefaultSubsampling;
    if (!input.empty() && chosen != input)
        notes.push_back("written with " + chosen + " chroma subsampling, the input's is " + input
                        + " (--subsampling " + input + " keeps it)");
    out.setString("jpeg:subsampling", chosen);
}

}  // namespace

std::string
DepthProblem(const FormatTraits& traits, Depth depth)
{
    if (auto want = Chosen(depth); want && !Holds(traits, *want))
        return traits.name + " files hold no " + SampleTypeName(*want) + " samples";
    return "";
}

OutputLayout
ChooseOutputLayout(const std::filesystem::path& path, const FormatTraits& traits,
                   const refhost::Frame& rendered, const InputImage& source, Depth depth,
                   const std::string& subsampling)
{
    OutputLayout layout;
    Notes& notes        = layout.notes;
    ImageData& out      = layout.picture;
    const ImageData& in = source.file;
    ChannelRoles roles  = FindRoles(in);

    ChooseColour(traits, roles, rendered, layout);
    const bool grey = layout.grey, alpha = layout.alpha;
    std::optional<SampleType> asked = Chosen(depth);
    SampleType type = ChooseSampleType(path, traits, in, roles, depth, notes);

    // The channels: colour, alpha, then the input's others.
    std::vector<int>& extras = layout.others;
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

    out.format = traits.name;
    out.channels = grey ? std::vector<std::string> {"Y"}
                        : std::vector<std::string> {"R", "G", "B"};
    if (grey && in.channels.size() > size_t(roles.red))
        out.channels[0] = in.channels[roles.red];
    if (alpha) {
        out.alphaChannel = int(out.channels.size());
        out.channels.push_back("A");
    }
    int colourChannels = layout.colourChannels = int(out.channels.size());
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

    PassAttributes(traits, in, out, notes);
    ChooseSubsampling(traits, in, grey, subsampling, out, notes);

    const Window& layer = source.layer;
    if (traits.windows) {
        out.dataWindow    = layer;
        out.displayWindow = in.displayWindow;
    } else {
        out.dataWindow = out.displayWindow = {0, 0, layer.width, layer.height};
    }
    return layout;
}

uint64_t
OutputPictureBytes(const FormatTraits& traits, const ImageData& in, uint64_t layerPixels,
                   Depth depth)
{
    // As WriteImage chooses, taking the larger wherever the rendered
    // pixels decide: RGB rather than grey, and alpha where it may be added.
    ChannelRoles roles = FindRoles(in);
    size_t extras = 0;
    bool mixed    = false;
    SampleType want = Chosen(depth).value_or(in.sample);
    SampleType type = traits.samples.empty() ? want : NearestHeld(traits, want);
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

}  // namespace tintpick
