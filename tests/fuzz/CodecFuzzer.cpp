// CodecFuzzer.cpp: libFuzzer targets for our own parsing of image files.
//
// One executable per target, chosen at build time (TINTPICK_FUZZ_TARGET):
//
//   png, jpeg, exr, dpx, tiff  the input is a file of that format. It is
//       decoded by the codec library the tool loads (opened from the build
//       tree, as the tool opens it), and whatever decodes is encoded again
//       and decoded once more: a file the codec wrote must read back, with
//       the same size and channels. Anything else the codec says about the
//       input is an ImageError, never a crash, a hang or a leak.
//   exif  the input is the Exif block a JPEG or PNG carries, written into a
//       TIFF's Exif directory (our own walker of it) and read back, and its
//       orientation read (core/Orientation.h).
//   irb   the input is the Photoshop resources (IPTC) of a JPEG: split over
//       APP13 segments, joined on reading, they must come back byte for byte.
//   gif-blocks  the input is a GIF, whose blocks the general codec walks for
//       what OpenImageIO's reader does not say (oiio/GifBlocks.h): the walk
//       stays within the bytes, and what it finds lies within them.
//   tiff-blocks  the input is a TIFF, whose first directory is walked for
//       its XMP packet, Photoshop resources and IPTC-NAA record
//       (core/TiffBlocks.h): the walk stays within the bytes, and each
//       block it finds lies within them.
//   bmp-profile  the input is a BMP, whose version-5 header is read for the
//       ICC profile it embeds (oiio/BmpProfile.h): a profile found lies
//       within the bytes and is as long as it says.
//   comments  the input is a PNM header or a JPEG 2000 file, whose
//       comments are read (oiio/FileComments.h) both ways: they lie within
//       the bytes.
//   psd-resources  the input is a PSD, whose image resources are walked for
//       the IPTC record and the XMP packet (oiio/PsdResources.h): what is
//       found lies within the bytes.
//   xmp-png, xmp-jpeg  the input is an XMP packet (zero bytes made blanks):
//       through PNG's iTXt or JPEG's APP1 it must come back byte for byte, or
//       be changed or left out with a note.
//
// Frames are limited to 2^22 pixels here, so that a valid but large header
// is refused quickly rather than spending the run on one allocation.

#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/core/Orientation.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/core/TiffBlocks.h"
#include "imagefiles/oiio/BmpProfile.h"
#include "imagefiles/oiio/FileComments.h"
#include "imagefiles/oiio/GifBlocks.h"
#include "imagefiles/oiio/PsdResources.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace tintpick;

const CodecPlugin*
Open(const char* file)
{
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot open %s: %s\n", file, dlerror());
        std::abort();
    }
    auto entry = reinterpret_cast<const CodecPlugin* (*)()>(::dlsym(handle, "TintpickCodecPlugin"));
    const CodecPlugin* plugin = entry ? entry() : nullptr;
    if (!plugin || plugin->version != kCodecPluginVersion) {
        std::fprintf(stderr, "%s is not a codec library of this build\n", file);
        std::abort();
    }
    return plugin;
}

[[noreturn]] void
Finding(const std::string& what)
{
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

SourceFile
Source(const std::string& name, std::vector<std::byte> bytes)
{
    SourceFile source;
    source.path             = name;
    source.name             = name;
    source.bytes            = std::move(bytes);
    source.regular          = false;
    source.limits.maxPixels = uint64_t(1) << 22;
    source.limits.maxBytes  = uint64_t(1) << 28;
    return source;
}

// A small RGB picture carrying one attribute.
ImageData
Carrier(const std::string& attribute, const uint8_t* data, size_t size)
{
    ImageData image;
    image.format     = "png";
    image.dataWindow = image.displayWindow = {0, 0, 3, 2};
    image.channels   = {"R", "G", "B"};
    image.pixels.assign(3 * 2 * 3, std::byte {0x5A});
    if (attribute == "XMPPacket") {
        // A packet is text: no zero bytes.
        std::string text(reinterpret_cast<const char*>(data), size);
        std::replace(text.begin(), text.end(), '\0', ' ');
        image.setString(attribute, text);
    }
    else
        image.setBytes(attribute, data, size);
    return image;
}

// Decodes `bytes` as `name`; false when the codec refused them.
bool
Decode(const CodecPlugin& codec, const std::string& name, std::vector<std::byte> bytes,
       ImageData& image)
{
    Notes notes;
    try {
        image = codec.decode(Source(name, std::move(bytes)), notes);
        return true;
    } catch (const std::exception&) {
        return false;  // ImageError, or a layout left to the general codec
    }
}

std::vector<std::byte>
Encode(const CodecPlugin& codec, const std::string& name, const ImageData& image)
{
    Notes notes;
    try {
        return codec.encode(name, image, notes);
    } catch (const std::domain_error&) {
        return {};  // a layout this codec leaves to the general one
    } catch (const std::exception& e) {
        Finding(std::string("cannot encode what was decoded: ") + e.what());
    }
}

void
RoundTrip(const CodecPlugin& codec, const char* ext, const uint8_t* data, size_t size)
{
    std::string name = std::string("input.") + ext;
    ImageData image;
    if (!Decode(codec, name, {reinterpret_cast<const std::byte*>(data),
                              reinterpret_cast<const std::byte*>(data) + size},
                image))
        return;
    if (image.pixels.size() != size_t(image.dataWindow.width) * size_t(image.dataWindow.height)
                                   * image.pixelSize())
        Finding("the decoded pixels do not fill the data window");
    std::vector<std::byte> encoded = Encode(codec, std::string("output.") + ext, image);
    if (encoded.empty())
        return;
    ImageData again;
    if (!Decode(codec, name, std::move(encoded), again))
        Finding("a file the codec wrote does not read back");
    if (!(again.dataWindow == image.dataWindow) || again.channels != image.channels)
        Finding("a file the codec wrote reads back with another size or other channels");
}

// `attribute` through `codec` and back; `exact`: it must come back as it was
// (or be left out with a note).
void
Carry(const CodecPlugin& codec, const char* ext, const std::string& attribute, const uint8_t* data,
      size_t size, bool exact)
{
    ImageData image = Carrier(attribute, data, size);
    Notes notes;
    std::vector<std::byte> encoded;
    try {
        encoded = codec.encode(std::string("output.") + ext, image, notes);
    } catch (const std::exception& e) {
        Finding(std::string("cannot write a picture carrying ") + attribute + ": " + e.what());
    }
    ImageData back;
    if (!Decode(codec, std::string("output.") + ext, std::move(encoded), back))
        Finding(std::string("a picture carrying ") + attribute + " does not read back");
    if (!exact)
        return;
    const Attribute* in  = image.find(attribute);
    const Attribute* out = back.find(attribute);
    bool same = in && out && in->data == out->data && in->strings == out->strings;
    if (in && size != 0 && !same && notes.empty())
        Finding(attribute + (out ? " came back changed" : " was left out") + " without a note");
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const CodecPlugin& codec = *Open(TINTPICK_FUZZ_CODEC);
    std::string target = TINTPICK_FUZZ_TARGET;
    if (target == "exif") {
        int o = ExifOrientation(reinterpret_cast<const std::byte*>(data), size);
        if (o < 0 || o > 8)
            Finding("an orientation outside 0 to 8");
        Carry(codec, "tif", "ExifBlock", data, size, false);
    }
    else if (target == "irb")
        Carry(codec, "jpg", "PhotoshopResources", data, size, true);
    else if (target == "gif-blocks") {
        GifBlocks g = WalkGif(reinterpret_cast<const std::byte*>(data), size);
        size_t comments = 0;
        for (const std::string& c : g.comments)
            comments += c.size();
        if (comments > size || (g.images == 0 && g.width != 0) || g.images > size / 10 + 1)
            Finding("the walk found more than the file holds");
    } else if (target == "tiff-blocks") {
        TiffBlocks t = WalkTiffBlocks(reinterpret_cast<const std::byte*>(data), size);
        if (t.xmp.size() > size || t.photoshop.size() > size || t.iptc.size() > size)
            Finding("a block larger than the file");
        if (!t.iptc.empty() && IptcAsPhotoshopResource(t.iptc).size() < t.iptc.size() + 12)
            Finding("the IPTC record's resource is shorter than the record");
    } else if (target == "bmp-profile") {
        std::vector<std::byte> icc = BmpProfile(reinterpret_cast<const std::byte*>(data), size);
        if (icc.size() > size || (!icc.empty() && uint32_t(icc[3]) + (uint32_t(icc[2]) << 8)
                                                          + (uint32_t(icc[1]) << 16)
                                                          + (uint32_t(icc[0]) << 24)
                                                      != icc.size()))
            Finding("a profile larger than the file, or not as long as it says");
    } else if (target == "comments") {
        auto* bytes = reinterpret_cast<const std::byte*>(data);
        for (const auto& found : {PnmComments(bytes, size), Jpeg2000Comments(bytes, size)}) {
            size_t total = 0;
            for (const std::string& c : found)
                total += c.size();
            if (total > size)
                Finding("comments longer than the file");
        }
    } else if (target == "psd-resources") {
        PsdResources psd = WalkPsdResources(reinterpret_cast<const std::byte*>(data), size);
        if (psd.iptc.size() > size || psd.xmp.size() > size
            || (!psd.iptc.empty() && std::memcmp(psd.iptc.data(), "8BIM", 4) != 0))
            Finding("a resource larger than the file, or not one");
    } else if (target.rfind("xmp", 0) == 0)
        Carry(codec, TINTPICK_FUZZ_EXT, "XMPPacket", data, size, true);
    else
        RoundTrip(codec, TINTPICK_FUZZ_EXT, data, size);
    return 0;
}
