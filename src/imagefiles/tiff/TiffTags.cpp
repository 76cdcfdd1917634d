// TiffTags.cpp: the Exif and GPS directories, and the private tags, as
// entries read and written through libtiff's field tables.

#include "TiffTags.h"

#include "imagefiles/core/SourceFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

namespace tintpick {

namespace {

// One entry of a TIFF-structured directory, its values in the machine's
// order, widened: integers in `ints`, rationals and floats in `reals`,
// BYTE/UNDEFINED/ASCII bytes in `bytes`.
struct TagEntry {
    // `type` is the TIFF type the values had in the file or in libtiff's field table; it decides
    // which of the three vectors is read, and TIFF_SBYTE goes to `ints` so that its sign survives.
    uint16_t tag = 0, type = 0;
    // Number of values, not bytes: ifd() and ReadField push one element per value, so a string
    // "abc" has count 4 with its null, and a single rational has count 1.
    uint32_t count = 0;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<uint8_t> bytes;
    // How near a rational's terms must come to `reals`: libtiff keeps some
    // rationals as floats, whose last digits are noise.
    double precision = 1e-12;
};

// Bytes one value takes in the file. 0 marks a type that is not carried, the 64-bit integer types
// of BigTIFF among them; ifd(), ReadField and ParseEntry test for it.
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

// True for the types whose values are kept in `bytes`. TIFF_SBYTE is not among them though it is
// one byte wide, so callers that accept it test for it separately.
bool
IsBytes(uint16_t type)
{
    return type == TIFF_BYTE || type == TIFF_ASCII || type == TIFF_UNDEFINED;
}

// True for the types whose values are kept in `reals`, whatever their width in the file.
bool
IsReal(uint16_t type)
{
    return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT
           || type == TIFF_DOUBLE;
}

// Reads a TIFF-structured block, every access checked against its size.
class BlockReader {
public:
    // Holds a view, not a copy: the block must outlive the reader.
    explicit BlockReader(std::span<const std::byte> block) : block_(block) {}

    // Throws std::runtime_error naming what is wrong.
    void header()
    {
        // Must run before the other reads: it proves that the first 8 bytes exist and sets the
        // byte order that u16 and u32 use.
        need(0, 8, "shorter than its header");
        char order[2] = {char(block_[0]), char(block_[1])};
        if (order[0] == 'I' && order[1] == 'I')
            little_ = true;
        else if (order[0] == 'M' && order[1] == 'M')
            little_ = false;
        else
            throw std::runtime_error("no II/MM byte order");
        // Read in the byte order just found, so 2A 00 after "II" and 00 2A after "MM" both give
        // 42.
        if (u16(2) != 42)
            throw std::runtime_error("no TIFF header");
    }
    // Bytes 4 to 7, which header() has already checked to be there; the offset itself is checked
    // by ifd().
    uint32_t firstIfd() const { return u32(4); }

    // Reads the directory at `offset`: a 2-byte entry count, then 12 bytes per entry (tag, type,
    // count, value or offset). The link to a following directory is not read. Entries come back in
    // the file's order, and one bad offset fails the whole directory.
    std::vector<TagEntry> ifd(uint32_t offset)
    {
        need(offset, 2, "a directory offset past the end");
        uint32_t n = u16(offset);
        // Checks the whole table at once, so the reads of tag, type, count and value field below
        // need no check of their own.
        need(uint64_t(offset) + 2, uint64_t(n) * 12, "a directory cut short");
        std::vector<TagEntry> entries;
        for (uint32_t i = 0; i < n; ++i) {
            // Computed in 64 bits so that an offset near 4 GiB cannot wrap. With the directory at
            // 8, entry 1 starts at 8 + 2 + 12 = 22.
            uint64_t at = uint64_t(offset) + 2 + uint64_t(i) * 12;
            TagEntry e;
            e.tag         = u16(at);
            e.type        = u16(at + 2);
            e.count       = u32(at + 4);
            size_t size   = TypeSize(e.type);
            if (size == 0)
                continue;  // a type no reader knows: skipped, as readers do
            uint64_t bytes = uint64_t(e.count) * size;
            // Values of up to 4 bytes sit in the entry itself, longer ones at the offset it holds.
            // Two SHORTs (4 bytes) are in line; one RATIONAL (8 bytes) is elsewhere.
            uint64_t value = bytes <= 4 ? at + 8 : u32(at + 8);
            // Checked before the loop pushes anything: a huge declared count throws here rather
            // than growing a vector, and the value reads below stay inside the block.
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
                    // A zero denominator, which some writers use for "unknown", becomes 0.0
                    // instead of a division by zero.
                    e.reals.push_back(u32(v + 4) ? double(u32(v)) / u32(v + 4) : 0.0);
                    break;
                case TIFF_SRATIONAL:
                    // Both terms are reinterpreted as signed before dividing, so FFFFFFFF over 2
                    // gives -0.5.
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
                    // Joins the two 32-bit halves: the high half comes second in a little-endian
                    // block and first in a big-endian one. u32 has already put the bytes within
                    // each half in order.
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
    // The size is compared with what remains after `at`, because `at + size` could overflow. In an
    // 8-byte block, 4 bytes at 6 fail since 4 > 8 - 6.
    void need(uint64_t at, uint64_t size, const char* what) const
    {
        if (at > block_.size() || size > block_.size() - at)
            throw std::runtime_error(what);
    }
    uint32_t byte(uint64_t at) const { return uint32_t(uint8_t(block_[at])); }
    // u16 and u32 do no checking of their own: the caller must have covered the bytes with need().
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

// Tags whose values are offsets of further directories. Such an offset means something only in the
// file it was read from, so these are handled apart from ordinary entries throughout.
constexpr uint16_t kExifIfdTag = 0x8769, kGpsIfdTag = 0x8825, kInteropIfdTag = 0xA005;

// The Exif and GPS directories of a block, and how many entries (IFD0's
// own) are in neither.
struct ExifParts {
    std::vector<TagEntry> exif, gps;
    size_t others = 0;
};

// Throws std::runtime_error when the block is malformed.
ExifParts
ParseExifBlock(std::span<const std::byte> block)
{
    // Follows pointers one level down from IFD0 and no further, so a block whose directories refer
    // to each other cannot make it loop. An exception anywhere discards what was already parsed.
    BlockReader reader(block);
    reader.header();
    uint32_t ifd0 = reader.firstIfd();
    std::vector<TagEntry> top = reader.ifd(ifd0);
    ExifParts parts;
    for (const TagEntry& e : top) {
        // A pointer must hold exactly one integer. A pointer tag with another count, or with a
        // value that is not an integer, is counted among `others`.
        bool pointer = (e.tag == kExifIfdTag || e.tag == kGpsIfdTag) && e.ints.size() == 1;
        if (!pointer) {
            ++parts.others;
            continue;
        }
        // Without this check IFD0's own entries would be read a second time and taken for Exif or
        // GPS ones.
        if (uint32_t(e.ints[0]) == ifd0)
            throw std::runtime_error(std::string("the ") + (e.tag == kExifIfdTag ? "Exif" : "GPS")
                                     + " directory points back at its parent");
        (e.tag == kExifIfdTag ? parts.exif : parts.gps) = reader.ifd(uint32_t(e.ints[0]));
    }
    return parts;
}

// Sets one entry in the directory being written (the image's, or an Exif
// or GPS one); false when libtiff does not know the tag (or knows it only
// as one it met in a file, unless `anonymous`) or it does not fit the tag's
// type and count.
bool
SetField(TIFF* t, const TagEntry& e, bool anonymous = false)
{
    if (e.tag == kInteropIfdTag)
        return false;  // an offset into the old block: meaningless here
    // The field table, not the entry, decides how the value must be passed: TIFFSetField is
    // variadic, so an argument of the wrong width or kind would be misread rather than refused.
    const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
    if (!f || (TIFFFieldIsAnonymous(f) && !anonymous))
        return false;
    TIFFDataType type = TIFFFieldDataType(f);
    bool passCount    = TIFFFieldPassCount(f);
    int writeCount    = TIFFFieldWriteCount(f);
    if (type == TIFF_ASCII) {
        if (e.type != TIFF_ASCII)
            return false;
        // Cut at the first null, so padding is dropped: "abc" followed by two nulls is passed as
        // "abc", with a count of 4 where a count is passed.
        std::string text(e.bytes.begin(), std::find(e.bytes.begin(), e.bytes.end(), uint8_t(0)));
        if (passCount)  // with its count, the terminating null included
            return TIFFSetField(t, e.tag, uint32_t(text.size() + 1), text.c_str()) == 1;
        return TIFFSetField(t, e.tag, text.c_str()) == 1;
    }
    bool bytes = IsBytes(type) || type == TIFF_SBYTE, real = IsReal(type);
    // Values do not cross between the three groups: bytes go to byte tags, reals to real tags,
    // integers to integer tags. Within a group the width may differ, so a SHORT entry fits a LONG
    // tag.
    if (bytes ? !(IsBytes(e.type) || e.type == TIFF_SBYTE) && e.type != TIFF_ASCII
              : real ? !IsReal(e.type) : (IsBytes(e.type) || IsReal(e.type) || e.type == TIFF_SBYTE))
        return false;
    uint32_t count = e.count;
    // TIFF_SPP means one value per sample of the image, a number this function does not know.
    if (count == 0 || writeCount == TIFF_SPP)
        return false;
    // With a fixed count libtiff reads that many values from the pointer without being told how
    // many there are, so a shorter entry would be read past its end.
    if (!passCount && writeCount > 0 && count != uint32_t(writeCount))
        return false;
    if (!passCount && writeCount < 0 && count != 1)
        return false;
    // A tag whose count libtiff takes as 16 bits cannot hold more than 65535 values; a larger
    // count would be cut down.
    if (passCount && TIFFFieldSetGetCountSize(f) == 2 && count > 0xFFFF)
        return false;
    // The size in libtiff's memory, which may differ from the size in the file: a rational takes 8
    // bytes in the file but is handed over as a float (4) or a double (8).
    int size = TIFFFieldSetGetSize(f);
    // The values in libtiff's own storage for the tag.
    std::vector<std::byte> store(size_t(count) * size_t(size));
    for (uint32_t k = 0; k < count; ++k) {
        std::byte* at = store.data() + size_t(k) * size;
        // A signed byte is looked up in `ints`, other byte types in `bytes`; indexing the other
        // vector would read past its end, as it is empty.
        int64_t i     = bytes ? (e.type == TIFF_SBYTE ? e.ints[k] : e.bytes[k])
                        : real ? 0 : e.ints[k];
        double d      = real ? e.reals[k] : 0;
        if (real && size == 4) {
            float v = float(d);
            std::memcpy(at, &v, 4);
        } else if (real && size == 8) {
            std::memcpy(at, &d, 8);
        } else if (size == 1) {
            // The integer branches keep the low bits, which preserves negative values in two's
            // complement: -1 becomes FF here and FFFF in a 2-byte store.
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
        // The count's width must match what libtiff takes from the argument list: 32 bits for
        // TIFF_VARIABLE2, otherwise an int, to which a 16-bit count is promoted.
        if (writeCount == TIFF_VARIABLE2)
            return TIFFSetField(t, e.tag, count, store.data()) == 1;
        return TIFFSetField(t, e.tag, int(count), store.data()) == 1;
    }
    // Arrays go by pointer, and so does a single value when the tag's count is variable. What
    // remains below is one value of a fixed-count tag, passed by value.
    if (count > 1 || writeCount < 0)
        return TIFFSetField(t, e.tag, store.data()) == 1;
    // One value, passed as the C default promotions have it.
    if (real)
        return TIFFSetField(t, e.tag, e.reals[0]) == 1;
    int64_t v = bytes ? (e.type == TIFF_SBYTE ? e.ints[0] : e.bytes[0]) : e.ints[0];
    // A variadic call reads exactly the width it expects, so 8-byte and 4-byte values are cast to
    // that width; smaller ones travel as int.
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
    // The largest term the rational type can store. For signed values the range is kept symmetric,
    // -INT32_MAX to INT32_MAX.
    int64_t limit = isSigned ? INT32_MAX : UINT32_MAX;
    // NaN, infinities, and negative values for an unsigned type have no fraction here and become
    // 0/1.
    if (!std::isfinite(v) || (!isSigned && v < 0))
        return {0, 1};
    bool negative = v < 0;
    double x      = std::fabs(v);
    // Too large for any 32-bit numerator: clamped to the limit over 1. This also keeps the first
    // term of the expansion within the limit.
    if (x >= double(limit))
        return {negative ? -limit : limit, 1};
    // h1/k1 is the latest convergent and h0/k0 the one before; the next is a * h1 + h0 over a * k1
    // + k0. For 2.5 the terms are 2 and 2: first 2/1, then (2 * 2 + 1)/(2 * 1 + 0) = 5/2.
    int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double r = x;
    for (int i = 0; i < 40; ++i) {
        double a  = std::floor(r);
        int64_t h = int64_t(a) * h1 + h0, k = int64_t(a) * k1 + k0;
        // The next convergent no longer fits in 32 bits: the previous one, still in h1 and k1, is
        // the answer.
        if (h > limit || k > limit)
            break;
        h0 = h1, h1 = h, k0 = k1, k1 = k;
        // Stops at the first fraction that is close enough, relative to x. The second test also
        // ends the expansion when the remainder is practically zero, before the reciprocal below
        // would divide by it.
        if (std::fabs(double(h1) / double(k1) - x) <= x * precision || r - a < 1e-12)
            break;
        r = 1.0 / (r - a);
    }
    if (k1 == 0)
        return {0, 1};
    // The sign goes on the numerator; the denominator is positive.
    return {negative ? -h1 : h1, k1};
}

// Appends a directory of `entries` (sorted here) to a little-endian
// TIFF-structured block, values past 4 bytes after its table; returns
// where it starts.
uint32_t
AppendIfd(std::vector<std::byte>& out, std::vector<TagEntry> entries)
{
    // TIFF requires the entries of a directory in ascending order of tag. `entries` is a copy, so
    // the caller's vector keeps its order.
    std::sort(entries.begin(), entries.end(),
              [](const TagEntry& a, const TagEntry& b) { return a.tag < b.tag; });
    auto put16 = [&](uint32_t v) {
        out.push_back(std::byte(v & 0xFF));
        out.push_back(std::byte(v >> 8 & 0xFF));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    // Overwrites bytes already reserved in `out`, where put16 and put32 append new ones.
    auto set32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b)
            out[at + b] = std::byte(v >> (8 * b) & 0xFF);
    };
    // TIFF wants directories and out-of-line values at even offsets, hence the padding byte here
    // and again before the values.
    if (out.size() % 2)
        out.push_back(std::byte {0});
    uint32_t start = uint32_t(out.size());
    put16(uint32_t(entries.size()));
    // Kept as an index, not a pointer: `out` grows, and may move, while the values are appended.
    size_t table = out.size();
    out.resize(out.size() + entries.size() * 12);
    // The link to a next directory: 0, as the Exif and GPS directories are reached through
    // pointers in IFD0 and not through the chain.
    put32(0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const TagEntry& e = entries[i];
        // Gathered apart first, since their total size decides whether they go into the entry or
        // behind the table.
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
                // The entry's own precision applies, so a value that libtiff kept as a float gets
                // a short fraction instead of one that reproduces its rounding error.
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
                // Low half first, as the block is little-endian; shifting the bits makes this
                // independent of the machine's byte order.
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
        // Short values sit at the start of the 4-byte field; the bytes after them stay zero from
        // the resize above.
        if (values.size() <= 4) {
            std::memcpy(out.data() + at + 8, values.data(), values.size());
        } else {
            if (out.size() % 2)
                out.push_back(std::byte {0});
            // The offset must be taken before the insert: at this point the size of `out` is where
            // the values will begin.
            set32(at + 8, uint32_t(out.size()));
            out.insert(out.end(), values.begin(), values.end());
        }
    }
    return start;
}

// A little-endian TIFF-structured block: IFD0 holding only the pointers to
// the Exif and GPS directories that are not empty, then those.
std::vector<std::byte>
SerialiseExif(std::vector<TagEntry> exif, std::vector<TagEntry> gps)
{
    // "II", 42, and 8 as the offset of the first directory: IFD0 is appended straight after these
    // 8 bytes.
    std::vector<std::byte> out {std::byte('I'), std::byte('I'), std::byte(42), std::byte(0),
                                std::byte(8), std::byte(0), std::byte(0), std::byte(0)};
    std::vector<TagEntry> pointers;
    // The Exif tag is listed before the GPS tag, which is also their numeric order. AppendIfd's
    // sort therefore leaves them in place, and pointers[i] stays entry i of IFD0, which the
    // patching below relies on. The 0 is a placeholder for the offset.
    for (uint16_t tag : {kExifIfdTag, kGpsIfdTag})
        if (!(tag == kExifIfdTag ? exif : gps).empty())
            pointers.push_back(TagEntry {tag, TIFF_LONG, 1, {0}, {}, {}});
    AppendIfd(out, pointers);
    // IFD0's values are in line: its entries' value fields are at 8 + 2 + 12i + 8.
    for (size_t i = 0; i < pointers.size(); ++i) {
        // Where a directory starts is known only once it has been appended, after IFD0, so the
        // pointer is filled in afterwards.
        uint32_t at = pointers[i].tag == kExifIfdTag ? AppendIfd(out, std::move(exif))
                                                     : AppendIfd(out, std::move(gps));
        // Entry 0's value lies at bytes 18 to 21 and entry 1's at 30 to 33. With GPS alone, its
        // pointer is entry 0.
        for (int b = 0; b < 4; ++b)
            out[8 + 2 + 12 * i + 8 + size_t(b)] = std::byte(at >> (8 * b) & 0xFF);
    }
    return out;
}
// One of the current directory's fields as an entry, in the type libtiff
// gives it; false when it has none or its type is not one an entry holds.
bool
ReadField(TIFF* t, uint32_t tag, TagEntry& e)
{
    const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
    // Numbers above 65535 are libtiff's pseudo-tags, settings of a codec that do not exist in a
    // file. The interoperability tag holds an offset into the file it came from.
    if (!f || tag > 0xFFFF || tag == kInteropIfdTag)
        return false;
    e              = TagEntry {};
    e.tag          = uint16_t(tag);
    e.type         = uint16_t(TIFFFieldDataType(f));
    int size       = TIFFFieldSetGetSize(f);
    int readCount  = TIFFFieldReadCount(f);
    void* data     = nullptr;
    uint32_t count = 0;
    // TypeSize is 0 for the 64-bit integer types, so BigTIFF fields of those types are refused
    // here.
    if (TypeSize(e.type) == 0 || size <= 0)
        return false;
    if (e.type == TIFF_ASCII && !TIFFFieldPassCount(f)) {
        const char* text = nullptr;
        if (!TIFFGetField(t, tag, &text) || !text)
            return false;
        // The terminating null is kept and counted, as TIFF's ASCII type demands.
        e.bytes.assign(text, text + std::strlen(text) + 1);
        e.count = uint32_t(e.bytes.size());
        return true;
    }
    // Room for one value of the largest size, 8 bytes, which TIFFGetField fills directly when a
    // field holds exactly one.
    std::byte single[8] = {};
    if (TIFFFieldPassCount(f)) {
        // TIFFGetField writes the count through the pointer it is given, so the variable must have
        // the width this kind of field uses: 32 bits for TIFF_VARIABLE2, 16 bits otherwise.
        if (readCount == TIFF_VARIABLE2) {
            if (!TIFFGetField(t, tag, &count, &data))
                return false;
        } else {
            uint16_t c16 = 0;
            if (!TIFFGetField(t, tag, &c16, &data))
                return false;
            count = c16;
        }
    } else if (readCount == TIFF_VARIABLE || readCount == TIFF_VARIABLE2 || readCount > 1) {
        if (!TIFFGetField(t, tag, &data))
            return false;
        // A fixed-count field returns a pointer to that many values. A variable one that passes no
        // count is read as a single value, since nothing says that there are more.
        count = readCount > 1 ? uint32_t(readCount) : 1;
    } else if (readCount == 1) {
        if (!TIFFGetField(t, tag, single))
            return false;
        data  = single;
        count = 1;
    } else {
        // What is left, such as one value per sample (TIFF_SPP), cannot be sized here and is
        // refused.
        return false;
    }
    if (!data || count == 0)
        return false;
    auto* p = static_cast<const std::byte*>(data);
    for (uint32_t k = 0; k < count; ++k) {
        // Steps by the size in libtiff's memory, not by the type's size in the file.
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
                // A float has about 7 significant digits. 0.1 as a float is 0.10000000149; within
                // 1e-7 of it Fraction settles on 1/10, where 1e-12 would chase the noise into a
                // fraction with large terms.
                e.precision = 1e-7;
            }
        } else if (IsBytes(e.type)) {
            e.bytes.push_back(uint8_t(*v));
        } else {
            // Decides how narrow values are widened: the 16 bits FFFF become -1 for TIFF_SSHORT
            // and 65535 for TIFF_SHORT.
            bool isSigned = e.type == TIFF_SBYTE || e.type == TIFF_SSHORT || e.type == TIFF_SLONG;
            int64_t x     = 0;
            if (size == 1) {
                x = isSigned ? int64_t(int8_t(*v)) : int64_t(uint8_t(*v));
            } else if (size == 2) {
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
    // AppendIfd has no case for TIFF_IFD and would write an entry with a count but no values. LONG
    // has the same 4-byte layout.
    if (e.type == TIFF_IFD)
        e.type = TIFF_LONG;
    e.count = count;
    return true;
}

// The current (Exif or GPS) directory's fields as entries.
std::vector<TagEntry>
ReadFields(TIFF* t)
{
    // libtiff's tag list covers its custom fields, which in an Exif or GPS directory are the
    // entries themselves. Fields that ReadField refuses are dropped without a note.
    std::vector<TagEntry> entries;
    int n = TIFFGetTagListCount(t);
    for (int i = 0; i < n; ++i) {
        TagEntry e;
        if (ReadField(t, TIFFGetTagListEntry(t, i), e))
            entries.push_back(std::move(e));
    }
    return entries;
}

// ---- Private tags.

// Entries the codec writes from attributes of their own names.
bool
HandledByName(uint32_t tag)
{
    // Both ReadPrivateTags and WritePrivateTags skip these; a tag added here needs its own path
    // for reading and writing, or it is silently lost.
    switch (tag) {
    case TIFFTAG_ARTIST: case TIFFTAG_IMAGEDESCRIPTION: case TIFFTAG_COPYRIGHT:
    case TIFFTAG_SOFTWARE: case TIFFTAG_DATETIME: case TIFFTAG_DOCUMENTNAME:
    case TIFFTAG_HOSTCOMPUTER: case TIFFTAG_MAKE: case TIFFTAG_MODEL: case TIFFTAG_ICCPROFILE:
    case TIFFTAG_XMLPACKET: case TIFFTAG_PHOTOSHOP: case kExifIfdTag: case kGpsIfdTag:
    case kInteropIfdTag:
        return true;
    default: return false;
    }
}

// Why an entry that describes the input's own samples or layout is not
// carried to a picture rendered from it, or nullptr.
const char*
DescribesInput(uint32_t tag)
{
    // Covers 50706 to 51199; 51200 itself is outside. The returned text ends up in the note shown
    // to the user, while the writer only tests it for null.
    if (tag >= 50706 && tag < 51200)
        return "DNG camera data";
    if (tag >= 34016 && tag <= 34032)
        return "IT8 prepress data";
    switch (tag) {
    case 37724: return "Photoshop's layers";
    case TIFFTAG_INKNAMES: return "the names of the input's inks";
    case TIFFTAG_DOTRANGE: return "the input's dot range";
    case TIFFTAG_INDEXED: return "the input's palette indexing";
    case TIFFTAG_JPEGTABLES: return "the input's JPEG tables";
    case TIFFTAG_FREEOFFSETS: case TIFFTAG_FREEBYTECOUNTS: return "free space in the input file";
    case TIFFTAG_JPEGIFOFFSET: case TIFFTAG_JPEGIFBYTECOUNT: return "the input's old-style JPEG data";
    case TIFFTAG_SUBIFD: return "sub-images of the input";
    default: return nullptr;
    }
}

// An entry as an attribute's bytes: type (2), count (4), kind (1: integers,
// reals or bytes), then the values: integers and reals in 8 bytes each (the
// reals' precision first), bytes as they are.
std::vector<std::byte>
SerialiseEntry(const TagEntry& e)
{
    // Seven header bytes: type at 0, count at 2, kind at 6. The tag is not stored, as it is part
    // of the attribute's name. One LONG takes 7 + 8 = 15 bytes, two rationals 7 + 8 + 16 = 31.
    // Numbers are in the machine's own byte order.
    std::vector<std::byte> out(7);
    // Which vector is filled decides the kind; 0 also stands for an entry with no values at all,
    // which ParseEntry then rejects by its zero count.
    uint8_t kind = !e.reals.empty() ? 1 : !e.bytes.empty() ? 2 : 0;
    std::memcpy(out.data(), &e.type, 2);
    std::memcpy(out.data() + 2, &e.count, 4);
    out[6] = std::byte(kind);
    auto append = [&](const void* p, size_t n) {
        auto* b = static_cast<const std::byte*>(p);
        out.insert(out.end(), b, b + n);
    };
    if (kind == 0)
        append(e.ints.data(), e.ints.size() * 8);
    if (kind == 1) {
        append(&e.precision, 8);
        append(e.reals.data(), e.reals.size() * 8);
    }
    if (kind == 2)
        append(e.bytes.data(), e.bytes.size());
    return out;
}

// False when `data` is not what SerialiseEntry makes.
bool
ParseEntry(uint16_t tag, const std::vector<std::byte>& data, TagEntry& e)
{
    // Too short for the header, whose type, count and kind are read next.
    if (data.size() < 7)
        return false;
    e     = TagEntry {};
    e.tag = tag;
    std::memcpy(&e.type, data.data(), 2);
    std::memcpy(&e.count, data.data() + 2, 4);
    uint8_t kind = uint8_t(data[6]);
    size_t rest  = data.size() - 7;
    const std::byte* p = data.data() + 7;
    // The size must match the count exactly, and this is tested before the resize, so a wrong
    // count cannot cause an allocation larger than the data justifies. The other two kinds are
    // checked likewise.
    if (kind == 0 && rest == size_t(e.count) * 8) {
        e.ints.resize(e.count);
        std::memcpy(e.ints.data(), p, rest);
    } else if (kind == 1 && rest == size_t(e.count) * 8 + 8) {
        std::memcpy(&e.precision, p, 8);
        e.reals.resize(e.count);
        std::memcpy(e.reals.data(), p + 8, rest - 8);
    } else if (kind == 2 && rest == e.count) {
        e.bytes.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + rest);
    } else {
        return false;
    }
    return TypeSize(e.type) != 0 && e.count > 0;
}

// Followed by the tag's decimal number, as in "tiff:Tag700". ReadPrivateTags builds such names and
// WritePrivateTags parses them, so both depend on this spelling.
constexpr const char* kTagPrefix = "tiff:Tag";

}  // namespace



void
ReadPrivateTags(TIFF* t, ImageData& image, Notes& notes)
{
    // One line per tag that is not carried, joined into a single note at the end. The image's own
    // directory must still be current in `t`, so this has to run before ReadExif, which moves the
    // handle to another directory.
    std::vector<std::string> leftOut;
    int n = TIFFGetTagListCount(t);
    for (int i = 0; i < n; ++i) {
        uint32_t tag = TIFFGetTagListEntry(t, i);
        if (HandledByName(tag))
            continue;
        const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
        // For the notes only: the field's name and number when libtiff knows the tag, otherwise
        // just the number.
        std::string name   = f && !TIFFFieldIsAnonymous(f) ? std::string(TIFFFieldName(f)) + " (tag "
                                                               + std::to_string(tag) + ")"
                                                         : "tag " + std::to_string(tag);
        if (const char* why = DescribesInput(tag)) {
            leftOut.push_back(name + ": " + why);
            continue;
        }
        TIFFDataType type = f ? TIFFFieldDataType(f) : TIFF_NOTYPE;
        // For a tag libtiff does not know, a 32 or 64-bit integer cannot be told from an offset.
        // Copied into another file, such an offset would point at unrelated bytes.
        if (f && TIFFFieldIsAnonymous(f)
            && (type == TIFF_LONG || type == TIFF_LONG8 || type == TIFF_IFD || type == TIFF_IFD8)) {
            leftOut.push_back(name + ": its 32 or 64-bit values may point into the input file");
            continue;
        }
        TagEntry e;
        if (!ReadField(t, tag, e)) {
            leftOut.push_back(name + ": a value type this tool does not carry");
            continue;
        }
        std::vector<std::byte> bytes = SerialiseEntry(e);
        image.setBytes(kTagPrefix + std::to_string(tag), bytes.data(), bytes.size());
    }
    // libtiff keeps this field and the page number in fixed members of the directory, outside its
    // list of custom tags, so the loop above does not meet them. A value of 0 is the default and
    // is not stored.
    uint32_t subfile = 0;
    if (TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile) && subfile) {
        TagEntry e {TIFFTAG_SUBFILETYPE, TIFF_LONG, 1, {subfile}, {}, {}};
        std::vector<std::byte> bytes = SerialiseEntry(e);
        image.setBytes(kTagPrefix + std::to_string(TIFFTAG_SUBFILETYPE), bytes.data(), bytes.size());
    }
    uint16_t page = 0, pages = 0;
    // The page number comes back as two separate 16-bit values, not as an array, so ReadField
    // cannot fetch it.
    if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages)) {
        TagEntry e {TIFFTAG_PAGENUMBER, TIFF_SHORT, 2, {page, pages}, {}, {}};
        std::vector<std::byte> bytes = SerialiseEntry(e);
        image.setBytes(kTagPrefix + std::to_string(TIFFTAG_PAGENUMBER), bytes.data(), bytes.size());
    }
    uint16_t subCount  = 0;
    uint64_t* subIfds = nullptr;
    // Needed only for the count in the note; the sub-images themselves are not kept.
    if (TIFFGetField(t, TIFFTAG_SUBIFD, &subCount, &subIfds) && subCount)
        notes.push_back("its " + std::to_string(subCount)
                        + " sub-images (SubIFDs: reduced-resolution copies and the like) are "
                          "left out: they would show the input rather than the result");
    if (!leftOut.empty()) {
        std::string text;
        for (const std::string& s : leftOut)
            text += (text.empty() ? "" : "; ") + s;
        notes.push_back("TIFF tags left out: " + text);
    }
}



void
WritePrivateTags(TIFF* t, const ImageData& image, std::deque<std::string>& names)
{
    const std::string prefix = kTagPrefix;
    for (const Attribute& a : image.attributes) {
        // Attributes of other names belong to other parts of the codec.
        if (a.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A suffix that is not a number parses as 0 and is dropped with the range check below, as
        // is anything that does not fit a 16-bit tag.
        unsigned long number = std::strtoul(a.name.c_str() + prefix.size(), nullptr, 10);
        TagEntry e;
        if (number == 0 || number > 0xFFFF || !ParseEntry(uint16_t(number), a.data, e))
            continue;
        // Takes two values as separate arguments, which SetField does not do, hence its own call.
        if (e.tag == TIFFTAG_PAGENUMBER) {
            if (e.ints.size() == 2)
                TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(e.ints[0]), uint16_t(e.ints[1]));
            continue;
        }
        if (e.tag == TIFFTAG_SUBFILETYPE) {
            if (e.ints.size() == 1)
                TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(e.ints[0]));
            continue;
        }
        // The same filter as on reading, applied again because nothing here shows that an
        // attribute came from ReadPrivateTags.
        if (HandledByName(e.tag) || DescribesInput(e.tag))
            continue;
        if (!TIFFFindField(t, e.tag, TIFF_ANY)) {
            // A tag this libtiff does not know: registered as the file had it.
            names.push_back("Tag" + std::to_string(e.tag));
            // Registered with a variable count that is passed as 32 bits, so SetField takes its
            // TIFF_VARIABLE2 path. The field points to the characters of the string just added to
            // `names`; a deque leaves its elements where they are as it grows, and the caller must
            // keep it alive as long as `t` uses the field.
            TIFFFieldInfo info = {e.tag, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFFDataType(e.type),
                                  FIELD_CUSTOM, 1, 1, names.back().data()};
            if (TIFFMergeFieldInfo(t, &info, 1) != 0)
                continue;
        }
        // `anonymous` is set so that tags libtiff has itself registered on meeting them in a file
        // are accepted too.
        SetField(t, e, true);
    }
}



namespace {

// The current directory's custom entries onto the directory being
// written: tags `out` does not know are registered as `in` types them.
// What might point into the input is not copied; its names go to `lost`.
void
CopyCustomEntries(TIFF* in, TIFF* out, std::deque<std::string>& names,
                  std::vector<std::string>& lost)
{
    int n = TIFFGetTagListCount(in);
    for (int i = 0; i < n; ++i) {
        uint32_t tag       = TIFFGetTagListEntry(in, i);
        const TIFFField* f = TIFFFindField(in, tag, TIFF_ANY);
        if (!f)
            continue;
        TIFFDataType type = TIFFFieldDataType(f);
        // Fields whose values are, or may be, offsets into `in`. For tags libtiff does not know,
        // any 32 or 64-bit integer type is treated that way.
        bool pointer      = tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag
                       || tag == TIFFTAG_FREEOFFSETS || tag == TIFFTAG_FREEBYTECOUNTS
                       || tag == TIFFTAG_JPEGIFOFFSET || tag == TIFFTAG_JPEGIFBYTECOUNT
                       || (TIFFFieldIsAnonymous(f)
                           && (type == TIFF_LONG || type == TIFF_LONG8 || type == TIFF_IFD
                               || type == TIFF_IFD8));
        std::string name = TIFFFieldIsAnonymous(f) ? "tag " + std::to_string(tag)
                                                   : std::string(TIFFFieldName(f));
        TagEntry e;
        if (pointer || !ReadField(in, tag, e)) {
            lost.push_back(name);
            continue;
        }
        // A field table belongs to one handle, so a tag `in` knows may still be unknown to `out`.
        // After registering it for one page, later pages find it here.
        if (!TIFFFindField(out, e.tag, TIFF_ANY)) {
            names.push_back("Tag" + std::to_string(e.tag));
            TIFFFieldInfo info = {e.tag, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFFDataType(e.type),
                                  FIELD_CUSTOM, 1, 1, names.back().data()};
            if (TIFFMergeFieldInfo(out, &info, 1) != 0) {
                lost.push_back(name);
                continue;
            }
        }
        if (!SetField(out, e, true))
            lost.push_back(name);
    }
}

// Copies `in`'s current directory to a new directory of `out`, its strips
// or tiles as they are. False, with the reason, when it cannot be copied
// (nothing has then been set on `out`).
bool
CopyPage(TIFF* in, uint64_t fileSize, TIFF* out, std::deque<std::string>& names,
         std::vector<std::string>& lost, std::string& why, const TiffFail& fail)
{
    // Stays 0 when the field is absent, which means a full page of its own. The value is a set of
    // flags, tested bit by bit below.
    uint32_t subfile = 0;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &subfile);
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    if (subfile & FILETYPE_REDUCEDIMAGE) {
        why = "a reduced-resolution copy, which would show the input rather than the result";
        return false;
    }
    if (subfile & FILETYPE_MASK) {
        why = "a transparency mask, which would hide other pixels than the input's";
        return false;
    }
    if (compression == COMPRESSION_OJPEG) {
        why = "old-style JPEG, whose data this cannot copy";
        return false;
    }
    // The data first: a page whose data cannot be read is left out whole.
    bool tiled      = TIFFIsTiled(in);
    uint32_t pieces = tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    // The page's compressed data is held in memory whole, so that an unreadable piece is found
    // before `out` is touched.
    std::vector<std::vector<std::byte>> data(pieces);
    for (uint32_t i = 0; i < pieces; ++i) {
        int err        = 0;
        uint64_t count = TIFFGetStrileByteCountWithErr(in, i, &err);
        // The declared size is compared with the file's before the buffer is allocated: one piece
        // cannot be larger than the file that holds it.
        if (err || count == 0 || count > fileSize) {
            why = "its data cannot be read";
            return false;
        }
        data[i].resize(size_t(count));
        // Raw reads return the compressed bytes without decoding them, so the copy loses nothing
        // and works for codecs this build cannot decode.
        tmsize_t got = tiled ? TIFFReadRawTile(in, i, data[i].data(), tmsize_t(count))
                             : TIFFReadRawStrip(in, i, data[i].data(), tmsize_t(count));
        if (got != tmsize_t(count)) {
            why = "its data cannot be read";
            return false;
        }
    }

    // From here on `out` is being changed, so the function no longer returns false: a failure to
    // write throws instead. These helpers copy a field only if the input has it, and the
    // variable's width must be the one libtiff writes through the pointer.
    auto copy16 = [&](ttag_t tag) {
        uint16_t v = 0;
        if (TIFFGetField(in, tag, &v))
            TIFFSetField(out, tag, v);
    };
    auto copy32 = [&](ttag_t tag) {
        uint32_t v = 0;
        if (TIFFGetField(in, tag, &v))
            TIFFSetField(out, tag, v);
    };
    // The value is read into a float but passed on as a double, which is what a variadic call
    // delivers.
    auto copyFloat = [&](ttag_t tag) {
        float v = 0;
        if (TIFFGetField(in, tag, &v))
            TIFFSetField(out, tag, double(v));
    };
    auto copyPair = [&](ttag_t tag) {
        uint16_t a = 0, b = 0;
        if (TIFFGetField(in, tag, &a, &b))
            TIFFSetField(out, tag, a, b);
    };
    // libtiff returns a pointer to its own array and, on setting, copies as many values as the
    // tag's definition says.
    auto copyFloats = [&](ttag_t tag) {
        float* v = nullptr;
        if (TIFFGetField(in, tag, &v) && v)
            TIFFSetField(out, tag, v);
    };
    for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH})
        copy32(tag);
    for (ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PLANARCONFIG,
                       TIFFTAG_PHOTOMETRIC, TIFFTAG_COMPRESSION})
        copy16(tag);
    // The compression's own fields, once it is set.
    copy16(TIFFTAG_PREDICTOR);
    copy32(TIFFTAG_GROUP3OPTIONS);
    copy32(TIFFTAG_GROUP4OPTIONS);
    uint32_t tablesSize = 0;
    void* tables        = nullptr;
    // Strips of a JPEG page may leave out their quantisation and Huffman tables and rely on these
    // shared ones; without them the copied data could not be decoded.
    if (compression == COMPRESSION_JPEG && TIFFGetField(in, TIFFTAG_JPEGTABLES, &tablesSize, &tables))
        TIFFSetField(out, TIFFTAG_JPEGTABLES, tablesSize, tables);
    // The tile size or rows per strip must equal the input's, since the raw pieces are written
    // back under the same numbers.
    if (tiled) {
        copy32(TIFFTAG_TILEWIDTH);
        copy32(TIFFTAG_TILELENGTH);
    } else {
        copy32(TIFFTAG_ROWSPERSTRIP);
    }
    copy32(TIFFTAG_SUBFILETYPE);
    // The bytes are copied undecoded, so the fields that say how to interpret them, such as fill
    // order and sample format, have to go along.
    for (ttag_t tag : {TIFFTAG_FILLORDER, TIFFTAG_ORIENTATION, TIFFTAG_THRESHHOLDING,
                       TIFFTAG_MINSAMPLEVALUE, TIFFTAG_MAXSAMPLEVALUE, TIFFTAG_RESOLUTIONUNIT,
                       TIFFTAG_SAMPLEFORMAT, TIFFTAG_INKSET, TIFFTAG_YCBCRPOSITIONING})
        copy16(tag);
    for (ttag_t tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_XPOSITION, TIFFTAG_YPOSITION})
        copyFloat(tag);
    for (ttag_t tag : {TIFFTAG_PAGENUMBER, TIFFTAG_YCBCRSUBSAMPLING, TIFFTAG_HALFTONEHINTS})
        copyPair(tag);
    for (ttag_t tag : {TIFFTAG_WHITEPOINT, TIFFTAG_PRIMARYCHROMATICITIES,
                       TIFFTAG_REFERENCEBLACKWHITE, TIFFTAG_YCBCRCOEFFICIENTS})
        copyFloats(tag);
    uint16_t extraCount = 0, *extra = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extra)
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extraCount, extra);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue) && red && green && blue)
        TIFFSetField(out, TIFFTAG_COLORMAP, red, green, blue);
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &red, &green, &blue) && red) {
        // libtiff gives three tables when there is more than one colour sample and one table
        // otherwise. RGB with alpha has 4 - 1 = 3 colour samples, so three; grey with alpha has 2
        // - 1 = 1, so one.
        if (samples - extraCount > 1 && green && blue)
            TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, red, green, blue);
        else
            TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, red);
    }
    uint64_t* subIfds = nullptr;
    uint16_t subIfdCount = 0;
    if (TIFFGetField(in, TIFFTAG_SUBIFD, &subIfdCount, &subIfds) && subIfdCount)
        lost.push_back("its sub-images (SubIFDs)");
    // Done after the standard fields. What it cannot carry joins `lost`, which the caller turns
    // into a note.
    CopyCustomEntries(in, out, names, lost);

    for (uint32_t i = 0; i < pieces; ++i) {
        tmsize_t wrote = tiled ? TIFFWriteRawTile(out, i, data[i].data(), tmsize_t(data[i].size()))
                               : TIFFWriteRawStrip(out, i, data[i].data(), tmsize_t(data[i].size()));
        if (wrote < 0)
            throw fail("a copied page could not be written");
    }
    // Completes the page and leaves `out` at a fresh, empty directory, ready for the next page.
    if (!TIFFWriteDirectory(out))
        throw fail("a copied page's directory could not be written");
    return true;
}

// Page numbers as text with runs joined: 2, 3, 4, 7 gives "2 to 4, 7". The numbers must be
// ascending for runs to be found.
std::string
PageList(const std::vector<int>& pages)
{
    std::string text;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(pages[i])
                + (j > i ? " to " + std::to_string(pages[j]) : "");
        i = j + 1;
    }
    return text;
}

}  // namespace



namespace {

// Where the `count`-th directory of the chain says the next one starts (0
// at the end), read from the file's bytes; 0 too when the chain cannot be
// followed that far.
uint64_t
NextDirectoryAfter(const std::vector<std::byte>& file, tdir_t count)
{
    // Reads an unsigned number of `bytes` bytes, or 0 when it would go past the end. As 0 also
    // means "no next directory", a read out of range ends the walk below.
    auto get = [&](uint64_t at, int bytes, bool little) -> uint64_t {
        if (at > file.size() || uint64_t(bytes) > file.size() - at)
            return 0;
        uint64_t v = 0;
        // Takes the most significant byte first: for the little-endian bytes 2A 00 it reads 00,
        // then 2A, giving 42.
        for (int b = 0; b < bytes; ++b) {
            uint64_t byte = uint8_t(file[size_t(at) + size_t(little ? bytes - 1 - b : b)]);
            v             = v << 8 | byte;
        }
        return v;
    };
    if (file.size() < 8)
        return 0;
    bool little = file[0] == std::byte('I');
    // BigTIFF has its first offset at byte 8, 8-byte entry counts and offsets, and 20-byte
    // entries, against byte 4, 2-byte counts, 4-byte offsets and 12-byte entries in classic TIFF.
    bool big    = get(2, 2, little) == 43;  // BigTIFF
    uint64_t at = big ? get(8, 8, little) : get(4, 4, little);
    for (tdir_t d = 0; d < count && at; ++d) {
        uint64_t entries = big ? get(at, 8, little) : get(at, 2, little);
        // The link follows the entry table: a classic directory at 8 with 10 entries has it at 8 +
        // 2 + 120 = 130.
        uint64_t next    = big ? at + 8 + entries * 20 : at + 2 + entries * 12;
        if (entries > file.size() || next >= file.size())
            return 0;
        at = big ? get(next, 8, little) : get(next, 4, little);
    }
    return at;
}

}  // namespace

void
KeepOtherPages(TIFF* t, const std::vector<std::byte>& file, ImageData& image, Notes& notes)
{
    // Counts the directories libtiff could follow. When the link after the last of them leads past
    // the end of the file, there were more pages than could be counted.
    tdir_t pages = TIFFNumberOfDirectories(t);
    // A chain that points past the end: the file was cut short there.
    if (NextDirectoryAfter(file, pages) >= file.size())
        notes.push_back("the file ends before its page " + std::to_string(pages + 1)
                        + ": it is cut short, and the pages from there on are lost");
    if (pages <= 1)
        return;
    // The whole input is kept rather than the other pages alone, because their strips and tiles
    // are found by offsets from its start. CopyOtherPages opens it again from this attribute.
    image.setBytes("tiff:Pages", file.data(), file.size());
    notes.push_back("holds " + std::to_string(pages) + " pages: only the first is rendered");
}



void
CopyOtherPages(TIFF* t, const ImageData& image, std::deque<std::string>& names, Notes& notes,
               const TiffFail& fail)
{
    // Set by KeepOtherPages only for a file of several pages. `t` must stand at a fresh directory,
    // as CopyPage sets fields on whatever is current.
    const Attribute* kept = image.find("tiff:Pages");
    if (!kept)
        return;
    // Declared before `in`, as is `again`, so that both are still alive when the handle is closed
    // at the end.
    TiffStream stream;
    // Opened for reading only ("rm"), so the bytes are never written.
    stream.bytes = const_cast<std::vector<std::byte>*>(&kept->data);
    Notes again;  // what libtiff says of the input was said when it was read
    stream.notes = &again;
    TiffPtr in   = OpenTiff("input", "rm", stream, uint64_t(kept->data.size()) + (uint64_t(64) << 20));
    if (!in) {
        notes.push_back("the input's other pages cannot be read again: left out");
        return;
    }
    tdir_t count = TIFFNumberOfDirectories(in.get());
    std::vector<int> copied;
    std::vector<std::string> leftOut;
    // Directory 0 is the first page, the one that was rendered, so copying starts at 1. Users see
    // numbers from 1: directory 1 is page 2.
    for (tdir_t d = 1; d < count; ++d) {
        int page = int(d) + 1;
        // Pages are reached through a chain, so once one cannot be read those behind it cannot
        // either: they are reported together and the loop ends.
        if (!TIFFSetDirectory(in.get(), d)) {
            leftOut.push_back("pages " + std::to_string(page) + " to " + std::to_string(count)
                              + " (they cannot be read)");
            break;
        }
        std::vector<std::string> lost;
        std::string why;
        // A page that cannot be copied has left `t` unchanged, so the next one can still go into
        // the same directory.
        if (!CopyPage(in.get(), kept->data.size(), t, names, lost, why, fail)) {
            leftOut.push_back("page " + std::to_string(page) + " (" + why + ")");
            continue;
        }
        copied.push_back(page);
        if (!lost.empty()) {
            std::string text;
            for (const std::string& l : lost)
                text += (text.empty() ? "" : ", ") + l;
            notes.push_back("page " + std::to_string(page) + " is copied without " + text
                            + ", which may point into the input file");
        }
    }
    if (!copied.empty())
        notes.push_back((copied.size() == 1 ? "page " : "pages ") + PageList(copied)
                        + (copied.size() == 1 ? " is" : " are") + " copied unchanged");
    for (const std::string& l : leftOut)
        notes.push_back("left out: " + l);
}



void
ReadExif(TIFF* tif, ImageData& image, Notes& notes)
{
    // Both offsets are fetched first: reading the Exif directory replaces the image's as the
    // current one, and the GPS tag could then no longer be found. The handle is left there, so a
    // caller that needs the image's fields again must select its directory anew.
    toff_t exif = 0, gps = 0;
    bool hasExif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) && exif;
    bool hasGps  = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps) && gps;
    std::vector<TagEntry> exifEntries, gpsEntries;
    if (hasExif) {
        if (TIFFReadEXIFDirectory(tif, exif))
            exifEntries = ReadFields(tif);
        else
            notes.push_back("the Exif directory could not be read: left out");
    }
    if (hasGps) {
        if (TIFFReadGPSDirectory(tif, gps))
            gpsEntries = ReadFields(tif);
        else
            notes.push_back("the GPS directory could not be read: left out");
    }
    // No attribute is set when nothing was read, rather than a block with an empty IFD0.
    if (exifEntries.empty() && gpsEntries.empty())
        return;
    std::vector<std::byte> block = SerialiseExif(std::move(exifEntries), std::move(gpsEntries));
    image.setBytes("ExifBlock", block.data(), block.size());
}



void
WriteImageDirectory(TIFF* t, const Attribute* block, TiffStream& stream, Notes& notes,
                    const TiffFail& fail)
{
    ExifParts parts;
    if (block && !block->data.empty()) {
        try {
            // If this throws, `parts` stays empty: the picture is written without Exif data and a
            // note says why.
            parts = ParseExifBlock(block->data);
        } catch (const std::runtime_error& e) {
            notes.push_back(std::string("the Exif block is malformed (") + e.what() + "): left out");
        }
    }
    // The image's directory goes out before the others are started, because starting a custom
    // directory replaces the current one in the handle.
    if (!TIFFWriteDirectory(t))
        throw fail("the directory could not be written");
    // Starts with the entries found in IFD0 itself; the lambda below adds those that SetField
    // refuses.
    size_t others = parts.others;
    // Each directory after the image's own; their offsets, once written,
    // go into the image's directory, which is written again.
    auto write = [&](const std::vector<TagEntry>& entries, bool gps) -> uint64_t {
        // 0 means that no directory was written; the caller then sets no pointer to it.
        if (entries.empty())
            return 0;
        if ((gps ? TIFFCreateGPSDirectory(t) : TIFFCreateEXIFDirectory(t)) != 0)
            throw fail(std::string("libtiff could not start ") + (gps ? "a GPS" : "an Exif")
                       + " directory");
        size_t set = 0;
        for (const TagEntry& e : entries) {
            // An entry libtiff refuses is left out, not the file's failure.
            std::string before = stream.error;
            int errors         = stream.errors;
            if (SetField(t, e)) {
                ++set;
            } else {
                // The refused entry may have made libtiff report an error into the stream; putting
                // back the saved text and count keeps that from being taken for a failure of the
                // file.
                stream.error  = before;
                stream.errors = errors;
                ++others;
            }
        }
        uint64_t offset = 0;
        // libtiff cannot write a directory of no entries: none is written.
        bool written = set != 0 && TIFFWriteCustomDirectory(t, &offset);
        // The values set stay with the handle until freed (libtiff 4.5
        // does not free a custom directory's when the next is read), and
        // the handle goes back to a fresh directory, as after the image's.
        TIFFFreeDirectory(t);
        TIFFCreateDirectory(t);
        // Thrown only after the handle is back at a fresh directory. Having set no entry at all is
        // not a failure, and returns an offset of 0.
        if (set != 0 && !written)
            throw fail(std::string("the ") + (gps ? "GPS" : "Exif") + " directory could not be written");
        return offset;
    };
    uint64_t exif = write(parts.exif, false);
    uint64_t gps  = write(parts.gps, true);
    if (exif || gps) {
        // The image is directory 0. It is read back so that the rewritten directory has its
        // earlier fields as well as the new pointers, whose offsets did not exist when it was
        // first written.
        if (!TIFFSetDirectory(t, 0))
            throw fail("the image directory could not be read back");
        if (exif)
            TIFFSetField(t, TIFFTAG_EXIFIFD, exif);
        if (gps)
            TIFFSetField(t, TIFFTAG_GPSIFD, gps);
        // Replaces the directory written at the start of this function. Without it the Exif and
        // GPS data would be in the file with nothing pointing to them.
        if (!TIFFRewriteDirectory(t))
            throw fail("the directory could not be written");
    }
    if (others)
        notes.push_back(std::to_string(others)
                        + " Exif entries are left out: libtiff does not take them, or they sit "
                          "outside the Exif and GPS directories (IFD0)");
}

}  // namespace tintpick
