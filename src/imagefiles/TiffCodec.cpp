// TiffCodec.cpp: TIFF files through libtiff, into and out of memory; the
// library tintpick_tiff.so (CodecPlugin.h).
//
// Reading takes the file's bytes through TIFFClientOpen: 8- and 16-bit
// unsigned integers and 32-bit floats, grey or RGB, with any number of
// extra samples (the first one alpha when the file says so, straight or
// premultiplied), in strips or tiles, contiguous or in separate planes.
// Palette, CMYK, bilevel, YCbCr, Lab and other depths (1, 4, 10, 12 bits,
// signed integers) throw std::domain_error, so the general codec reads
// them. Writing builds the file in a growable buffer through the same
// callbacks: contiguous strips, the first extra sample alpha (straight
// unless the picture is premultiplied), the rest unspecified.
//
// Attributes take the names the other codecs use: "compression" (none,
// lzw, zip, packbits; any other scheme, JPEG included, is written as zip,
// the default for pictures from other formats, with a note),
// "tiff:Predictor", Orientation (stored as the file says, pixels as they
// are), XResolution, YResolution (each its own), ResolutionUnit (inch, cm,
// none), ICCProfile, XMPPacket (the XMP packet, as JPEG and PNG carry
// it), PhotoshopResources (the resources that hold IPTC, as JPEG's APP13
// carries them), and the strings Artist, ImageDescription, Copyright,
// Software, DateTime, DocumentName, HostComputer, Make, Model.
// ExifBlock (the TIFF-structured block JPEG and PNG carry) goes to and from
// the Exif directory: written after the image's directory and linked from
// it, every entry libtiff knows set through its Exif field table; read
// back into a little-endian block of the same form. The block is parsed
// with every offset checked against its size; a malformed one is left out
// with a note, as are (counted) entries libtiff does not know, the block's
// IFD0 entries and its GPS directory. libtiff's errors and warnings go to the handle's own handlers and
// become ImageError or notes; nothing of libtiff's reaches stderr.

#include "CodecPlugin.h"
#include "ImageFiles.h"
#include "TiffFile.h"
#include "TiffPixels.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include <strings.h>

namespace tintpick {

namespace {

const struct {
    ttag_t tag;
    const char* name;
} kStrings[] = {
    {TIFFTAG_ARTIST, "Artist"},       {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_COPYRIGHT, "Copyright"}, {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},   {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"}, {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},
};

// ---- Exif: the block other codecs carry (ExifBlock), to and from libtiff's
// Exif directory.

// One entry of a TIFF-structured directory, its values in the machine's
// order, widened: integers in `ints`, rationals and floats in `reals`,
// BYTE/UNDEFINED/ASCII bytes in `bytes`.
struct ExifEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<uint8_t> bytes;
    // How near a rational's terms must come to `reals`: libtiff keeps some
    // rationals as floats, whose last digits are noise.
    double precision = 1e-12;
};

size_t
TypeSize(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: return 8;
    default: return 0;
    }
}

bool
IsBytes(uint16_t type)
{
    return type == TIFF_BYTE || type == TIFF_ASCII || type == TIFF_UNDEFINED;
}

bool
IsReal(uint16_t type)
{
    return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT
           || type == TIFF_DOUBLE;
}

// Reads a TIFF-structured block, every access checked against its size.
class BlockReader {
public:
    explicit BlockReader(std::span<const std::byte> block) : block_(block) {}

    // Throws std::runtime_error naming what is wrong.
    void header()
    {
        need(0, 8, "shorter than its header");
        char order[2] = {char(block_[0]), char(block_[1])};
        if (order[0] == 'I' && order[1] == 'I')
            little_ = true;
        else if (order[0] == 'M' && order[1] == 'M')
            little_ = false;
        else
            throw std::runtime_error("no II/MM byte order");
        if (u16(2) != 42)
            throw std::runtime_error("no TIFF header");
    }
    uint32_t firstIfd() const { return u32(4); }

    std::vector<ExifEntry> ifd(uint32_t offset)
    {
        need(offset, 2, "a directory offset past the end");
        uint32_t n = u16(offset);
        need(uint64_t(offset) + 2, uint64_t(n) * 12, "a directory cut short");
        std::vector<ExifEntry> entries;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t at = uint64_t(offset) + 2 + uint64_t(i) * 12;
            ExifEntry e;
            e.tag         = u16(at);
            e.type        = u16(at + 2);
            e.count       = u32(at + 4);
            size_t size   = TypeSize(e.type);
            if (size == 0)
                continue;  // a type no reader knows: skipped, as readers do
            uint64_t bytes = uint64_t(e.count) * size;
            uint64_t value = bytes <= 4 ? at + 8 : u32(at + 8);
            need(value, bytes, "a value offset past the end");
            for (uint32_t k = 0; k < e.count; ++k) {
                uint64_t v = value + uint64_t(k) * size;
                switch (e.type) {
                case TIFF_BYTE: case TIFF_ASCII: case TIFF_UNDEFINED:
                    e.bytes.push_back(uint8_t(block_[v]));
                    break;
                case TIFF_SBYTE: e.ints.push_back(int8_t(block_[v])); break;
                case TIFF_SHORT: e.ints.push_back(u16(v)); break;
                case TIFF_SSHORT: e.ints.push_back(int16_t(u16(v))); break;
                case TIFF_LONG: case TIFF_IFD: e.ints.push_back(u32(v)); break;
                case TIFF_SLONG: e.ints.push_back(int32_t(u32(v))); break;
                case TIFF_RATIONAL:
                    e.reals.push_back(u32(v + 4) ? double(u32(v)) / u32(v + 4) : 0.0);
                    break;
                case TIFF_SRATIONAL:
                    e.reals.push_back(u32(v + 4) ? double(int32_t(u32(v))) / int32_t(u32(v + 4))
                                                 : 0.0);
                    break;
                case TIFF_FLOAT: {
                    uint32_t bits = u32(v);
                    float f;
                    std::memcpy(&f, &bits, 4);
                    e.reals.push_back(f);
                    break;
                }
                case TIFF_DOUBLE: {
                    uint64_t bits = uint64_t(u32(v + (little_ ? 4 : 0))) << 32
                                    | u32(v + (little_ ? 0 : 4));
                    double d;
                    std::memcpy(&d, &bits, 8);
                    e.reals.push_back(d);
                    break;
                }
                }
            }
            entries.push_back(std::move(e));
        }
        return entries;
    }

private:
    void need(uint64_t at, uint64_t size, const char* what) const
    {
        if (at > block_.size() || size > block_.size() - at)
            throw std::runtime_error(what);
    }
    uint32_t byte(uint64_t at) const { return uint32_t(uint8_t(block_[at])); }
    uint16_t u16(uint64_t at) const
    {
        return uint16_t(little_ ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1));
    }
    uint32_t u32(uint64_t at) const
    {
        return little_ ? u16(at) | uint32_t(u16(at + 2)) << 16
                       : uint32_t(u16(at)) << 16 | u16(at + 2);
    }

    std::span<const std::byte> block_;
    bool little_ = true;
};

constexpr uint16_t kExifIfdTag = 0x8769, kGpsIfdTag = 0x8825, kInteropIfdTag = 0xA005;

// The Exif IFD's entries of a block, and how many others (IFD0's own, the
// GPS directory's) are not among them. Throws std::runtime_error when the
// block is malformed.
std::vector<ExifEntry>
ParseExifBlock(std::span<const std::byte> block, size_t& others)
{
    BlockReader reader(block);
    reader.header();
    uint32_t ifd0 = reader.firstIfd();
    std::vector<ExifEntry> top = reader.ifd(ifd0);
    uint32_t exif = 0;
    others        = 0;
    for (const ExifEntry& e : top) {
        if (e.tag == kExifIfdTag && e.ints.size() == 1)
            exif = uint32_t(e.ints[0]);
        else if (e.tag == kGpsIfdTag && e.ints.size() == 1 && e.ints[0] != ifd0)
            others += reader.ifd(uint32_t(e.ints[0])).size();
        else
            ++others;
    }
    if (exif == 0)
        return {};
    if (exif == ifd0)
        throw std::runtime_error("the Exif directory points back at its parent");
    return reader.ifd(exif);
}

// Sets one entry in libtiff's Exif directory; false when libtiff does not
// know the tag or it does not fit the tag's type and count.
bool
SetExifField(TIFF* t, const ExifEntry& e)
{
    if (e.tag == kInteropIfdTag)
        return false;  // an offset into the old block: meaningless here
    const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
    if (!f || TIFFFieldIsAnonymous(f))
        return false;
    TIFFDataType type = TIFFFieldDataType(f);
    bool passCount    = TIFFFieldPassCount(f);
    int writeCount    = TIFFFieldWriteCount(f);
    if (type == TIFF_ASCII) {
        if (e.type != TIFF_ASCII)
            return false;
        std::string text(e.bytes.begin(), std::find(e.bytes.begin(), e.bytes.end(), uint8_t(0)));
        return TIFFSetField(t, e.tag, text.c_str()) == 1;
    }
    bool bytes = IsBytes(type) || type == TIFF_SBYTE, real = IsReal(type);
    if (bytes ? !(IsBytes(e.type) || e.type == TIFF_SBYTE) && e.type != TIFF_ASCII
              : real ? !IsReal(e.type) : (IsBytes(e.type) || IsReal(e.type) || e.type == TIFF_SBYTE))
        return false;
    uint32_t count = e.count;
    if (count == 0 || writeCount == TIFF_SPP)
        return false;
    if (!passCount && writeCount > 0 && count != uint32_t(writeCount))
        return false;
    if (!passCount && writeCount < 0 && count != 1)
        return false;
    if (passCount && TIFFFieldSetGetCountSize(f) == 2 && count > 0xFFFF)
        return false;
    int size = TIFFFieldSetGetSize(f);
    // The values in libtiff's own storage for the tag.
    std::vector<std::byte> store(size_t(count) * size_t(size));
    for (uint32_t k = 0; k < count; ++k) {
        std::byte* at = store.data() + size_t(k) * size;
        int64_t i     = bytes ? (e.type == TIFF_SBYTE ? e.ints[k] : e.bytes[k])
                        : real ? 0 : e.ints[k];
        double d      = real ? e.reals[k] : 0;
        if (real && size == 4) {
            float v = float(d);
            std::memcpy(at, &v, 4);
        } else if (real && size == 8) {
            std::memcpy(at, &d, 8);
        } else if (size == 1) {
            uint8_t v = uint8_t(i);
            std::memcpy(at, &v, 1);
        } else if (size == 2) {
            uint16_t v = uint16_t(i);
            std::memcpy(at, &v, 2);
        } else if (size == 4) {
            uint32_t v = uint32_t(i);
            std::memcpy(at, &v, 4);
        } else if (size == 8) {
            uint64_t v = uint64_t(i);
            std::memcpy(at, &v, 8);
        } else {
            return false;
        }
    }
    if (passCount) {
        if (writeCount == TIFF_VARIABLE2)
            return TIFFSetField(t, e.tag, count, store.data()) == 1;
        return TIFFSetField(t, e.tag, int(count), store.data()) == 1;
    }
    if (count > 1 || writeCount < 0)
        return TIFFSetField(t, e.tag, store.data()) == 1;
    // One value, passed as the C default promotions have it.
    if (real)
        return TIFFSetField(t, e.tag, e.reals[0]) == 1;
    int64_t v = bytes ? (e.type == TIFF_SBYTE ? e.ints[0] : e.bytes[0]) : e.ints[0];
    if (size == 8)
        return TIFFSetField(t, e.tag, uint64_t(v)) == 1;
    if (size == 4)
        return TIFFSetField(t, e.tag, uint32_t(v)) == 1;
    return TIFFSetField(t, e.tag, int(v)) == 1;
}

// A real as the nearest fraction with 32-bit terms (continued fractions).
std::pair<int64_t, int64_t>
Fraction(double v, bool isSigned, double precision)
{
    int64_t limit = isSigned ? INT32_MAX : UINT32_MAX;
    if (!std::isfinite(v) || (!isSigned && v < 0))
        return {0, 1};
    bool negative = v < 0;
    double x      = std::fabs(v);
    if (x >= double(limit))
        return {negative ? -limit : limit, 1};
    int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double r = x;
    for (int i = 0; i < 40; ++i) {
        double a  = std::floor(r);
        int64_t h = int64_t(a) * h1 + h0, k = int64_t(a) * k1 + k0;
        if (h > limit || k > limit)
            break;
        h0 = h1, h1 = h, k0 = k1, k1 = k;
        if (std::fabs(double(h1) / double(k1) - x) <= x * precision || r - a < 1e-12)
            break;
        r = 1.0 / (r - a);
    }
    if (k1 == 0)
        return {0, 1};
    return {negative ? -h1 : h1, k1};
}

// Writes a little-endian TIFF-structured block: IFD0 holding only the
// Exif IFD pointer, then the Exif IFD, values past 4 bytes after it.
std::vector<std::byte>
SerialiseExif(std::vector<ExifEntry> entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
    std::vector<std::byte> out {std::byte('I'), std::byte('I')};
    auto put16 = [&](uint32_t v) {
        out.push_back(std::byte(v & 0xFF));
        out.push_back(std::byte(v >> 8 & 0xFF));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto set32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b)
            out[at + b] = std::byte(v >> (8 * b) & 0xFF);
    };
    put16(42);
    put32(8);
    put16(1);
    put16(kExifIfdTag);
    put16(TIFF_LONG);
    put32(1);
    put32(26);  // 8 + 2 + 12 + 4
    put32(0);
    put16(uint32_t(entries.size()));
    size_t table = out.size();
    out.resize(out.size() + entries.size() * 12);
    put32(0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExifEntry& e = entries[i];
        std::vector<std::byte> values;
        auto v16 = [&](uint32_t v) {
            values.push_back(std::byte(v & 0xFF));
            values.push_back(std::byte(v >> 8 & 0xFF));
        };
        auto v32 = [&](uint32_t v) {
            v16(v & 0xFFFF);
            v16(v >> 16);
        };
        for (uint32_t k = 0; k < e.count; ++k) {
            switch (e.type) {
            case TIFF_BYTE: case TIFF_ASCII: case TIFF_UNDEFINED:
                values.push_back(std::byte(e.bytes[k]));
                break;
            case TIFF_SBYTE: values.push_back(std::byte(uint8_t(e.ints[k]))); break;
            case TIFF_SHORT: case TIFF_SSHORT: v16(uint32_t(e.ints[k]) & 0xFFFF); break;
            case TIFF_LONG: case TIFF_SLONG: v32(uint32_t(e.ints[k])); break;
            case TIFF_RATIONAL: case TIFF_SRATIONAL: {
                auto [n, d] = Fraction(e.reals[k], e.type == TIFF_SRATIONAL, e.precision);
                v32(uint32_t(n));
                v32(uint32_t(d));
                break;
            }
            case TIFF_FLOAT: {
                float f = float(e.reals[k]);
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                v32(bits);
                break;
            }
            case TIFF_DOUBLE: {
                uint64_t bits;
                std::memcpy(&bits, &e.reals[k], 8);
                v32(uint32_t(bits));
                v32(uint32_t(bits >> 32));
                break;
            }
            }
        }
        size_t at = table + i * 12;
        out[at]     = std::byte(e.tag & 0xFF);
        out[at + 1] = std::byte(e.tag >> 8);
        out[at + 2] = std::byte(e.type & 0xFF);
        out[at + 3] = std::byte(e.type >> 8);
        set32(at + 4, e.count);
        if (values.size() <= 4) {
            std::memcpy(out.data() + at + 8, values.data(), values.size());
        } else {
            if (out.size() % 2)
                out.push_back(std::byte {0});
            set32(at + 8, uint32_t(out.size()));
            out.insert(out.end(), values.begin(), values.end());
        }
    }
    return out;
}

// The current (Exif) directory's fields as entries, in the types libtiff
// gives them.
std::vector<ExifEntry>
ReadExifFields(TIFF* t)
{
    std::vector<ExifEntry> entries;
    int n = TIFFGetTagListCount(t);
    for (int i = 0; i < n; ++i) {
        uint32_t tag       = TIFFGetTagListEntry(t, i);
        const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
        if (!f || tag > 0xFFFF || tag == kInteropIfdTag)
            continue;
        ExifEntry e;
        e.tag          = uint16_t(tag);
        e.type         = uint16_t(TIFFFieldDataType(f));
        int size       = TIFFFieldSetGetSize(f);
        int readCount  = TIFFFieldReadCount(f);
        void* data     = nullptr;
        uint32_t count = 0;
        if (TypeSize(e.type) == 0 || size <= 0)
            continue;
        if (e.type == TIFF_ASCII && !TIFFFieldPassCount(f)) {
            const char* text = nullptr;
            if (!TIFFGetField(t, tag, &text) || !text)
                continue;
            e.bytes.assign(text, text + std::strlen(text) + 1);
            e.count = uint32_t(e.bytes.size());
            entries.push_back(std::move(e));
            continue;
        }
        std::byte single[8] = {};
        if (TIFFFieldPassCount(f)) {
            if (readCount == TIFF_VARIABLE2) {
                if (!TIFFGetField(t, tag, &count, &data))
                    continue;
            } else {
                uint16_t c16 = 0;
                if (!TIFFGetField(t, tag, &c16, &data))
                    continue;
                count = c16;
            }
        } else if (readCount == TIFF_VARIABLE || readCount == TIFF_VARIABLE2 || readCount > 1) {
            if (!TIFFGetField(t, tag, &data))
                continue;
            count = readCount > 1 ? uint32_t(readCount) : 1;
        } else if (readCount == 1) {
            if (!TIFFGetField(t, tag, single))
                continue;
            data  = single;
            count = 1;
        } else {
            continue;
        }
        if (!data || count == 0)
            continue;
        auto* p = static_cast<const std::byte*>(data);
        for (uint32_t k = 0; k < count; ++k) {
            const std::byte* v = p + size_t(k) * size_t(size);
            if (IsReal(e.type)) {
                if (size == 8) {
                    double d;
                    std::memcpy(&d, v, 8);
                    e.reals.push_back(d);
                } else {
                    float fl;
                    std::memcpy(&fl, v, 4);
                    e.reals.push_back(fl);
                    e.precision = 1e-7;
                }
            } else if (IsBytes(e.type)) {
                e.bytes.push_back(uint8_t(*v));
            } else {
                bool isSigned = e.type == TIFF_SBYTE || e.type == TIFF_SSHORT || e.type == TIFF_SLONG;
                int64_t x     = 0;
                if (size == 1)
                    x = isSigned ? int64_t(int8_t(*v)) : int64_t(uint8_t(*v));
                else if (size == 2) {
                    uint16_t u;
                    std::memcpy(&u, v, 2);
                    x = isSigned ? int64_t(int16_t(u)) : int64_t(u);
                } else if (size == 4) {
                    uint32_t u;
                    std::memcpy(&u, v, 4);
                    x = isSigned ? int64_t(int32_t(u)) : int64_t(u);
                } else {
                    uint64_t u;
                    std::memcpy(&u, v, 8);
                    x = int64_t(u);
                    if (e.type != TIFF_LONG8 && e.type != TIFF_SLONG8 && e.type != TIFF_IFD8)
                        x = int64_t(uint32_t(u));
                }
                e.ints.push_back(x);
            }
        }
        if (e.type == TIFF_IFD)
            e.type = TIFF_LONG;
        e.count = count;
        entries.push_back(std::move(e));
    }
    return entries;
}

[[noreturn]] void
Unsupported(const std::string& what)
{
    throw std::domain_error(what);
}

void
ReadAttributes(TIFF* tif, ImageData& image)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    image.setString("compression", TiffCompressionName(compression));
    uint16_t predictor = 0;
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
        || compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD
        || compression == COMPRESSION_LZMA) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        int32_t p = predictor;
        image.setBytes("tiff:Predictor", &p, 4);
        image.attributes.back().type = "int";
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation != ORIENTATION_TOPLEFT
        && orientation <= ORIENTATION_LEFTBOT) {
        int32_t o = orientation;
        image.setBytes("Orientation", &o, 4);
        image.attributes.back().type = "int";
    }
    float x = 0, y = 0;
    bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && x > 0;
    bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) && y > 0;
    if (hasX || hasY) {
        image.setFloat("XResolution", hasX ? x : y);
        image.setFloat("YResolution", hasY ? y : x);
        uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        image.setString("ResolutionUnit", unit == RESUNIT_CENTIMETER ? "cm"
                                          : unit == RESUNIT_NONE     ? "none"
                                                                     : "inch");
    }
    for (const auto& s : kStrings) {
        const char* text = nullptr;
        if (TIFFGetField(tif, s.tag, &text) && text)
            image.setString(s.name, text);
    }
    uint32_t iccSize = 0;
    void* icc        = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
        image.setBytes("ICCProfile", icc, iccSize);
    uint32_t size = 0;
    void* data    = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &size, &data) && data && size > 0)
        image.setString("XMPPacket", std::string(static_cast<const char*>(data), size));
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &size, &data) && data && size > 0)
        image.setBytes("PhotoshopResources", data, size);
}

// The Exif directory as an ExifBlock; last, since reading it leaves the
// image's own directory.
void
ReadExif(TIFF* tif, ImageData& image, Notes& notes)
{
    toff_t exif = 0;
    if (!TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) || !exif)
        return;
    if (!TIFFReadEXIFDirectory(tif, exif)) {
        notes.push_back("the Exif directory could not be read: left out");
        return;
    }
    std::vector<ExifEntry> entries = ReadExifFields(tif);
    if (entries.empty())
        return;
    std::vector<std::byte> block = SerialiseExif(std::move(entries));
    image.setBytes("ExifBlock", block.data(), block.size());
}

// The Exif block's entries into an Exif directory after the image's own,
// linked from it. A malformed block is left out whole, with a note.
void
WriteExif(TIFF* t, const Attribute& block, TiffStream& stream, Notes& notes,
          const std::function<ImageError(const std::string&)>& fail)
{
    size_t others = 0;
    std::vector<ExifEntry> entries;
    try {
        entries = ParseExifBlock(block.data, others);
    } catch (const std::runtime_error& e) {
        notes.push_back(std::string("the Exif block is malformed (") + e.what() + "): left out");
        return;
    }
    if (!TIFFWriteDirectory(t))
        throw fail("the directory could not be written");
    if (entries.empty()) {
        if (others)
            notes.push_back(std::to_string(others) + " Exif entries outside the Exif directory (IFD0, GPS) are left out");
        return;
    }
    if (TIFFCreateEXIFDirectory(t) != 0)
        throw fail("libtiff could not start an Exif directory");
    for (const ExifEntry& e : entries) {
        // An entry libtiff refuses is left out, not the file's failure.
        std::string before = stream.error;
        if (!SetExifField(t, e)) {
            stream.error = before;
            ++others;
        }
    }
    uint64_t offset = 0;
    if (!TIFFWriteCustomDirectory(t, &offset))
        throw fail("the Exif directory could not be written");
    if (!TIFFSetDirectory(t, 0))
        throw fail("the image directory could not be read back");
    TIFFSetField(t, TIFFTAG_EXIFIFD, offset);
    if (!TIFFRewriteDirectory(t))
        throw fail("the directory could not be written");
    if (others)
        notes.push_back(std::to_string(others)
                        + " Exif entries are left out: libtiff does not take them, or they sit "
                          "outside the Exif directory (IFD0, GPS)");
}

FormatTraits
TiffTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name          = "tiff";
    t.samples       = {SampleType::UInt8, SampleType::UInt16, SampleType::Half, SampleType::Float};
    t.alpha         = true;
    t.extraChannels = true;
    t.bitsPerSample = true;
    t.subByte       = true;
    return t;
}

// The first extra sample is alpha when the file says so, or when it says
// nothing of a lone extra sample (grey+1, RGB+1, CMYK+1); an extra sample
// declared unspecified is a channel of its own, as written here.
void
NameChannels(TIFF* t, const TiffLayout& L, ImageData& image)
{
    uint16_t extraCount  = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    image.channels = L.pictureColour() == 1 ? std::vector<std::string> {"Y"}
                                            : std::vector<std::string> {"R", "G", "B"};
    for (int c = L.colour; c < L.samples; ++c) {
        int e         = c - L.colour;
        bool declared = e < extraCount && extraKinds;
        uint16_t kind = declared ? extraKinds[e] : EXTRASAMPLE_UNSPECIFIED;
        bool alpha    = c == L.colour
                     && (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA
                         || (!declared && L.samples == L.colour + 1));
        if (alpha) {
            image.alphaChannel    = int(image.channels.size());
            image.associatedAlpha = kind == EXTRASAMPLE_ASSOCALPHA;
            image.channels.push_back("A");
        } else {
            image.channels.push_back("channel" + std::to_string(c));
        }
    }
}

ImageData
TiffDecode(const SourceFile& source, Notes& notes)
{
    const std::string& name            = source.name;
    const std::vector<std::byte>& file = source.bytes;
    TiffStream stream;
    // Opened for reading only ("rm"), so the bytes are never written.
    stream.bytes = const_cast<std::vector<std::byte>*>(&file);
    stream.notes = &notes;
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(name + ": cannot read: " + (stream.error.empty() ? what : stream.error));
    };
    // What libtiff allocates at once (a strip's compressed bytes, the
    // tables of strip offsets) is bounded by what the file holds, with
    // room for the rows of the widest picture.
    TiffPtr tif = OpenTiff(name.c_str(), "rm", stream, uint64_t(file.size()) + (uint64_t(64) << 20));
    if (!tif)
        throw fail("not a TIFF file");
    TIFF* t = tif.get();

    TiffLayout L;
    std::string unsupported = DescribeLayout(t, L);
    if (L.width == 0 || L.height == 0)
        throw ImageError(name + ": holds no pixels");
    if (L.width > 65535 || L.height > 65535)
        throw ImageError(name + ": is larger than 65535 pixels on a side");
    // Checked for every layout: the general codec reads this same file.
    source.checkDeclaredSize(L.width, L.height, 0);
    CheckImageData(t, file.size(), name);
    if (!unsupported.empty())
        Unsupported(unsupported);
    int channels = L.pictureColour() + L.samples - L.colour;
    source.checkDeclaredSize(L.width, L.height, uint64_t(channels) * SampleSize(L.type));

    ImageData image;
    image.format        = "tiff";
    image.sample        = L.type;
    image.bitsPerSample = L.pictureBits;
    image.dataWindow = image.displayWindow = {0, 0, int32_t(L.width), int32_t(L.height)};
    NameChannels(t, L, image);
    ReadAttributes(t, image);
    if (L.model == TiffModel::MinIsWhite)
        image.setString("tiff:Photometric", "min-is-white");
    else if (L.model == TiffModel::Palette)
        image.setString("tiff:Photometric", "palette");
    else if (L.model == TiffModel::Cmyk)
        image.setString("tiff:Photometric", "cmyk");
    else if (L.photometric == PHOTOMETRIC_YCBCR)
        image.setString("tiff:Photometric", "ycbcr");
    ReadPixels(t, L, image, stream, fail);
    ReadExif(t, image, notes);
    return image;
}

uint16_t
CompressionFor(const ImageData& image, bool bilevel, Notes& notes)
{
    const std::string name = image.string("compression");
    const struct {
        const char* name;
        uint16_t scheme;
    } kept[] = {{"none", COMPRESSION_NONE},           {"lzw", COMPRESSION_LZW},
                {"packbits", COMPRESSION_PACKBITS},   {"zip", COMPRESSION_ADOBE_DEFLATE},
                {"deflate", COMPRESSION_ADOBE_DEFLATE}, {"zstd", COMPRESSION_ZSTD},
                {"lzma", COMPRESSION_LZMA},           {"ccittrle", COMPRESSION_CCITTRLE},
                {"ccittfax3", COMPRESSION_CCITTFAX3}, {"ccittfax4", COMPRESSION_CCITTFAX4}};
    for (const auto& k : kept) {
        if (name != k.name || !TIFFIsCODECConfigured(k.scheme))
            continue;
        bool fax = k.scheme == COMPRESSION_CCITTRLE || k.scheme == COMPRESSION_CCITTFAX3
                   || k.scheme == COMPRESSION_CCITTFAX4;
        if (fax && !bilevel) {
            notes.push_back("TIFF compression '" + name
                            + "' holds only bilevel pictures: written with zip");
            return COMPRESSION_ADOBE_DEFLATE;
        }
        return k.scheme;
    }
    if (!name.empty())
        notes.push_back("TIFF compression '" + name + "' is not written here: written with zip");
    return COMPRESSION_ADOBE_DEFLATE;
}

// The colour space an ICC profile's header names ("RGB ", "GRAY",
// "CMYK", ...), or "" when it is too short to say.
std::string
IccColourSpace(const Attribute& icc)
{
    if (icc.data.size() < 20)
        return "";
    return std::string(reinterpret_cast<const char*>(icc.data.data()) + 16, 4);
}

std::vector<std::byte>
TiffEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    uint16_t bits, format;
    switch (image.sample) {
    case SampleType::UInt8:
        bits   = uint16_t(image.bitsPerSample >= 1 && image.bitsPerSample < 8 ? image.bitsPerSample : 8);
        format = SAMPLEFORMAT_UINT;
        break;
    case SampleType::UInt16:
        bits   = uint16_t(image.bitsPerSample > 8 && image.bitsPerSample < 16 ? image.bitsPerSample : 16);
        format = SAMPLEFORMAT_UINT;
        break;
    case SampleType::Half: bits = 16, format = SAMPLEFORMAT_IEEEFP; break;
    case SampleType::Float: bits = 32, format = SAMPLEFORMAT_IEEEFP; break;
    default: Unsupported("a sample type TIFF does not hold");
    }
    if (!image.channelTypes.empty())
        Unsupported("a sample type a channel");
    auto named = [&](int c, const char* n) { return strcasecmp(image.channels[c].c_str(), n) == 0; };
    bool grey  = !(channels >= 3 && named(0, "R") && named(1, "G") && named(2, "B"));
    int colour = grey ? 1 : 3;
    if (channels < 1 || (image.alphaChannel >= 0 && image.alphaChannel != colour))
        Unsupported("alpha elsewhere than after the colour");
    int width = image.dataWindow.width, height = image.dataWindow.height;
    if (width <= 0 || height <= 0)
        throw ImageError(path.string() + ": cannot write: the picture holds no pixels");

    std::vector<std::byte> bytes;
    TiffStream stream;
    stream.bytes = &bytes;
    stream.notes = &notes;
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(path.string() + ": cannot encode: "
                          + (stream.error.empty() ? what : stream.error));
    };
    TiffPtr tif = OpenTiff(path.c_str(), "w", stream);
    if (!tif)
        throw fail("libtiff could not start a file");
    TIFF* t              = tif.get();
    const std::string photometric = image.string("tiff:Photometric");
    bool invert          = grey && format == SAMPLEFORMAT_UINT && photometric == "min-is-white";
    if (!grey && photometric == "palette")
        notes.push_back("written as RGB: the input's colour palette is not kept");
    if (!grey && photometric == "cmyk")
        notes.push_back("written as RGB: the input's CMYK inks are not kept");
    uint16_t compression = CompressionFor(image, bits == 1 && channels == 1, notes);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 !grey ? PHOTOMETRIC_RGB : invert ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    int32_t orientation = ORIENTATION_TOPLEFT;
    if (const Attribute* a = image.find("Orientation"); a && a->type == "int" && a->data.size() == 4)
        std::memcpy(&orientation, a->data.data(), 4);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
        orientation = ORIENTATION_TOPLEFT;
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
    if (channels > colour) {
        std::vector<uint16_t> kinds(size_t(channels - colour), EXTRASAMPLE_UNSPECIFIED);
        if (image.alphaChannel >= 0)
            kinds[0] = image.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(kinds.size()), kinds.data());
    }
    if (!TIFFSetField(t, TIFFTAG_COMPRESSION, compression))
        throw fail("libtiff lacks the compression");
    bool predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
                    || compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA;
    if (predicts && (bits == 8 || bits == 16 || bits == 32)) {
        // The input's predictor (none included) where it fits the samples;
        // from another format, the one that suits them.
        int32_t asked = -1;
        if (const Attribute* a = image.find("tiff:Predictor"); a && a->data.size() == 4)
            std::memcpy(&asked, a->data.data(), 4);
        uint16_t predictor = format == SAMPLEFORMAT_IEEEFP ? PREDICTOR_FLOATINGPOINT
                                                           : PREDICTOR_HORIZONTAL;
        if (asked == PREDICTOR_NONE || asked == PREDICTOR_HORIZONTAL)
            predictor = uint16_t(asked);
        else if (asked == PREDICTOR_FLOATINGPOINT && format == SAMPLEFORMAT_IEEEFP)
            predictor = PREDICTOR_FLOATINGPOINT;
        TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    }

    float x = 0, y = 0;
    bool hasX = image.getFloat("XResolution", x) && x > 0;
    bool hasY = image.getFloat("YResolution", y) && y > 0;
    if (hasX || hasY) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, hasX ? x : y);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, hasY ? y : x);
        std::string unit = image.string("ResolutionUnit");
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                     unit == "cm" || unit == "centimeter" ? RESUNIT_CENTIMETER
                     : unit == "none"                     ? RESUNIT_NONE
                                                          : RESUNIT_INCH);
    }
    for (const auto& s : kStrings)
        if (std::string text = image.string(s.name); !text.empty())
            TIFFSetField(t, s.tag, text.c_str());
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty()) {
        // A profile for other colours than those written would mislead a
        // colour-managed reader (a CMYK profile on RGB pixels, say).
        std::string space = IccColourSpace(*icc);
        if (space.empty() || space == (grey ? "GRAY" : "RGB "))
            TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc->data.size()), icc->data.data());
        else
            notes.push_back("the ICC profile is left out: it describes " + space
                            + " colour, and the picture is written as " + (grey ? "grey" : "RGB"));
    }
    if (const Attribute* xmp = image.find("XMPPacket");
        xmp && xmp->type == "string" && xmp->strings.size() == 1 && !xmp->strings.front().empty())
        TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(xmp->strings.front().size()),
                     xmp->strings.front().data());
    if (const Attribute* irb = image.find("PhotoshopResources"); irb && !irb->data.empty())
        TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(irb->data.size()), irb->data.data());
    const Attribute* exifBlock = image.find("ExifBlock");
    if (!exifBlock) {
        bool exif = false;
        for (const Attribute& a : image.attributes)
            exif = exif || ((a.name.rfind("Exif:", 0) == 0 || a.name.rfind("GPS:", 0) == 0)
                            && a.name != "Exif:ImageHistory");
        if (exif)
            notes.push_back("Exif attributes without an Exif block are left out");
    }

    // Strips of about 256 KiB: small enough to start writing early, large
    // enough that the per-strip overhead does not show.
    size_t pictureRow = size_t(width) * image.pixelSize();
    size_t rowBytes   = PackedRowSize(uint32_t(width), channels, bits);
    uint32_t rows     = uint32_t(std::clamp<size_t>((256 << 10) / rowBytes, 1, size_t(height)));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // libtiff may change the buffer it is handed (predictors): rows are
    // packed (or copied) into a strip of its own.
    std::vector<std::byte> strip;
    for (uint32_t y0 = 0, s = 0; y0 < uint32_t(height); y0 += rows, ++s) {
        uint32_t n = std::min(rows, uint32_t(height) - y0);
        strip.resize(size_t(n) * rowBytes);
        for (uint32_t r = 0; r < n; ++r)
            PackRow(image, bits, invert, image.pixels.data() + size_t(y0 + r) * pictureRow,
                    strip.data() + size_t(r) * rowBytes);
        if (TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0)
            throw fail("a strip could not be written");
    }
    if (exifBlock && !exifBlock->data.empty())
        WriteExif(t, *exifBlock, stream, notes, fail);
    else if (!TIFFWriteDirectory(t))
        throw fail("the directory could not be written");
    TIFFClose(tif.release());
    if (!stream.error.empty())
        throw fail("");
    return bytes;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, TiffTraits, TiffDecode, TiffEncode};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
