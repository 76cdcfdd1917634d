// DpxCodec.cpp: DPX files, read and written here; the library
// tintpick_dpx.so (CodecPlugin.h).
//
// Taken: one image element, top to bottom, unencoded, grey (luma), RGB or
// RGBA, at 8 or 16 bits, or RGB and RGBA at 10 bits filled three to a
// 32-bit word as "method A" has it (the components high in the word); in
// either byte order. Anything else (12 bits, packed or grey 10-bit,
// several elements, run-length encoding, other orientations or
// descriptors) is left to the general codec: decode and encode throw
// std::domain_error. 10-bit values are held as 16-bit with their bits
// repeated into the low ones.
//
// The 2048 bytes of file and industry headers are kept as they are
// ("dpx:header"), so that a DPX written back keeps every field (film,
// television, orientation, transfer, colorimetric, ...) with only the
// layout fields set anew; creator, copyright, project and creation time
// also become Software, Copyright, DocumentName and DateTime.

#include "imagefiles/core/CodecPlugin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace tintpick {

namespace {

constexpr size_t kHeaderSize = 2048;
constexpr uint32_t kMagic    = 0x53445058;  // "SDPX"

struct Header {
    std::vector<std::byte>& bytes;
    bool swap;  // the file's order is not the machine's (little-endian)

    uint32_t u32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    uint16_t u16(size_t at) const
    {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return swap ? __builtin_bswap16(v) : v;
    }
    uint8_t u8(size_t at) const { return uint8_t(bytes[at]); }
    std::string text(size_t at, size_t size) const
    {
        const char* p = reinterpret_cast<const char*>(bytes.data() + at);
        return std::string(p, strnlen(p, size));
    }
    void set32(size_t at, uint32_t v)
    {
        v = swap ? __builtin_bswap32(v) : v;
        std::memcpy(bytes.data() + at, &v, 4);
    }
    void set16(size_t at, uint16_t v)
    {
        v = swap ? __builtin_bswap16(v) : v;
        std::memcpy(bytes.data() + at, &v, 2);
    }
    void set8(size_t at, uint8_t v) { bytes[at] = std::byte(v); }
    void setText(size_t at, size_t size, const std::string& s)
    {
        std::memset(bytes.data() + at, 0, size);
        std::memcpy(bytes.data() + at, s.data(), std::min(size - 1, s.size()));
    }
};

// Offsets in the headers.
enum : size_t {
    kOffset = 4, kFileSize = 16, kGenericSize = 24, kIndustrySize = 28, kUserSize = 32,
    kFileName = 36, kCreationTime = 136, kCreator = 160, kProject = 260, kCopyright = 460,
    kOrientation = 768, kElements = 770, kWidth = 772, kHeight = 776, kElement = 780,
    kSign = 780, kLowData = 784, kHighData = 792, kDescriptor = 800, kBitDepth = 803,
    kPacking = 804, kEncoding = 806, kDataOffset = 808, kEolPadding = 812, kEoiPadding = 816,
};

// Bytes in a row of `samples` samples: 10-bit samples fill 32-bit words
// three at a time; 8- and 16-bit rows are not padded (as the common
// writers, OpenImageIO and FFmpeg, have it).
size_t
RowBytes(size_t samples, int bits)
{
    return bits == 8 ? samples : bits == 10 ? (samples + 2) / 3 * 4 : samples * 2;
}

int
ChannelsOf(uint8_t descriptor)
{
    return descriptor == 6 ? 1 : descriptor == 50 ? 3 : descriptor == 51 ? 4 : 0;
}

FormatTraits
DpxTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name          = "dpx";
    t.samples       = {SampleType::UInt8, SampleType::UInt16};
    t.alpha         = true;
    t.greyAlpha     = false;  // what other programs read is RGBA
    t.bitsPerSample = true;
    return t;
}

ImageData
DpxDecode(const SourceFile& source, Notes&)
{
    const std::filesystem::path path   = source.name;
    const std::vector<std::byte>& file = source.bytes;
    if (file.size() < kHeaderSize)
        throw ImageError(path.string() + ": cannot read: the file ends early");
    uint32_t magic;
    std::memcpy(&magic, file.data(), 4);
    std::vector<std::byte> head(file.begin(), file.begin() + kHeaderSize);
    Header h {head, magic != kMagic};
    if (h.u32(0) != kMagic)
        throw ImageError(path.string() + ": cannot read: not a DPX file");
    int channels = ChannelsOf(h.u8(kDescriptor));
    int bits     = h.u8(kBitDepth);
    int packing  = h.u16(kPacking);
    if (h.u16(kElements) != 1 || h.u16(kOrientation) != 0 || h.u16(kEncoding) != 0
        || channels == 0
        || !(bits == 8 || bits == 16 || (bits == 10 && packing == 1 && channels >= 3)))
        throw std::domain_error("a DPX layout read elsewhere");
    uint32_t width = h.u32(kWidth), height = h.u32(kHeight);
    if (width == 0 || height == 0)
        throw ImageError(path.string() + ": holds no pixels");
    if (width > 65535 || height > 65535)
        throw ImageError(path.string() + ": is larger than 65535 pixels on a side");
    source.checkDeclaredSize(width, height, uint64_t(channels) * (bits == 8 ? 1 : 2));

    ImageData image;
    image.format        = "dpx";
    image.dataWindow    = {0, 0, int32_t(width), int32_t(height)};
    image.displayWindow = image.dataWindow;
    image.channels      = channels == 1   ? std::vector<std::string> {"Y"}
                          : channels == 3 ? std::vector<std::string> {"R", "G", "B"}
                                          : std::vector<std::string> {"R", "G", "B", "A"};
    image.alphaChannel  = channels == 4 ? 3 : -1;
    image.sample        = bits == 8 ? SampleType::UInt8 : SampleType::UInt16;
    image.bitsPerSample = bits;
    size_t perRow   = size_t(width) * size_t(channels);
    size_t rowBytes = RowBytes(perRow, bits);
    size_t offset = h.u32(kDataOffset) ? h.u32(kDataOffset) : h.u32(kOffset);
    size_t eol    = h.u32(kEolPadding) == 0xFFFFFFFF ? 0 : h.u32(kEolPadding);
    if (offset + (rowBytes + eol) * height - eol > file.size()) {
        if (bits == 10)  // laid out otherwise than filled words row by row
            throw std::domain_error("a DPX layout read elsewhere");
        throw ImageError(path.string() + ": cannot read: the file ends early");
    }
    image.pixels.resize(perRow * height * SampleSize(image.sample));
    for (uint32_t y = 0; y < height; ++y) {
        const std::byte* row = file.data() + offset + y * (rowBytes + eol);
        if (bits == 8) {
            std::memcpy(image.pixels.data() + y * perRow, row, perRow);
            continue;
        }
        auto* out = reinterpret_cast<uint16_t*>(image.pixels.data()) + y * perRow;
        for (size_t i = 0; i < perRow; ++i) {
            uint16_t v;
            if (bits == 10) {
                uint32_t w;
                std::memcpy(&w, row + i / 3 * 4, 4);
                w = h.swap ? __builtin_bswap32(w) : w;
                uint32_t q = (w >> (22 - 10 * (i % 3))) & 0x3FF;
                v          = uint16_t(q << 6 | q >> 4);
            } else {
                std::memcpy(&v, row + i * 2, 2);
                v = h.swap ? __builtin_bswap16(v) : v;
            }
            out[i] = v;
        }
    }
    image.attributes.push_back({"dpx:header", "uint8[2048]",
                                head, {}});
    image.setString("Software", h.text(kCreator, 100));
    image.setString("Copyright", h.text(kCopyright, 200));
    image.setString("DocumentName", h.text(kProject, 200));
    std::string when = h.text(kCreationTime, 24);  // YYYY:MM:DD:hh:mm:ss:LTZ
    if (when.size() >= 19) {
        when[10] = ' ';
        image.setString("DateTime", when.substr(0, 19));
    }
    return image;
}

std::vector<std::byte>
DpxEncode(const std::filesystem::path& path, const ImageData& image, Notes&)
{
    int channels = int(image.channels.size());
    int bits     = image.sample == SampleType::UInt8 ? 8 : image.bitsPerSample;
    if ((channels != 1 && channels != 3 && channels != 4) || bits == 12
        || (bits == 10 && channels == 1))
        throw std::domain_error("a DPX layout written elsewhere");
    if (!(bits == 8 || bits == 10 || bits == 16))
        throw ImageError(path.string() + ": cannot write: DPX holds 8, 10, 12 or 16 bits");
    std::vector<std::byte> out(kHeaderSize);
    const Attribute* kept = image.find("dpx:header");
    bool fresh            = !kept || kept->data.size() != kHeaderSize;
    if (!fresh)
        std::memcpy(out.data(), kept->data.data(), kHeaderSize);
    uint32_t magic = kMagic;
    if (!fresh)
        std::memcpy(&magic, out.data(), 4);
    Header h {out, !fresh && magic != kMagic};
    if (fresh) {
        std::memset(out.data(), 0, kHeaderSize);
        // Undefined fields are all ones.
        std::memset(out.data() + kElement, 0xFF, kOrientation - kElement + 1408 - kOrientation);
        std::memset(out.data() + 1408, 0xFF, kHeaderSize - 1408);
        h.set32(0, kMagic);
        h.setText(8, 8, "V2.0");
        h.set32(20, 1);
        h.set32(660, 0xFFFFFFFF);
        std::string software = image.string("Software");
        h.setText(kCreator, 100, software.empty() ? "tintpick" : software);
        h.setText(kCopyright, 200, image.string("Copyright"));
        h.setText(kProject, 200, image.string("DocumentName"));
        std::string when = image.string("DateTime");
        if (when.size() >= 19) {
            when[10] = ':';
            h.setText(kCreationTime, 24, when.substr(0, 19));
        }
        h.set8(kElement + 21, 0xFF);
        h.set8(kElement + 22, 0xFF);
    }
    std::memset(out.data() + kElement + 72, 0xFF, 72 * 7);  // elements 2 to 8 unused
    h.set32(kOffset, uint32_t(kHeaderSize));
    h.set32(kGenericSize, 1664);
    h.set32(kIndustrySize, 384);
    h.set32(kUserSize, 0);
    h.setText(kFileName, 100, path.filename().string());
    h.set16(kOrientation, 0);
    h.set16(kElements, 1);
    uint32_t width = uint32_t(image.dataWindow.width), height = uint32_t(image.dataWindow.height);
    h.set32(kWidth, width);
    h.set32(kHeight, height);
    h.set32(kSign, 0);
    h.set32(kLowData, 0);
    h.set32(kHighData, (1u << bits) - 1);
    h.set8(kDescriptor, channels == 1 ? 6 : channels == 3 ? 50 : 51);
    h.set8(kBitDepth, uint8_t(bits));
    h.set16(kPacking, bits == 8 || bits == 16 ? 0 : 1);
    h.set16(kEncoding, 0);
    h.set32(kDataOffset, uint32_t(kHeaderSize));
    h.set32(kEolPadding, 0);
    h.set32(kEoiPadding, 0);

    size_t perRow   = size_t(width) * size_t(channels);
    size_t rowBytes = RowBytes(perRow, bits);
    out.resize(kHeaderSize + rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        std::byte* row = out.data() + kHeaderSize + y * rowBytes;
        if (bits == 8) {
            std::memcpy(row, image.pixels.data() + y * perRow, perRow);
            continue;
        }
        auto* in = reinterpret_cast<const uint16_t*>(image.pixels.data()) + y * perRow;
        if (bits == 10) {
            for (size_t i = 0; i < perRow; i += 3) {
                uint32_t w = 0;
                for (size_t k = 0; k < 3 && i + k < perRow; ++k)
                    w |= uint32_t(in[i + k] >> 6) << (22 - 10 * k);
                w = h.swap ? __builtin_bswap32(w) : w;
                std::memcpy(row + i / 3 * 4, &w, 4);
            }
        } else {
            for (size_t i = 0; i < perRow; ++i) {
                uint16_t v = h.swap ? __builtin_bswap16(in[i]) : in[i];
                std::memcpy(row + i * 2, &v, 2);
            }
        }
    }
    h.set32(kFileSize, uint32_t(out.size()));
    return out;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, DpxTraits, DpxDecode, DpxEncode};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
