// PngCodec.cpp: PNG files through libpng, into and out of memory.
//
// Reading keeps 8 or 16 bits, grey or RGB, with alpha where the file has
// it (a palette is expanded to RGB, a tRNS chunk to an alpha channel).
// Attributes take the names the other formats use: pHYs becomes
// XResolution, YResolution (dots per inch) and ResolutionUnit, gAMA
// oiio:Gamma (the display gamma, 1 / the file's), sRGB oiio:ColorSpace,
// iCCP ICCProfile, eXIf ExifBlock (as JPEG's Exif is kept), the text
// chunks Artist, ImageDescription, DocumentName, Copyright, Software,
// DateTime, XMPPacket (the XMP packet, as JPEG and TIFF carry it) and
// their own keywords, tIME DateTime when no text gives it. All texts are
// UTF-8 attributes (TextEncoding.h): tEXt and zTXt hold Latin-1, iTXt
// UTF-8.
//
// What only PNG holds is kept for a PNG written back, under "png:" names:
// every text chunk with its kind, keyword, language and translated keyword
// (png:texts), the sRGB rendering intent, the iCCP profile's name, pHYs,
// oFFs, tIME, cHRM as they are, bKGD and sBIT in terms of the channels
// read (a palette's background as its colour), cICP, sCAL and every chunk
// that PNG marks safe to copy, as they stand in the file (png:chunk:cICP,
// png:chunkAfterImage:TYPE for those after the pixels). hIST and sPLT,
// which belong to a palette, and chunks not safe to copy into a changed
// picture (an animation's, say) are left out with a note.
//
// A file costs what it holds: before libpng sees the file, its chunks are
// walked, so a chunk that declares more bytes than the file has left fails
// at once ("the file ends early") instead of being allocated; the texts are
// read here, not by libpng, and what they inflate to is bounded, as are
// all kept metadata together (kMaxMetadataBytes) and the number of chunks
// kept; pixel memory is touched row by row as rows are decoded. libpng's
// warnings become notes; its errors, which it reports by a long jump,
// become ImageError.
//
// Writing is our own, for speed: the rows are filtered as libpng's
// adaptive choice does (per row the filter whose output has the smallest
// sum of absolute values), on several threads, and the whole is compressed
// in one piece by libdeflate, which does what zlib does in a third of the
// time; the chunks around it are written here.

#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/core/TextEncoding.h"

#include <png.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace tintpick {

namespace {

struct Context {
    std::string error;
    Notes* notes = nullptr;
    const std::byte* in = nullptr;
    size_t inSize = 0, inPos = 0;
    // Chunk types read here, which libpng skips: its word on their CRC is
    // said here already.
    std::vector<std::string> ownChunks;
};

[[noreturn]] void
OnError(png_structp png, png_const_charp message)
{
    auto* c  = static_cast<Context*>(png_get_error_ptr(png));
    c->error = message;
    png_longjmp(png, 1);
}

void
OnWarning(png_structp png, png_const_charp message)
{
    auto* c = static_cast<Context*>(png_get_error_ptr(png));
    std::string text = message;
    for (const std::string& type : c->ownChunks)
        if (text == type + ": CRC error")
            return;
    if (c->notes)
        c->notes->push_back("libpng: " + text);
}

void
ReadFromMemory(png_structp png, png_bytep data, png_size_t length)
{
    auto* c = static_cast<Context*>(png_get_io_ptr(png));
    if (c->inSize - c->inPos < length)
        png_error(png, "the file ends early");
    std::memcpy(data, c->in + c->inPos, length);
    c->inPos += length;
}

template<class T>
void
AddValues(ImageData& image, const std::string& name, const char* base, const T* values,
          size_t count)
{
    Attribute a;
    a.name = name;
    a.type = count == 1 ? base : std::string(base) + "[" + std::to_string(count) + "]";
    a.data.resize(sizeof(T) * count);
    std::memcpy(a.data.data(), values, a.data.size());
    image.erase(name);
    image.attributes.push_back(std::move(a));
}

template<class T>
bool
GetValues(const ImageData& image, const std::string& name, T* values, size_t count)
{
    const Attribute* a = image.find(name);
    if (!a || a->data.size() != sizeof(T) * count)
        return false;
    std::memcpy(values, a->data.data(), a->data.size());
    return true;
}

uint32_t
Be32At(const std::byte* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string
Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// "a, b and c", at most `most` named, then how many more.
std::string
Listed(const std::vector<std::string>& names, size_t most = 6)
{
    std::string s;
    size_t shown = std::min(names.size(), most);
    for (size_t i = 0; i < shown; ++i)
        s += (i == 0 ? "" : i + 1 == shown && shown == names.size() ? " and " : ", ") + names[i];
    if (names.size() > shown)
        s += " and " + std::to_string(names.size() - shown) + " more";
    return s;
}

// PNG text keywords and the attribute names they stand for.
const char* const kTextNames[][2] = {
    {"Author", "Artist"},
    {"Description", "ImageDescription"},
    {"Title", "DocumentName"},
    {"Copyright", "Copyright"},
    {"Software", "Software"},
    {"Creation Time", "DateTime"},
    {"XML:com.adobe.xmp", "XMPPacket"},
};

std::string
AttributeForKey(const std::string& key)
{
    for (const auto& [k, name] : kTextNames)
        if (key == k)
            return name;
    return key;
}

std::string
KeyForAttribute(const std::string& name)
{
    for (const auto& [k, n] : kTextNames)
        if (name == n)
            return k;
    return name;
}

// ---- The chunks read here: the texts, and what libpng does not know.

// One text chunk. Kinds: "tEXt", "zTXt", "iTXt", and "iTXt compressed".
// All four strings are UTF-8 here.
struct PngText {
    std::string kind, keyword, language, translated, text;
};

constexpr size_t kTextFields = 5;

// Chunks kept from one file (texts and others together), as libpng caps
// the ancillary chunks it stores.
constexpr size_t kMaxKeptChunks = 1000;

// What libpng may always allocate for one chunk, however much of the
// metadata budget the texts took: more than a palette or tRNS needs.
constexpr size_t kMinChunkLimit = size_t(1) << 20;

// Chunks not marked safe to copy that are kept all the same: they describe
// the colour encoding or the scene, which the effect does not change.
const char* const kKeptUnsafe[] = {"cICP", "sCAL"};

// Ancillary chunks libpng reads and this codec takes from it.
const char* const kLibpngChunks[] = {"bKGD", "cHRM", "eXIf", "gAMA", "iCCP", "oFFs",
                                     "pHYs", "sBIT", "sRGB", "tIME", "tRNS"};

// Ancillary chunks libpng knows that it is to skip: read here, or left out.
const char kSkippedByLibpng[] = "tEXt\0zTXt\0iTXt\0hIST\0sPLT\0pCAL\0sCAL\0";
constexpr int kSkippedCount   = 7;

bool
OneOf(const std::string& type, std::initializer_list<const char*> list)
{
    for (const char* t : list)
        if (type == t)
            return true;
    return false;
}

template<size_t N>
bool
OneOf(const std::string& type, const char* const (&list)[N])
{
    for (const char* t : list)
        if (type == t)
            return true;
    return false;
}

enum class Inflated { Whole, Damaged, TooLarge };

// Inflates the zlib stream `in` into `out`, stopping once more than
// `limit` bytes would come out.
Inflated
Inflate(const std::byte* in, size_t size, size_t limit, std::string& out)
{
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        return Inflated::Damaged;
    z.next_in  = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in));
    z.avail_in = uInt(std::min<size_t>(size, UINT32_MAX));
    out.clear();
    int status = Z_OK;
    char buffer[16384];
    while (status == Z_OK) {
        z.next_out  = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status      = inflate(&z, Z_NO_FLUSH);
        size_t got  = sizeof buffer - z.avail_out;
        if (out.size() + got > limit) {
            inflateEnd(&z);
            return Inflated::TooLarge;
        }
        out.append(buffer, got);
    }
    inflateEnd(&z);
    // Anything but the stream's end: damaged, or cut short (Z_BUF_ERROR).
    return status == Z_STREAM_END ? Inflated::Whole : Inflated::Damaged;
}

// What the walk over the chunks found.
struct OwnChunks {
    std::vector<PngText> texts;
    // Kept chunks as they stand in the file (length, type, data, CRC), by
    // attribute name: png:chunk:TYPE, png:chunkAfterImage:TYPE.
    std::vector<std::pair<std::string, std::vector<std::byte>>> kept;
    std::vector<std::string> unsafe;       // types left out: not safe to copy
    std::vector<std::string> palette;      // hIST and sPLT, left out
    std::vector<std::string> overLimit;    // left out: past the metadata limit
    size_t overCount = 0;                  // left out: past kMaxKeptChunks
    std::vector<std::string> types;        // every type read here
    std::vector<std::string> present;      // every type in the file
};

// Reads one text chunk into `texts`; a note says why one is left out.
// `budget` is what the file's metadata may still take; a text counts
// twice, as it is held twice (by its own name, and in png:texts).
void
ReadText(const std::string& type, const std::byte* data, size_t size, size_t& budget,
         OwnChunks& own, Notes& notes)
{
    const char* d  = reinterpret_cast<const char*>(data);
    std::string_view all(d, size);
    size_t nul = all.find('\0');
    auto malformed = [&](const std::string& why) {
        notes.push_back("the " + type + " chunk"
                        + (nul != std::string_view::npos && nul > 0
                               ? " " + Quoted(Latin1ToUtf8(all.substr(0, nul)))
                               : std::string())
                        + " is left out: " + why);
    };
    if (nul == std::string_view::npos || nul == 0 || nul > 79)
        return malformed("its keyword is missing or longer than 79 bytes");
    PngText t;
    t.kind    = type;
    t.keyword = Latin1ToUtf8(all.substr(0, nul));
    std::string_view rest = all.substr(nul + 1);
    bool compressed       = type == "zTXt";
    bool utf8             = type == "iTXt";
    if (type == "zTXt") {
        if (rest.empty() || rest[0] != 0)
            return malformed("an unknown compression method");
        rest.remove_prefix(1);
    } else if (type == "iTXt") {
        if (rest.size() < 2 || uint8_t(rest[0]) > 1 || rest[1] != 0)
            return malformed("an unknown compression flag or method");
        compressed = rest[0] == 1;
        rest.remove_prefix(2);
        size_t end = rest.find('\0');
        size_t end2 = end == std::string_view::npos ? end : rest.find('\0', end + 1);
        if (end2 == std::string_view::npos)
            return malformed("its language tag or translated keyword is not closed");
        t.language   = TextFromBytes(rest.substr(0, end));
        t.translated = TextFromBytes(rest.substr(end + 1, end2 - end - 1));
        rest.remove_prefix(end2 + 1);
        if (compressed)
            t.kind = "iTXt compressed";
    }
    std::string text;
    if (compressed) {
        Inflated result = Inflate(reinterpret_cast<const std::byte*>(rest.data()), rest.size(),
                                  budget / 2, text);
        if (result == Inflated::TooLarge) {
            // The work spent is spent: nothing more is inflated.
            budget = 0;
            own.overLimit.push_back(type + " " + Quoted(t.keyword));
            return;
        }
        if (result == Inflated::Damaged)
            return malformed("its compressed text is damaged");
    } else {
        if (rest.size() > budget / 2) {
            own.overLimit.push_back(type + " " + Quoted(t.keyword));
            return;
        }
        text.assign(rest);
    }
    if (!utf8) {
        t.text = Latin1ToUtf8(text);
    } else if (IsUtf8(text)) {
        t.text = std::move(text);
    } else {
        notes.push_back("the iTXt chunk " + Quoted(t.keyword)
                        + " holds text that is not UTF-8; it is read as Latin-1");
        t.text = Latin1ToUtf8(text);
    }
    budget -= std::min(budget, 2 * text.size());
    own.texts.push_back(std::move(t));
}

// Walks the chunks of `file` (a PNG: its signature checked by the caller)
// up to IEND. Throws ImageError when a chunk declares more bytes than the
// file has left; anything else odd is left to libpng. What is kept comes
// out of `budget`.
OwnChunks
WalkChunks(const std::string& name, const std::vector<std::byte>& file, size_t& budget,
           Notes& notes)
{
    OwnChunks own;
    size_t count = 0;
    bool afterImage = false;
    for (size_t at = 8; at + 8 <= file.size();) {
        uint32_t length = Be32At(&file[at]);
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        // A type of other bytes than letters is no chunk: libpng refuses
        // it, naming it as it can be printed (bytes of a damaged file went
        // into messages as they were).
        bool letters = std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (length > 0x7FFFFFFFu || !letters)
            break;
        if (file.size() - at - 8 < uint64_t(length) + 4)
            throw ImageError(name + ": cannot read: the file ends early (its " + type
                             + " chunk declares " + FormatBytes(length) + ", and "
                             + FormatBytes(file.size() - at - 8) + " are left)");
        const std::byte* data = &file[at + 8];
        size_t whole          = size_t(length) + 12;
        at += whole;
        if (type == "IEND")
            break;
        if (std::find(own.present.begin(), own.present.end(), type) == own.present.end())
            own.present.push_back(type);
        if (type == "IDAT")
            afterImage = true;
        bool ancillary = (uint8_t(type[0]) & 0x20) != 0;
        if (!ancillary || OneOf(type, kLibpngChunks))
            continue;
        if (std::find(own.types.begin(), own.types.end(), type) == own.types.end())
            own.types.push_back(type);
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data - 4), length + 4));
        if (crc != Be32At(data + length)) {
            notes.push_back("the " + type + " chunk is left out: it is damaged (its CRC is wrong)");
            continue;
        }
        if (OneOf(type, {"hIST", "sPLT"})) {
            if (std::find(own.palette.begin(), own.palette.end(), type) == own.palette.end())
                own.palette.push_back(type);
            continue;
        }
        bool text = OneOf(type, {"tEXt", "zTXt", "iTXt"});
        bool safe = (uint8_t(type[3]) & 0x20) != 0;
        if (!text && !safe && !OneOf(type, kKeptUnsafe)) {
            if (std::find(own.unsafe.begin(), own.unsafe.end(), type) == own.unsafe.end())
                own.unsafe.push_back(type);
            continue;
        }
        if (count == kMaxKeptChunks) {
            ++own.overCount;
            continue;
        }
        ++count;
        if (text) {
            ReadText(type, data, length, budget, own, notes);
        } else if (whole > budget) {
            own.overLimit.push_back(type);
        } else {
            budget -= whole;
            std::string name = (afterImage ? "png:chunkAfterImage:" : "png:chunk:") + type;
            auto to = std::find_if(own.kept.begin(), own.kept.end(),
                                   [&](const auto& k) { return k.first == name; });
            if (to == own.kept.end())
                to = own.kept.insert(to, {name, {}});
            to->second.insert(to->second.end(), data - 8, data + length + 4);
        }
    }
    if (!own.overLimit.empty())
        notes.push_back("left out, as the file's metadata would pass the limit of "
                        + FormatBytes(kMaxMetadataBytes) + ": the " + Listed(own.overLimit)
                        + " chunk" + (own.overLimit.size() > 1 ? "s" : ""));
    if (own.overCount)
        notes.push_back(std::to_string(own.overCount) + " more text and other chunks are left out: "
                        "a file keeps at most " + std::to_string(kMaxKeptChunks));
    if (!own.palette.empty())
        notes.push_back("the " + Listed(own.palette) + " chunk"
                        + (own.palette.size() > 1 ? "s are" : " is")
                        + " left out: they belong to a palette, and the picture is not "
                          "written with one");
    if (!own.unsafe.empty())
        notes.push_back("the " + Listed(own.unsafe) + " chunk"
                        + (own.unsafe.size() > 1 ? "s are" : " is")
                        + " left out: PNG marks " + (own.unsafe.size() > 1 ? "them" : "it")
                        + " unsafe to copy into a changed picture");
    return own;
}

// "YYYY:MM:DD HH:MM:SS", the form TIFF and Exif give dates in.
std::string
DateOf(const png_time& t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

void
ReadMetadata(png_structp png, png_infop info, ImageData& image, int fileDepth, int colour)
{
    png_uint_32 resX, resY;
    int unit;
    if (png_get_pHYs(png, info, &resX, &resY, &unit)) {
        if (unit == PNG_RESOLUTION_METER) {
            float x = float(resX * 0.0254), y = float(resY * 0.0254);
            AddValues(image, "XResolution", "float", &x, 1);
            AddValues(image, "YResolution", "float", &y, 1);
            image.setString("ResolutionUnit", "inch");
        } else if (resX > 0) {
            float aspect = float(resY) / float(resX);
            AddValues(image, "PixelAspectRatio", "float", &aspect, 1);
        }
        uint8_t raw[9] = {uint8_t(resX >> 24), uint8_t(resX >> 16), uint8_t(resX >> 8),
                          uint8_t(resX),       uint8_t(resY >> 24), uint8_t(resY >> 16),
                          uint8_t(resY >> 8),  uint8_t(resY),       uint8_t(unit)};
        AddValues(image, "png:pHYs", "uint8", raw, 9);
    }
    int intent;
    if (png_get_sRGB(png, info, &intent)) {
        image.setString("oiio:ColorSpace", "sRGB");
        uint8_t value = uint8_t(intent);
        AddValues(image, "png:sRGB", "uint8", &value, 1);
    }
    double gamma;
    if (png_get_gAMA(png, info, &gamma) && gamma > 0) {
        float display = float(1.0 / gamma);
        AddValues(image, "oiio:Gamma", "float", &display, 1);
    }
    double chrm[8];
    if (png_get_cHRM(png, info, &chrm[0], &chrm[1], &chrm[2], &chrm[3], &chrm[4], &chrm[5],
                     &chrm[6], &chrm[7])) {
        float values[8];
        for (int i = 0; i < 8; ++i)
            values[i] = float(chrm[i]);
        AddValues(image, "png:cHRM", "float", values, 8);
    }
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 length;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && length > 0) {
        AddValues(image, "ICCProfile", "uint8", profile, length);
        image.setString("png:iCCPName", Latin1ToUtf8(name));
    }
    png_uint_32 exifLength = 0;
    png_bytep exif         = nullptr;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exifLength > 0)
        AddValues(image, "ExifBlock", "uint8", exif, exifLength);
    png_timep time;
    if (png_get_tIME(png, info, &time)) {
        uint8_t raw[7] = {uint8_t(time->year >> 8), uint8_t(time->year), time->month,
                          time->day,                time->hour,          time->minute,
                          time->second};
        AddValues(image, "png:tIME", "uint8", raw, 7);
        if (!image.find("DateTime"))
            image.setString("DateTime", DateOf(*time));
    }
    png_int_32 offX, offY;
    if (png_get_oFFs(png, info, &offX, &offY, &unit)) {
        auto x = uint32_t(offX), y = uint32_t(offY);
        uint8_t raw[9] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x),
                          uint8_t(y >> 24), uint8_t(y >> 16), uint8_t(y >> 8), uint8_t(y),
                          uint8_t(unit)};
        AddValues(image, "png:oFFs", "uint8", raw, 9);
    }
    // bKGD as red, green, blue on a 16-bit scale; sBIT as red, green,
    // blue, alpha (0: the file gives none). Grey gives its value thrice.
    png_color_16p background;
    if (png_get_bKGD(png, info, &background)) {
        int depth   = colour == PNG_COLOR_TYPE_PALETTE ? 8 : fileDepth;
        auto scaled = [&](uint32_t v) { return uint16_t(v * 65535u / ((1u << depth) - 1)); };
        uint16_t rgb[3];
        if (colour & PNG_COLOR_MASK_COLOR)
            rgb[0] = scaled(background->red), rgb[1] = scaled(background->green),
            rgb[2] = scaled(background->blue);
        else
            rgb[0] = rgb[1] = rgb[2] = scaled(background->gray);
        AddValues(image, "png:bKGD", "uint16", rgb, 3);
    }
    png_color_8p bits;
    if (png_get_sBIT(png, info, &bits)) {
        uint8_t v[4];
        if (colour & PNG_COLOR_MASK_COLOR)
            v[0] = bits->red, v[1] = bits->green, v[2] = bits->blue;
        else
            v[0] = v[1] = v[2] = bits->gray;
        v[3] = colour & PNG_COLOR_MASK_ALPHA ? bits->alpha : 0;
        AddValues(image, "png:sBIT", "uint8", v, 4);
    }
}

// The texts as attributes: each by its common name, and all of them as
// they stand in png:texts.
void
SetTexts(const std::vector<PngText>& texts, ImageData& image)
{
    if (texts.empty())
        return;
    Attribute all;
    all.name = "png:texts";
    all.type = "string[" + std::to_string(texts.size() * kTextFields) + "]";
    for (const PngText& t : texts) {
        all.strings.insert(all.strings.end(), {t.kind, t.keyword, t.language, t.translated, t.text});
        image.setString(AttributeForKey(t.keyword), t.text);
    }
    image.erase(all.name);
    image.attributes.push_back(std::move(all));
}

// libdeflate's level 3, chosen by measurement (bench/README.md): files the
// size of its level 6 and within 0.6 % of ImageMagick's, where level 1
// gives 5 % more; a third of zlib's time.
constexpr int kCompressionLevel = 3;

void
Put32(std::vector<std::byte>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::byte(v >> shift));
}

void
Put16(std::vector<std::byte>& out, uint16_t v)
{
    out.push_back(std::byte(v >> 8));
    out.push_back(std::byte(v & 0xFF));
}

void
Chunk(std::vector<std::byte>& out, const char type[4], const void* data, size_t size)
{
    Put32(out, uint32_t(size));
    size_t start = out.size();
    auto* t      = reinterpret_cast<const std::byte*>(type);
    out.insert(out.end(), t, t + 4);
    auto* d = static_cast<const std::byte*>(data);
    out.insert(out.end(), d, d + size);
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                                  uInt(size + 4)));
    Put32(out, crc);
}

void
Chunk(std::vector<std::byte>& out, const char type[4], const std::vector<std::byte>& data)
{
    Chunk(out, type, data.data(), data.size());
}

std::vector<std::byte>
Be32s(std::initializer_list<uint32_t> values)
{
    std::vector<std::byte> v;
    for (uint32_t x : values)
        Put32(v, x);
    return v;
}

std::vector<std::byte>
Compress(const void* data, size_t size)
{
    uLongf length = compressBound(uLong(size));
    std::vector<std::byte> out(length);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                  static_cast<const Bytef*>(data), uLong(size), 9) != Z_OK)
        throw std::runtime_error("zlib failed");
    out.resize(length);
    return out;
}

void
AppendText(std::vector<std::byte>& c, const std::string& s)
{
    auto* p = reinterpret_cast<const std::byte*>(s.data());
    c.insert(c.end(), p, p + s.size());
}

// A keyword PNG allows: 1 to 79 printable Latin-1 characters, no space at
// either end or two together.
std::optional<std::string>
Keyword(const std::string& utf8)
{
    std::optional<std::string> k = Utf8ToLatin1(utf8);
    if (!k || k->empty() || k->size() > 79 || k->front() == ' ' || k->back() == ' '
        || k->find("  ") != std::string::npos)
        return std::nullopt;
    for (char ch : *k) {
        auto b = uint8_t(ch);
        if (b < 32 || (b > 126 && b < 161))
            return std::nullopt;
    }
    return k;
}

// One text chunk of kind t.kind, or an iTXt when the text is not Latin-1.
void
WriteText(std::vector<std::byte>& out, const PngText& t, const std::string& keyword)
{
    std::vector<std::byte> c;
    AppendText(c, keyword);
    c.push_back(std::byte {0});
    std::optional<std::string> latin;
    if (t.kind == "tEXt" || t.kind == "zTXt")
        latin = Utf8ToLatin1(t.text);
    if (latin && t.kind == "tEXt") {
        AppendText(c, *latin);
        Chunk(out, "tEXt", c);
    } else if (latin) {
        c.push_back(std::byte {0});
        auto z = Compress(latin->data(), latin->size());
        c.insert(c.end(), z.begin(), z.end());
        Chunk(out, "zTXt", c);
    } else {
        bool compressed = t.kind == "zTXt" || t.kind == "iTXt compressed";
        c.insert(c.end(), {std::byte(compressed ? 1 : 0), std::byte {0}});
        AppendText(c, t.language);
        c.push_back(std::byte {0});
        AppendText(c, t.translated);
        c.push_back(std::byte {0});
        if (compressed) {
            auto z = Compress(t.text.data(), t.text.size());
            c.insert(c.end(), z.begin(), z.end());
        } else {
            AppendText(c, t.text);
        }
        Chunk(out, "iTXt", c);
    }
}

// The texts: a PNG's own (png:texts) as they were, then every other
// one-string attribute under PNG's keyword where it has one, as Latin-1
// tEXt (zTXt when long) where Latin-1 holds it, else as iTXt. XMP is
// always an uncompressed iTXt, as XMP readers look for it. The libraries'
// own bookkeeping (names with a colon) stays out.
void
WriteTexts(std::vector<std::byte>& out, const ImageData& image, Notes& notes)
{
    std::vector<PngText> texts;
    if (const Attribute* a = image.find("png:texts"); a && a->strings.size() % kTextFields == 0)
        for (size_t i = 0; i < a->strings.size(); i += kTextFields)
            texts.push_back({a->strings[i], a->strings[i + 1], a->strings[i + 2],
                             a->strings[i + 3], a->strings[i + 4]});
    size_t own = texts.size();
    // The date a PNG's tIME gave goes back as tIME, not as a text.
    std::string timeDate;
    uint8_t t[7];
    if (GetValues(image, "png:tIME", t, 7)) {
        png_time time {png_uint_16(t[0] << 8 | t[1]), t[2], t[3], t[4], t[5], t[6]};
        timeDate = DateOf(time);
    }
    std::vector<std::string> unnamed;
    for (const Attribute& a : image.attributes) {
        if (a.type != "string" || a.strings.size() != 1 || a.name.find(':') != std::string::npos
            || a.name == "ResolutionUnit" || a.name == "compression" || a.name == "planarconfig"
            || a.name.empty())
            continue;
        if (a.name == "DateTime" && a.strings.front() == timeDate)
            continue;
        std::string key = KeyForAttribute(a.name);
        bool present    = false;
        for (size_t i = 0; i < own; ++i)
            present = present || texts[i].keyword == key;
        if (present)
            continue;
        if (!Keyword(key)) {
            unnamed.push_back(Quoted(a.name));
            continue;
        }
        bool xmp   = a.name == "XMPPacket";
        bool large = a.strings.front().size() > 1024;
        // The packet is carried as its bytes; iTXt holds UTF-8 alone (a
        // packet may be UTF-16 elsewhere).
        if (xmp && !IsUtf8(a.strings.front())) {
            notes.push_back("the XMP packet is not UTF-8 text, which PNG holds it in; it is left "
                            "out");
            continue;
        }
        texts.push_back({xmp ? "iTXt" : large ? "zTXt" : "tEXt", key, "", "", a.strings.front()});
    }
    if (!unnamed.empty())
        notes.push_back("the attribute" + std::string(unnamed.size() > 1 ? "s " : " ")
                        + Listed(unnamed) + " cannot be a PNG keyword and "
                        + (unnamed.size() > 1 ? "are" : "is") + " left out");
    // A PNG's own keywords go back as they were, even one PNG would not
    // allow; they came from Latin-1.
    for (size_t i = 0; i < texts.size(); ++i) {
        // PNG's texts hold no NUL: one that ends a text (a JPEG comment
        // written as a C string) is no part of it; others become line breaks.
        std::string& text = texts[i].text;
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text.find('\0') != std::string::npos) {
            std::replace(text.begin(), text.end(), '\0', '\n');
            notes.push_back("the text " + Quoted(texts[i].keyword)
                            + " holds NUL bytes, which PNG's texts cannot: each is written as a "
                              "line break");
        }
        std::optional<std::string> key =
            i < own ? Utf8ToLatin1(texts[i].keyword) : Keyword(texts[i].keyword);
        if (key && !key->empty() && key->size() <= 79)
            WriteText(out, texts[i], *key);
    }
}

// bKGD and sBIT, kept in terms of the channels read, in the terms of the
// channels written.
void
WriteBackgroundAndBits(std::vector<std::byte>& out, const ImageData& image)
{
    bool colour = image.channels.size() >= 3, alpha = image.alphaChannel >= 0;
    int depth   = image.sample == SampleType::UInt16 ? 16 : 8;
    uint16_t rgb[3];
    if (GetValues(image, "png:bKGD", rgb, 3)) {
        std::vector<std::byte> c;
        for (int i = 0; i < (colour ? 3 : 1); ++i)
            Put16(c, depth == 16 ? rgb[i] : uint16_t((rgb[i] + 128) / 257));
        Chunk(out, "bKGD", c);
    }
    uint8_t bits[4];
    if (GetValues(image, "png:sBIT", bits, 4)) {
        auto held = [&](uint8_t v) { return std::byte(v == 0 || v > depth ? depth : v); };
        std::vector<std::byte> c;
        for (int i = 0; i < (colour ? 3 : 1); ++i)
            c.push_back(held(bits[i]));
        if (alpha)
            c.push_back(held(bits[3]));
        Chunk(out, "sBIT", c);
    }
}

void
WriteMetadata(std::vector<std::byte>& out, const ImageData& image, Notes& notes)
{
    bool srgb = image.string("oiio:ColorSpace") == "sRGB";
    if (srgb) {
        uint8_t intent = 0;  // perceptual, unless the file said
        GetValues(image, "png:sRGB", &intent, 1);
        std::byte value {std::min<uint8_t>(intent, 3)};
        Chunk(out, "sRGB", &value, 1);
    }
    float gamma = 0;
    if (GetValues(image, "oiio:Gamma", &gamma, 1) && gamma > 0)
        Chunk(out, "gAMA", Be32s({uint32_t(std::lround(100000.0 / gamma))}));
    float chrm[8];
    if (GetValues(image, "png:cHRM", chrm, 8)) {
        std::vector<std::byte> c;
        for (float v : chrm)
            Put32(c, uint32_t(std::lround(v * 100000.0)));
        Chunk(out, "cHRM", c);
    }
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty() && !srgb) {
        std::vector<std::byte> c;
        std::optional<std::string> name = Keyword(image.string("png:iCCPName"));
        AppendText(c, name ? *name : "ICC profile");
        c.insert(c.end(), {std::byte {0}, std::byte {0}});
        auto z = Compress(icc->data.data(), icc->data.size());
        c.insert(c.end(), z.begin(), z.end());
        Chunk(out, "iCCP", c);
    }
    WriteBackgroundAndBits(out, image);
    float resX = 0, resY = 0, aspect = 0;
    if (const Attribute* raw = image.find("png:pHYs"); raw && raw->data.size() == 9) {
        Chunk(out, "pHYs", raw->data);
    } else if (GetValues(image, "XResolution", &resX, 1) && GetValues(image, "YResolution", &resY, 1)
        && resX > 0 && resY > 0) {
        std::string unit = image.string("ResolutionUnit");
        double perMetre  = unit == "cm" || unit == "centimeter" ? 100.0
                           : unit == "none" || unit.empty()      ? 0.0
                                                                 : 1 / 0.0254;
        std::vector<std::byte> c = perMetre > 0
            ? Be32s({uint32_t(std::lround(resX * perMetre)), uint32_t(std::lround(resY * perMetre))})
            : Be32s({uint32_t(std::lround(resX)), uint32_t(std::lround(resY))});
        c.push_back(std::byte(perMetre > 0 ? 1 : 0));
        Chunk(out, "pHYs", c);
    } else if (GetValues(image, "PixelAspectRatio", &aspect, 1) && aspect > 0 && aspect != 1) {
        std::vector<std::byte> c = Be32s({100000, uint32_t(std::lround(aspect * 100000))});
        c.push_back(std::byte {0});
        Chunk(out, "pHYs", c);
    }
    for (const char* name : {"oFFs", "tIME"})
        if (const Attribute* raw = image.find(std::string("png:") + name);
            raw && raw->data.size() == (name[0] == 'o' ? 9u : 7u))
            Chunk(out, name, raw->data);
    if (const Attribute* exif = image.find("ExifBlock"); exif && !exif->data.empty())
        Chunk(out, "eXIf", exif->data);
    for (const Attribute& a : image.attributes)
        if (a.name.rfind("png:chunk:", 0) == 0)
            out.insert(out.end(), a.data.begin(), a.data.end());
    WriteTexts(out, image, notes);
}

uint8_t
Paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row (big-endian samples in `raw`, the row above in `above`,
// null for the first) into out[0] = filter, out[1..] = bytes.
void
FilterRow(const uint8_t* raw, const uint8_t* above, size_t n, size_t bpp, uint8_t* out,
          std::vector<uint8_t>& trial)
{
    static const std::vector<uint8_t> zeros(1 << 20);
    std::vector<uint8_t> none;
    if (!above) {
        if (zeros.size() < n) {
            none.assign(n, 0);
            above = none.data();
        } else {
            above = zeros.data();
        }
    }
    trial.resize(n);
    uint8_t* t = trial.data();
    auto cost  = [&] {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += t[i] < 128 ? t[i] : 256 - t[i];
        return sum;
    };
    uint64_t best = UINT64_MAX;
    auto keep     = [&](uint8_t filter) {
        uint64_t c = cost();
        if (c < best) {
            best   = c;
            out[0] = filter;
            std::memcpy(out + 1, t, n);
        }
    };
    std::memcpy(t, raw, n);
    keep(0);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(raw[i] - (i >= bpp ? raw[i - bpp] : 0));
    keep(1);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(raw[i] - above[i]);
    keep(2);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(raw[i] - (((i >= bpp ? raw[i - bpp] : 0) + above[i]) >> 1));
    keep(3);
    for (size_t i = 0; i < bpp && i < n; ++i)
        t[i] = uint8_t(raw[i] - above[i]);  // Paeth with a = c = 0 is b
    for (size_t i = bpp; i < n; ++i)
        t[i] = uint8_t(raw[i] - Paeth(raw[i - bpp], above[i], above[i - bpp]));
    keep(4);
}

// Runs work(0 .. count-1) on up to `threads` threads.
template<class Work>
void
InParallel(size_t count, unsigned threads, Work work)
{
    std::atomic<size_t> next {0};
    auto run = [&] {
        for (size_t i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    // The system may refuse threads (a limit on them or on memory): the
    // ones started and this one do the work.
    try {
        for (unsigned t = 1; t < threads && t < count; ++t)
            pool.emplace_back(run);
    } catch (const std::system_error&) {
    }
    run();
    for (auto& t : pool)
        t.join();
}

// The row threads of one encode: the share of the CPUs each frame in
// flight has (CodecPlugin.h's setThreads).
std::atomic<unsigned> gThreadsPerFile {1};

void
SetThreads(unsigned perFile, unsigned)
{
    gThreadsPerFile = perFile;
}

std::vector<std::byte>
EncodePng(const ImageData& image, Notes& notes)
{
    int channels  = int(image.channels.size());
    bool wide     = image.sample == SampleType::UInt16;
    size_t bpp    = size_t(channels) * (wide ? 2 : 1);
    size_t width  = size_t(image.dataWindow.width), height = size_t(image.dataWindow.height);
    size_t rowLen = width * bpp;

    unsigned threads = std::max(1u, gThreadsPerFile.load());

    // 1. Filter every row: raw bytes in PNG order (big-endian samples).
    std::vector<uint8_t> filtered(height * (rowLen + 1));
    const size_t rowsPerJob = 64;
    size_t jobs             = (height + rowsPerJob - 1) / rowsPerJob;
    InParallel(jobs, threads, [&](size_t job) {
        std::vector<uint8_t> trial, swapped, swappedAbove;
        for (size_t y = job * rowsPerJob; y < std::min(height, (job + 1) * rowsPerJob); ++y) {
            const uint8_t* raw   = reinterpret_cast<const uint8_t*>(image.pixels.data()) + y * rowLen;
            const uint8_t* above = y ? raw - rowLen : nullptr;
            if (wide) {
                auto swap = [&](const uint8_t* src, std::vector<uint8_t>& dst) {
                    dst.resize(rowLen);
                    for (size_t i = 0; i < rowLen; i += 2) {
                        dst[i]     = src[i + 1];
                        dst[i + 1] = src[i];
                    }
                    return dst.data();
                };
                raw   = swap(raw, swapped);
                above = above ? swap(above, swappedAbove) : nullptr;
            }
            FilterRow(raw, above, rowLen, bpp, &filtered[y * (rowLen + 1)], trial);
        }
    });

    // 2. One zlib stream, compressed by libdeflate.
    size_t total = filtered.size();
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(kCompressionLevel), libdeflate_free_compressor);
    if (!compressor)
        throw std::runtime_error("out of memory");
    // Left unset, so that only the pages the compressed stream fills are
    // touched, not its worst case; the filtered rows go once compressed.
    size_t bound = libdeflate_zlib_compress_bound(compressor.get(), total);
    auto idat    = std::make_unique_for_overwrite<std::byte[]>(bound);
    size_t packed = libdeflate_zlib_compress(compressor.get(), filtered.data(), total, idat.get(),
                                             bound);
    if (packed == 0)
        throw std::runtime_error("the compressor failed");
    std::vector<uint8_t>().swap(filtered);

    std::vector<std::byte> out;
    out.reserve(packed + 4096);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (unsigned char b : signature)
        out.push_back(std::byte(b));
    std::vector<std::byte> ihdr = Be32s({uint32_t(width), uint32_t(height)});
    uint8_t colour = channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6;
    ihdr.insert(ihdr.end(), {std::byte(wide ? 16 : 8), std::byte(colour), std::byte {0},
                             std::byte {0}, std::byte {0}});
    Chunk(out, "IHDR", ihdr);
    WriteMetadata(out, image, notes);
    constexpr size_t kIdatChunk = 1 << 20;
    for (size_t at = 0; at < packed; at += kIdatChunk)
        Chunk(out, "IDAT", idat.get() + at, std::min(kIdatChunk, packed - at));
    for (const Attribute& a : image.attributes)
        if (a.name.rfind("png:chunkAfterImage:", 0) == 0)
            out.insert(out.end(), a.data.begin(), a.data.end());
    Chunk(out, "IEND", nullptr, 0);
    return out;
}

FormatTraits
PngTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name    = "png";
    t.samples = {SampleType::UInt8, SampleType::UInt16};
    t.alpha   = true;
    return t;
}

// Row pointers into `pixels`, grown to hold each row just before libpng
// decodes into it: memory is touched as the file's data arrives, not as
// its header declares.
template<class Bytes>
class GrowingRows {
public:
    GrowingRows(Bytes& pixels, size_t rowBytes, size_t rows)
        : pixels_(pixels), rowBytes_(rowBytes)
    {
        pixels_.clear();
        pixels_.reserve(rowBytes * rows);
    }
    png_bytep next()
    {
        pixels_.resize(pixels_.size() + rowBytes_);
        return reinterpret_cast<png_bytep>(pixels_.data() + pixels_.size() - rowBytes_);
    }

private:
    Bytes& pixels_;
    size_t rowBytes_;
};

ImageData
PngDecode(const SourceFile& source, Notes& notes)
{
    const std::filesystem::path path   = source.name;
    const std::vector<std::byte>& file = source.bytes;
    Context c;
    c.notes  = &notes;
    c.in     = file.data();
    c.inSize = file.size();
    // One budget for all the metadata kept of the file: the chunks read
    // here, then what libpng may allocate for one (an inflated ICC profile).
    size_t budget = kMaxMetadataBytes;
    OwnChunks own;
    if (file.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(file.data()), 0, 8) == 0)
        own = WalkChunks(path.string(), file, budget, notes);
    c.ownChunks = own.types;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
    if (!png)
        throw ImageError(path.string() + ": cannot read: out of memory");
    png_infop info = png_create_info_struct(png);
    png_infop end  = png_create_info_struct(png);
    struct Cleanup {
        png_structp* p;
        png_infop* i;
        png_infop* e;
        ~Cleanup() { png_destroy_read_struct(p, i, e); }
    } cleanup {&png, &info, &end};

    ImageData image;
    // An interlaced file's seven passes, each as a picture of its own, and
    // the row libpng gives one in: it writes a whole row's bytes, whatever
    // the pass holds.
    std::vector<std::byte> passes[7], scratch;
    if (setjmp(png_jmpbuf(png)))
        throw ImageError(path.string() + ": cannot read: " + c.error);
    png_set_read_fn(png, &c, ReadFromMemory);
    png_set_user_limits(png, 65535, 65535);
    png_set_chunk_malloc_max(png, std::max<size_t>(budget, kMinChunkLimit));
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER,
                                reinterpret_cast<png_const_bytep>(kSkippedByLibpng), kSkippedCount);
    png_read_info(png, info);
    png_uint_32 width, height;
    int depth, colour, interlace;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_swap(png);  // to the machine's order
    png_read_update_info(png, info);

    int channels        = png_get_channels(png, info);
    image.format        = "png";
    image.sample        = png_get_bit_depth(png, info) == 16 ? SampleType::UInt16 : SampleType::UInt8;
    image.bitsPerSample = image.sample == SampleType::UInt16 ? 16 : 8;
    image.dataWindow = image.displayWindow = {0, 0, int32_t(width), int32_t(height)};
    switch (channels) {
    case 1: image.channels = {"Y"}; break;
    case 2: image.channels = {"Y", "A"}; break;
    case 3: image.channels = {"R", "G", "B"}; break;
    default: image.channels = {"R", "G", "B", "A"}; break;
    }
    if (channels == 2 || channels == 4)
        image.alphaChannel = channels - 1;
    // Thrown from our own code, not from inside libpng, so the jump
    // buffer is not needed for it. An interlaced file is held twice at
    // the end: its passes, and the picture made of them.
    source.checkDeclaredSize(width, height,
                             image.pixelSize() * (interlace == PNG_INTERLACE_NONE ? 1 : 2));
    size_t pixelSize = image.pixelSize();
    size_t rowBytes  = png_get_rowbytes(png, info);
    if (rowBytes != size_t(width) * pixelSize)
        throw ImageError(path.string() + ": cannot read: an unexpected row layout");
    if (interlace == PNG_INTERLACE_NONE) {
        GrowingRows rows(image.pixels, rowBytes, height);
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, rows.next(), nullptr);
    } else {
        // Read as libpng gives them, pass after pass, then put in place.
        scratch.resize(rowBytes);
        for (int pass = 0; pass < 7; ++pass) {
            png_uint_32 cols = PNG_PASS_COLS(width, pass), rowsIn = PNG_PASS_ROWS(height, pass);
            if (cols == 0 || rowsIn == 0)
                continue;
            GrowingRows rows(passes[pass], cols * pixelSize, rowsIn);
            for (png_uint_32 y = 0; y < rowsIn; ++y) {
                png_read_row(png, reinterpret_cast<png_bytep>(scratch.data()), nullptr);
                std::memcpy(rows.next(), scratch.data(), cols * pixelSize);
            }
        }
        image.pixels.assign(rowBytes * height, std::byte {0});
        for (int pass = 0; pass < 7; ++pass) {
            png_uint_32 cols = PNG_PASS_COLS(width, pass), rowsIn = PNG_PASS_ROWS(height, pass);
            const std::byte* from = passes[pass].data();
            for (png_uint_32 y = 0; y < rowsIn && cols; ++y)
                for (png_uint_32 x = 0; x < cols; ++x, from += pixelSize)
                    std::memcpy(image.pixels.data() + size_t(PNG_ROW_FROM_PASS_ROW(y, pass)) * rowBytes
                                    + size_t(PNG_COL_FROM_PASS_COL(x, pass)) * pixelSize,
                                from, pixelSize);
            passes[pass] = {};
        }
    }
    png_read_end(png, end);
    SetTexts(own.texts, image);
    ReadMetadata(png, info, image, depth, colour);
    ReadMetadata(png, end, image, depth, colour);
    // libpng gives an sRGB chunk's gamma and chromaticities as if the file
    // held them; they are kept only when it does.
    auto present = [&](const char* type) {
        return std::find(own.present.begin(), own.present.end(), type) != own.present.end();
    };
    if (!present("gAMA"))
        image.erase("oiio:Gamma");
    if (!present("cHRM"))
        image.erase("png:cHRM");
    for (const auto& [name, chunks] : own.kept)
        image.setBytes(name, chunks.data(), chunks.size());
    return image;
}

std::vector<std::byte>
PngEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    if (channels < 1 || channels > 4
        || (image.sample != SampleType::UInt8 && image.sample != SampleType::UInt16))
        throw ImageError(path.string()
                         + ": cannot write: PNG holds 1 to 4 channels of 8 or 16 bits");
    return EncodePng(image, notes);
}

const CodecPlugin kPlugin = {kCodecPluginVersion, PngTraits, PngDecode, PngEncode, SetThreads};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
