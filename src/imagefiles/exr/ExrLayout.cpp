// ExrLayout.cpp: walking an OpenEXR file's headers and chunk tables.

#include "ExrLayout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tintpick::exr {

namespace {

// Read as a little-endian 32-bit value, this is the byte sequence 76 2f 31 01 at the start of the
// file.
constexpr uint32_t kMagic         = 20000630;
// These flags sit above the low byte of the version word, which holds the version number itself,
// so ScanExr tests them with a mask and compares just the low byte with 2.
constexpr uint32_t kTiledFlag     = 0x200;
constexpr uint32_t kNonImageFlag  = 0x800;
constexpr uint32_t kMultiPartFlag = 0x1000;
constexpr uint32_t kLongNamesFlag = 0x400;
// Names in a header are at most 31 characters, or 255 where the version
// says the file has long names. OpenEXR's own reader stops a longer name
// there and reads on from the middle of it, so a file with one would be
// read differently by the two: such a file is refused here.
constexpr size_t kMaxNameLength      = 255;
constexpr size_t kMaxShortNameLength = 31;

// The size of a value of the attribute types whose size is fixed, or -1.
// OpenEXR's reader takes such a value by its type, whatever size the file
// gives it, and reads on from there: a file that declares another size
// would be split differently by it and by this walk, so it is refused.
int32_t
FixedSizeOf(const std::string& type)
{
    // Types missing from the table, such as strings and channel lists, have no size of their own;
    // they get -1, and ScanExr then accepts whatever size the file declares.
    static const std::pair<const char*, int32_t> kSizes[] = {
        {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},     {"deepImageState", 1},
        {"int", 4},         {"float", 4},     {"double", 8},     {"rational", 8},
        {"timecode", 8},    {"v2i", 8},       {"v2f", 8},        {"v2d", 16},
        {"v3i", 12},        {"v3f", 12},      {"v3d", 24},       {"box2i", 16},
        {"box2f", 16},      {"tiledesc", 9},  {"keycode", 28},   {"chromaticities", 32},
        {"m33f", 36},       {"m33d", 72},     {"m44f", 64},      {"m44d", 128},
    };
    for (const auto& [name, size] : kSizes)
        if (type == name)
            return size;
    return -1;
}

// A cursor over bytes it does not own. Every read checks the remaining length first and throws
// std::runtime_error when too little is left, which ChunkAt turns into false. A copy has its own
// position, so reading from a copy looks ahead without moving the original.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes, size_t at = 0) : m_bytes(bytes), m_pos(at) {}
    size_t pos() const { return m_pos; }
    // The start position comes from the caller and may lie past the end; that counts as nothing
    // left, where a plain subtraction would wrap to a huge number.
    size_t left() const { return m_pos < m_bytes.size() ? m_bytes.size() - m_pos : 0; }
    bool has(size_t n) const { return left() >= n; }

    template<class T>
    T get()
    {
        need(sizeof(T));
        T v;
        // Copied and not cast, because values in the file have no alignment.
        std::memcpy(&v, m_bytes.data() + m_pos, sizeof v);  // little-endian, as the machine
        m_pos += sizeof v;
        return v;
    }
    // A null-terminated name; "" for the terminator alone.
    std::string name(size_t most = kMaxNameLength)
    {
        std::string s;
        for (;;) {
            need(1);
            char c = char(m_bytes[m_pos++]);
            if (c == 0)
                return s;
            // Tested after the terminator, so a name of exactly `most` characters passes: with 31,
            // the null may follow the 31st character, while a 32nd character throws.
            if (s.size() == most)
                throw std::runtime_error("its header holds a name longer than " + std::to_string(most)
                                         + " characters"
                                         + (most < kMaxNameLength ? " (without the long-names flag)" : ""));
            s += c;
        }
    }
    std::span<const std::byte> take(size_t n)
    {
        need(n);
        auto s = m_bytes.subspan(m_pos, n);
        m_pos += n;
        return s;
    }

private:
    void need(size_t n) const
    {
        if (!has(n))
            throw std::runtime_error("its header is cut short");
    }
    std::span<const std::byte> m_bytes;
    size_t m_pos;
};

// Has no bounds check of its own: ReadAttribute calls needs() for the full extent before reading
// through it.
template<class T>
T
At(std::span<const std::byte> value, size_t offset)
{
    T v;
    std::memcpy(&v, value.data() + offset, sizeof v);
    return v;
}

// Indexes by the compression number stored in the file, so it must be 0 to 9. ScanExr refuses
// larger numbers before it counts chunks.
int
LinesPerChunk(int compression)
{
    static const int kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return kLines[compression];
}

// The base-2 logarithm of x, rounded up or down: 5 gives 2 when rounding down (5, 2, 1) and 3 when
// rounding up (8 is the first power not below 5). One more than this is the number of levels.
int
RoundedLog2(int64_t x, bool up)
{
    int y = 0;
    if (up) {
        while ((int64_t(1) << y) < x)
            ++y;
    } else {
        while (x > 1) {
            x >>= 1;
            ++y;
        }
    }
    return y;
}

// Halves `size` `level` times, with the rounding the part asks for: 5 at level 1 is 2 rounded down
// and 3 rounded up. A level never shrinks below one pixel, so 5 at level 3 is 1 and not 0.
int64_t
LevelSize(int64_t size, int level, bool up)
{
    int64_t s = up ? (size + (int64_t(1) << level) - 1) >> level : size >> level;
    return std::max<int64_t>(s, 1);
}

// The chunks of a part, stopping early (with more than `most`) once they
// pass `most`, the most the file could index.
int64_t
ChunksOf(const PartLayout& p, int64_t most)
{
    int64_t w = p.dataWindow.width(), h = p.dataWindow.height();
    if (!p.tiled) {
        int lines = LinesPerChunk(p.compression);
        // Rounds up, as the last chunk may hold fewer lines: 100 lines at 16 a chunk make 7
        // chunks.
        return (h + lines - 1) / lines;
    }
    // Tiles across times tiles down at one level, partial edge tiles included. A 100 by 50 level
    // with 64 by 64 tiles takes 2 * 1 = 2. The tile sizes must not be zero, which ScanExr checks
    // first.
    auto tiles = [&](int lx, int ly) {
        return (LevelSize(w, lx, p.roundUp) + p.tileWidth - 1) / p.tileWidth
               * ((LevelSize(h, ly, p.roundUp) + p.tileHeight - 1) / p.tileHeight);
    };
    int64_t total = 0;
    switch (p.levels) {
    case LevelMode::One: return tiles(0, 0);
    // Both directions shrink together, and the larger side sets how many levels there are. 100 by
    // 50 rounded down has 7 levels; with 64 by 64 tiles that is 2 tiles for the first and 1 for
    // each of the other six, 8 in all.
    case LevelMode::Mipmap:
        for (int l = 0, n = RoundedLog2(std::max(w, h), p.roundUp) + 1; l < n && total <= most; ++l)
            total += tiles(l, l);
        return total;
    // Width and height shrink independently, so every pair of levels has its own tiles: 100 by 50
    // rounded down has 7 * 6 = 42 pairs.
    case LevelMode::Ripmap: {
        int nx = RoundedLog2(w, p.roundUp) + 1, ny = RoundedLog2(h, p.roundUp) + 1;
        for (int ly = 0; ly < ny && total <= most; ++ly)
            for (int lx = 0; lx < nx && total <= most; ++lx)
                total += tiles(lx, ly);
        return total;
    }
    }
    return total;
}

// Picks attributes by name and ignores the others. Values longer than needed are accepted here;
// shorter ones throw.
void
ReadAttribute(PartLayout& part, const std::string& name, std::span<const std::byte> value)
{
    auto needs = [&](size_t n) {
        if (value.size() < n)
            throw std::runtime_error("its attribute '" + name + "' is too short");
    };
    if (name == "dataWindow") {
        needs(16);
        part.dataWindow = {At<int32_t>(value, 0), At<int32_t>(value, 4), At<int32_t>(value, 8),
                           At<int32_t>(value, 12)};
    } else if (name == "tiles") {
        needs(9);
        part.tileWidth  = At<uint32_t>(value, 0);
        part.tileHeight = At<uint32_t>(value, 4);
        uint8_t mode    = At<uint8_t>(value, 8);
        // The low four bits hold the level mode and the next bit the rounding, so 0x11 is mode 1
        // rounded up. The mode is checked before the cast, so that no number above 2 becomes a
        // LevelMode.
        if ((mode & 0xF) > 2)
            throw std::runtime_error("its tiles have an unknown level mode");
        part.levels  = LevelMode(mode & 0xF);
        part.roundUp = (mode >> 4) & 1;
    } else if (name == "compression") {
        needs(1);
        part.compression = At<uint8_t>(value, 0);
    } else if (name == "chunkCount") {
        needs(4);
        part.declaredChunkCount = At<int32_t>(value, 0);
    } else if (name == "type" || name == "name" || name == "view") {
        // The value has no terminator; its length is the attribute's size.
        std::string s(reinterpret_cast<const char*>(value.data()), value.size());
        (name == "type" ? part.type : name == "name" ? part.name : part.view) = s;
    } else if (name == "channels") {
        // Each entry is a name, a 32-bit pixel type and 12 more bytes; an empty name ends the
        // list. A list without that end runs out of bytes and throws.
        Reader r(value);
        for (;;) {
            if (r.name().empty())
                break;
            part.halfChannels += r.get<int32_t>() == 1;  // OpenEXR's HALF
            r.take(12);
            ++part.channels;
        }
    }
}

// The tables lie back to back in part order, 8 bytes an entry. With parts of 3 and 5 chunks, part
// 1's table starts 24 bytes after tablesStart. Passing the number of parts gives the end of all
// tables, 64 bytes after it, where chunks may begin.
size_t
TableOf(const FileLayout& layout, size_t part)
{
    size_t at = layout.tablesStart;
    for (size_t p = 0; p < part; ++p)
        at += size_t(layout.parts[p].chunkCount) * 8;
    return at;
}

// The chunk that starts at `at`, as [start, end) and the part it names;
// false when it does not lie whole within the file.
bool
ChunkAt(std::span<const std::byte> file, const FileLayout& layout, size_t at, size_t& part,
        size_t& end)
{
    Reader r(file, at);
    try {
        part = 0;
        if (layout.multiPart) {
            // Only chunks of a multi-part file begin with a part number; elsewhere the part is 0.
            int32_t p = r.get<int32_t>();
            if (p < 0 || size_t(p) >= layout.parts.size())
                return false;
            part = size_t(p);
        }
        const PartLayout& layoutOf = layout.parts[part];
        r.take(layoutOf.tiled ? 16 : 4);  // the tile's x, y and levels, or the first line
        uint64_t size = 0;
        if (layoutOf.deep) {
            uint64_t table = r.get<uint64_t>(), data = r.get<uint64_t>();
            r.get<uint64_t>();  // unpacked size
            // Each size is bounded by the file's before they are added, so the 64-bit sum cannot
            // wrap.
            if (table > file.size() || data > file.size())
                return false;
            size = table + data;
        } else {
            int32_t data = r.get<int32_t>();
            if (data < 0)
                return false;
            size = uint64_t(data);
        }
        // Compared with what is left, not added to the position first, so an oversized value
        // cannot overflow into a plausible end.
        if (size > r.left())
            return false;
        end = r.pos() + size_t(size);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace



// Reads all headers first, since the space left for tables is known only after the last one, then
// checks each part and counts its chunks. Malformed headers throw; tables too large for the file
// are reported in tablesProblem and the layout is still returned.
FileLayout
ScanExr(std::span<const std::byte> file)
{
    Reader r(file);
    if (r.get<uint32_t>() != kMagic)
        throw std::runtime_error("it is not an OpenEXR file");
    uint32_t version = r.get<uint32_t>();
    if ((version & 0xFF) != 2)
        throw std::runtime_error("it is OpenEXR version " + std::to_string(version & 0xFF)
                                 + ", not 2");
    FileLayout layout;
    layout.multiPart = version & kMultiPartFlag;
    const size_t longest = version & kLongNamesFlag ? kMaxNameLength : kMaxShortNameLength;
    for (;;) {
        if (layout.multiPart && !layout.parts.empty()) {
            // A single null byte ends the list of headers. It is tested on a copy because any
            // other byte is the first letter of the next part's first attribute name and must stay
            // unread.
            Reader peek = r;
            if (peek.get<uint8_t>() == 0) {
                r = peek;
                break;
            }
        }
        PartLayout& part = layout.parts.emplace_back();
        for (;;) {
            std::string name = r.name(longest);
            if (name.empty())
                break;
            std::string type = r.name(longest);
            int32_t size     = r.get<int32_t>();
            // Tested before the cast to size_t, which would turn a negative size into a huge one.
            if (size < 0 || !r.has(size_t(size)))
                throw std::runtime_error("its attribute '" + name + "' claims " + std::to_string(size)
                                         + " bytes, more than the file holds");
            if (int32_t fixed = FixedSizeOf(type); fixed >= 0 && size != fixed)
                throw std::runtime_error("its attribute '" + name + "' of type " + type + " claims "
                                         + std::to_string(size) + " bytes where that type has "
                                         + std::to_string(fixed));
            ReadAttribute(part, name, r.take(size_t(size)));
        }
        if (!layout.multiPart)
            break;
    }
    layout.tablesStart = r.pos();

    // The number of whole 8-byte entries that fit after the headers: 1000 bytes could index 125
    // chunks.
    int64_t most = int64_t((file.size() - layout.tablesStart) / 8), total = 0;
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        PartLayout& p = layout.parts[i];
        std::string which = layout.parts.size() > 1 ? "part " + std::to_string(i) : "it";
        if (p.type.empty())
            p.type = version & kTiledFlag ? "tiledimage" : "scanlineimage";
        // The rfind at position 0 tests whether the type begins with "deep".
        p.deep  = p.type.rfind("deep", 0) == 0 || (!layout.multiPart && (version & kNonImageFlag));
        p.tiled = p.type == "tiledimage" || p.type == "deeptile";
        // This and the next checks must precede the chunk count, which uses the compression as an
        // index and divides by the tile sizes.
        if (p.dataWindow.width() <= 0 || p.dataWindow.height() <= 0)
            throw std::runtime_error(which + " has no data window, or an empty one");
        if (p.compression > 9)
            throw std::runtime_error(which + " has an unknown compression (" + std::to_string(p.compression) + ")");
        if (p.tiled && (p.tileWidth == 0 || p.tileHeight == 0))
            throw std::runtime_error(which + " is tiled without a tile size");
        // A multi-part file's table is as long as its part says.
        p.chunkCount = p.declaredChunkCount >= 0 ? p.declaredChunkCount : ChunksOf(p, most - total);
        total += p.chunkCount;
        if (total > most) {
            // Levels are counted only until they pass what the file could index.
            bool partial = p.declaredChunkCount < 0 && p.tiled && p.levels != LevelMode::One;
            layout.tablesProblem = which + " declares " + (partial ? "at least " : "")
                                   + std::to_string(p.chunkCount) + " chunks of pixels, more than the file's "
                                   + std::to_string(file.size()) + " bytes could index";
            // Parts after this one are left unchecked and without a computed chunkCount.
            break;
        }
    }
    return layout;
}



// Trusts the part's table if every entry holds up; otherwise counts chunks by walking the file.
// The result lies between 0 and chunkCount. A table that runs past the end of the file can make
// the read throw, so tablesProblem should be looked at first.
int64_t
PartChunksPresent(std::span<const std::byte> file, const FileLayout& layout, size_t part)
{
    const PartLayout& p = layout.parts.at(part);
    size_t tablesEnd    = TableOf(layout, layout.parts.size());
    Reader table(file, TableOf(layout, part));
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(size_t(p.chunkCount));
    bool whole = true;
    for (int64_t i = 0; i < p.chunkCount && whole; ++i) {
        uint64_t at = table.get<uint64_t>();
        size_t owner = 0, end = 0;
        // An entry must point behind all tables, at a whole chunk that names this part. A zero
        // entry, as in a table not yet filled in, fails the first test.
        whole = at >= tablesEnd && at < file.size() && ChunkAt(file, layout, size_t(at), owner, end)
                && owner == part;
        if (whole)
            spans.emplace_back(size_t(at), end);
    }
    if (whole) {
        // Sorted by start, chunks that share bytes become neighbours: [100, 200) and [150, 250)
        // fail because 150 is below 200. A repeated entry fails the same way.
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first < spans[i - 1].second)
                whole = false;
        if (whole)
            return p.chunkCount;
    }
    // No whole table: count the chunks that follow one another after it.
    int64_t found = 0;
    // Each chunk's end is taken as the next one's start. Chunks of other parts are stepped over
    // without being counted, and the walk stops at the first one that is not whole or once
    // chunkCount is reached.
    size_t at = tablesEnd, owner = 0, end = 0;
    while (found < p.chunkCount && ChunkAt(file, layout, at, owner, end)) {
        found += owner == part;
        at = end;
    }
    return found;
}

}  // namespace tintpick::exr
