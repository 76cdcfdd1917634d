// PngCodec.cpp: PNG files through libpng, into and out of memory.
//
// Reading keeps 8 or 16 bits, grey or RGB, with alpha where the file has
// it (a palette is expanded to RGB, a tRNS chunk to an alpha channel).
// Attributes take the names the other formats use: pHYs becomes
// XResolution, YResolution (dots per inch) and ResolutionUnit, gAMA
// oiio:Gamma (the display gamma, 1 / the file's), sRGB oiio:ColorSpace,
// iCCP ICCProfile, eXIf ExifBlock (as JPEG's Exif is kept), the text
// chunks Artist, ImageDescription, DocumentName, XMPPacket (the XMP
// packet, as JPEG and TIFF carry it) and their own keys, tIME DateTime;
// cHRM is kept as it is for a PNG written back. libpng's warnings become
// notes; its errors, which it reports by a long jump, become ImageError.
//
// Writing is our own, for speed: the rows are filtered as libpng's
// adaptive choice does (per row the filter whose output has the smallest
// sum of absolute values), on several threads, and the whole is compressed
// in one piece by libdeflate, which does what zlib does in a third of the
// time; the chunks around it are written here.

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <png.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace tintpick {

namespace {

// State that libpng's callbacks reach through plain pointers: PngDecode hands the same Context to
// libpng as error pointer and as input pointer. It sits in PngDecode's frame, so an error text
// stored here is still readable after the long jump. The input bytes are only pointed to, and
// inPos never passes inSize.
struct Context {
    std::string error;
    Notes* notes = nullptr;
    const std::byte* in = nullptr;
    size_t inSize = 0, inPos = 0;
};

// libpng requires that an error handler does not return. The message is copied into Context first,
// then the jump lands at the setjmp in PngDecode, which turns the text into an ImageError.
[[noreturn]] void
OnError(png_structp png, png_const_charp message)
{
    auto* c  = static_cast<Context*>(png_get_error_ptr(png));
    c->error = message;
    png_longjmp(png, 1);
}

// Unlike OnError this returns, so libpng carries on with the picture after a warning.
void
OnWarning(png_structp png, png_const_charp message)
{
    auto* c = static_cast<Context*>(png_get_error_ptr(png));
    if (c->notes)
        c->notes->push_back(std::string("libpng: ") + message);
}

void
ReadFromMemory(png_structp png, png_bytep data, png_size_t length)
{
    auto* c = static_cast<Context*>(png_get_io_ptr(png));
    // Written as a subtraction because inPos + length could wrap round; inPos is at most inSize,
    // so the difference cannot. png_error does not return, so the copy below runs only when all
    // the bytes are there.
    if (c->inSize - c->inPos < length)
        png_error(png, "the file ends early");
    std::memcpy(data, c->in + c->inPos, length);
    c->inPos += length;
}

// Stores the raw bytes of count values, with a type such as "float" for one value and "float[8]"
// for eight. An attribute of the same name is erased first, so a second ReadMetadata pass replaces
// a value instead of adding a duplicate.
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

// Succeeds only if the attribute's byte size is exactly that of count values; the type string is
// not looked at. On false the caller's values stay as they were, which is why callers set defaults
// or test the result first. The bytes are copied out, so their alignment does not matter.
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

// PNG text keys and the attribute names they stand for.
const char* const kTextNames[][2] = {
    {"Author", "Artist"},
    {"Description", "ImageDescription"},
    {"Title", "DocumentName"},
    {"Copyright", "Copyright"},
    {"Software", "Software"},
    {"Creation Time", "DateTime"},
    {"XML:com.adobe.xmp", "XMPPacket"},
};

// The match is exact and case-sensitive, and an unknown key becomes the attribute name unchanged.
// KeyForAttribute is the reverse over the same table, so a key read here is written back as it
// was.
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

// PngDecode calls this twice, for the chunks before the pixels and for those after them. Each
// png_get call returns zero when its chunk is absent, and the output variables, mostly left unset,
// are read only when it succeeds.
void
ReadMetadata(png_structp png, png_infop info, ImageData& image)
{
    png_uint_32 resX, resY;
    int unit;
    if (png_get_pHYs(png, info, &resX, &resY, &unit)) {
        // pHYs counts pixels per metre, so 2835 becomes 2835 * 0.0254 = 72.009 dots per inch.
        // Without a unit the two numbers give only a ratio, kept as PixelAspectRatio: 100000
        // across and 200000 down gives 2. The test for zero guards the division.
        if (unit == PNG_RESOLUTION_METER) {
            float x = float(resX * 0.0254), y = float(resY * 0.0254);
            AddValues(image, "XResolution", "float", &x, 1);
            AddValues(image, "YResolution", "float", &y, 1);
            image.setString("ResolutionUnit", "inch");
        } else if (resX > 0) {
            float aspect = float(resY) / float(resX);
            AddValues(image, "PixelAspectRatio", "float", &aspect, 1);
        }
    }
    int intent;
    if (png_get_sRGB(png, info, &intent))
        image.setString("oiio:ColorSpace", "sRGB");
    double gamma;
    // The file holds the encoding exponent and the attribute its inverse: 0.45455 becomes about
    // 2.2. Zero is skipped, as it has no inverse.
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
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && length > 0)
        AddValues(image, "ICCProfile", "uint8", profile, length);
    png_uint_32 exifLength = 0;
    png_bytep exif         = nullptr;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exifLength > 0)
        AddValues(image, "ExifBlock", "uint8", exif, exifLength);
    png_timep time;
    if (png_get_tIME(png, info, &time)) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", time->year, time->month,
                      time->day, time->hour, time->minute, time->second);
        // The modification time only fills a gap: a DateTime already present stays. The text loop
        // below has no such test, so a "Creation Time" text is set even after tIME has supplied a
        // value.
        if (!image.find("DateTime"))
            image.setString("DateTime", text);
    }
    png_textp texts;
    int count = 0;
    // libpng leaves text_length at 0 for iTXt and keeps that length in another field, so a zero
    // here means the length has to be measured from the terminated string.
    if (png_get_text(png, info, &texts, &count))
        for (int i = 0; i < count; ++i)
            image.setString(AttributeForKey(texts[i].key),
                      std::string(texts[i].text, texts[i].text_length ? texts[i].text_length
                                                                      : std::strlen(texts[i].text)));
}


// libdeflate's level 3, chosen by measurement (bench/README.md): files the
// size of its level 6 and within 0.6 % of ImageMagick's, where level 1
// gives 5 % more; a third of zlib's time.
constexpr int kCompressionLevel = 3;

// Appends v with its highest byte first, the order PNG uses for all its integers: 1000 becomes 00
// 00 03 E8.
void
Put32(std::vector<std::byte>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::byte(v >> shift));
}

// Lays out one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, hence the start taken after the length and the size + 4. An empty chunk
// such as IEND therefore takes 12 bytes.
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

// Used for the ICC profile and long texts, not for the pixels. compressBound gives the worst case,
// so the buffer is large enough from the start; compress2 then puts the real size in length and
// the buffer is cut to it.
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

// Must run between IHDR and the first IDAT, since PNG wants the colour chunks and pHYs ahead of
// the pixels. The colour chunks are also written before the rest.
void
WriteMetadata(std::vector<std::byte>& out, const ImageData& image)
{
    bool srgb = image.string("oiio:ColorSpace") == "sRGB";
    if (srgb) {
        std::byte intent {0};  // perceptual
        Chunk(out, "sRGB", &intent, 1);
    }
    float gamma = 0;
    // gAMA is stored as an integer of 1/100000 units and inverted again, undoing ReadMetadata: a
    // display gamma of 2.2 gives 45455.
    if (GetValues(image, "oiio:Gamma", &gamma, 1) && gamma > 0)
        Chunk(out, "gAMA", Be32s({uint32_t(std::lround(100000.0 / gamma))}));
    float chrm[8];
    if (GetValues(image, "png:cHRM", chrm, 8)) {
        std::vector<std::byte> c;
        for (float v : chrm)
            Put32(c, uint32_t(std::lround(v * 100000.0)));
        Chunk(out, "cHRM", c);
    }
    // An sRGB chunk and an ICC profile should not both be in one PNG, so a picture marked sRGB is
    // written without its profile. The chunk holds a name, a zero that ends it, a zero for the
    // deflate method, and then the compressed profile.
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty() && !srgb) {
        std::vector<std::byte> c;
        AppendText(c, "ICC profile");
        c.insert(c.end(), {std::byte {0}, std::byte {0}});
        auto z = Compress(icc->data.data(), icc->data.size());
        c.insert(c.end(), z.begin(), z.end());
        Chunk(out, "iCCP", c);
    }
    float resX = 0, resY = 0, aspect = 0;
    if (GetValues(image, "XResolution", &resX, 1) && GetValues(image, "YResolution", &resY, 1)
        && resX > 0 && resY > 0) {
        // Converts to pixels per metre: 72 per inch gives 72 / 0.0254 = 2834.6, stored as 2835,
        // and 100 per cm gives 10000. With "none" or no unit the numbers go out unscaled and the
        // unit byte is 0, so reading them back yields only an aspect ratio. Any other unit name
        // counts as inches.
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
    if (const Attribute* exif = image.find("ExifBlock"); exif && !exif->data.empty())
        Chunk(out, "eXIf", exif->data);

    // Every other one-string attribute as text, under PNG's key where it
    // has one; the libraries' own bookkeeping (names with a colon) stays out.
    for (const Attribute& a : image.attributes) {
        // The length test keeps to PNG's limit of 1 to 79 bytes for a text key. ResolutionUnit is
        // already expressed by pHYs, and the compression and planar layout of another format say
        // nothing about this file.
        if (a.type != "string" || a.strings.size() != 1 || a.name.find(':') != std::string::npos
            || a.name == "ResolutionUnit" || a.name == "compression" || a.name == "planarconfig"
            || a.name.empty()
            || a.name.size() > 79)
            continue;
        const std::string& text = a.strings.front();
        // tEXt and zTXt are defined as Latin-1, but attribute strings may be UTF-8. Plain ASCII
        // reads the same in both, so only text with a byte of 0x80 or more has to go to iTXt.
        bool latin = std::all_of(text.begin(), text.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        std::vector<std::byte> c;
        AppendText(c, KeyForAttribute(a.name));
        c.push_back(std::byte {0});
        // UTF-8, and XMP always (the chunk XMP is found in): iTXt,
        // uncompressed, no language.
        if (!latin || a.name == "XMPPacket") {
            // The four zeros are the compression flag, the compression method, an empty language
            // tag and an empty translated key, the last two being just their terminators.
            c.insert(c.end(), {std::byte {0}, std::byte {0}, std::byte {0}, std::byte {0}});
            AppendText(c, text);
            Chunk(out, "iTXt", c);
        } else if (text.size() > 1024) {
            c.push_back(std::byte {0});
            auto z = Compress(text.data(), text.size());
            c.insert(c.end(), z.begin(), z.end());
            Chunk(out, "zTXt", c);
        } else {
            AppendText(c, text);
            Chunk(out, "tEXt", c);
        }
    }
}

// Predicts from left (a), above (b) and upper left (c) by taking whichever is nearest to a + b -
// c. With a = 100, b = 110, c = 100 the estimate is 110, so b wins. Ties go to a, then b, then c;
// a decoder repeats this choice, so the order must not change.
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
    // Stands in for the missing row above the first one. It is built once, never written and
    // shared by all threads; only a row longer than 1048576 bytes needs zeros of its own.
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
    // Reads each filtered byte as a signed difference and sums the magnitudes: 3 costs 3, and 253,
    // which is -3, costs 3 as well. Small sums tend to compress better.
    auto cost  = [&] {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += t[i] < 128 ? t[i] : 256 - t[i];
        return sum;
    };
    uint64_t best = UINT64_MAX;
    auto keep     = [&](uint8_t filter) {
        uint64_t c = cost();
        // The strict comparison leaves a tie with the lower filter number. Since best starts at
        // the largest value, filter 0 is always taken first, so out holds a complete row from then
        // on.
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
    // The sum is taken in int, so it does not wrap at 8 bits: (200 + 100) >> 1 is 150. The
    // subtraction is then meant to wrap, as a decoder adds modulo 256.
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
    // Each thread draws the next index from the shared counter until it reaches count, so every
    // index is run once and uneven jobs balance out. The calling thread works too, hence the pool
    // starting at 1, and the joins make all results visible before the return.
    std::atomic<size_t> next {0};
    auto run = [&] {
        for (size_t i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < count; ++t)
        pool.emplace_back(run);
    run();
    for (auto& t : pool)
        t.join();
}

// Encodes at once share the cores rather than each taking them all.
std::atomic<unsigned> gEncoding {0};

std::vector<std::byte>
EncodePng(const ImageData& image)
{
    int channels  = int(image.channels.size());
    bool wide     = image.sample == SampleType::UInt16;
    size_t bpp    = size_t(channels) * (wide ? 2 : 1);
    size_t width  = size_t(image.dataWindow.width), height = size_t(image.dataWindow.height);
    size_t rowLen = width * bpp;

    // Counts this encode for as long as it lives, also when something below throws. On 16 cores
    // the third encode at once filters with 16 / 3 = 5 threads; those already running keep the
    // number they began with.
    struct Busy {
        unsigned now = ++gEncoding;
        ~Busy() { --gEncoding; }
    } busy;
    unsigned cores   = std::max(1u, std::thread::hardware_concurrency());
    unsigned threads = std::max(1u, cores / std::max(1u, busy.now));

    // 1. Filter every row: raw bytes in PNG order (big-endian samples).
    std::vector<uint8_t> filtered(height * (rowLen + 1));
    const size_t rowsPerJob = 64;
    // Rounds up, so 100 rows make two jobs, rows 0 to 63 and 64 to 99. The filters look at the
    // unfiltered row above, taken from the picture itself, and each row has its own place in
    // filtered. No job therefore waits for another.
    size_t jobs             = (height + rowsPerJob - 1) / rowsPerJob;
    InParallel(jobs, threads, [&](size_t job) {
        std::vector<uint8_t> trial, swapped, swappedAbove;
        for (size_t y = job * rowsPerJob; y < std::min(height, (job + 1) * rowsPerJob); ++y) {
            const uint8_t* raw   = reinterpret_cast<const uint8_t*>(image.pixels.data()) + y * rowLen;
            const uint8_t* above = y ? raw - rowLen : nullptr;
            if (wide) {
                // Swaps into a buffer because the picture is const. The row above needs the same
                // treatment, as filters work on bytes in file order and would otherwise subtract
                // high bytes from low ones.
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
    // libdeflate returns 0 when the output does not fit, which the bound is there to rule out.
    if (packed == 0)
        throw std::runtime_error("the compressor failed");
    std::vector<uint8_t>().swap(filtered);

    std::vector<std::byte> out;
    out.reserve(packed + 4096);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (unsigned char b : signature)
        out.push_back(std::byte(b));
    std::vector<std::byte> ihdr = Be32s({uint32_t(width), uint32_t(height)});
    // The colour type is made of bits, 2 for colour and 4 for alpha: grey 0, grey with alpha 4,
    // RGB 2, RGBA 6. PngEncode has already limited the channels to 1 to 4. The three zeros after
    // it stand for deflate, the standard filter set and no interlacing.
    uint8_t colour = channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6;
    ihdr.insert(ihdr.end(), {std::byte(wide ? 16 : 8), std::byte(colour), std::byte {0},
                             std::byte {0}, std::byte {0}});
    Chunk(out, "IHDR", ihdr);
    WriteMetadata(out, image);
    constexpr size_t kIdatChunk = 1 << 20;
    // Decoders join the data of consecutive IDAT chunks into one stream, so the cuts may fall
    // anywhere, but no other chunk may come between them. A stream of 2.5 MiB becomes three
    // chunks.
    for (size_t at = 0; at < packed; at += kIdatChunk)
        Chunk(out, "IDAT", idat.get() + at, std::min(kIdatChunk, packed - at));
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

ImageData
PngDecode(const SourceFile& source, Notes& notes)
{
    const std::filesystem::path path   = source.name;
    const std::vector<std::byte>& file = source.bytes;
    Context c;
    c.notes  = &notes;
    c.in     = file.data();
    c.inSize = file.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
    if (!png)
        throw ImageError(path.string() + ": cannot read: out of memory");
    png_infop info = png_create_info_struct(png);
    png_infop end  = png_create_info_struct(png);
    // Holds the addresses of the three pointers and frees them on every way out, the throws
    // included.
    struct Cleanup {
        png_structp* p;
        png_infop* i;
        png_infop* e;
        ~Cleanup() { png_destroy_read_struct(p, i, e); }
    } cleanup {&png, &info, &end};

    ImageData image;
    std::vector<png_bytep> rows;
    // setjmp returns 0 at first; a libpng error below comes back here with 1 and leaves through
    // the throw. A long jump runs no destructors, so image and rows are declared above this line,
    // where the throw still destroys them. An object with a destructor must not be live in a scope
    // that libpng could jump out of.
    if (setjmp(png_jmpbuf(png)))
        throw ImageError(path.string() + ": cannot read: " + c.error);
    png_set_read_fn(png, &c, ReadFromMemory);
    png_set_user_limits(png, 65535, 65535);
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
    png_set_interlace_handling(png);
    // The transformations above must be requested after png_read_info and before this call. From
    // here on libpng reports channels, depth and row size as they will be delivered: a palette
    // picture with tRNS now has 4 channels of 8 bits.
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
    // buffer is not needed for it.
    source.checkDeclaredSize(width, height, image.pixelSize());
    // The row pointers below are spaced by this size and libpng writes whole rows through them, so
    // it has to agree with the layout that the rest of the program computes from the channels and
    // sample type.
    size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes != size_t(width) * image.pixelSize())
        throw ImageError(path.string() + ": cannot read: an unexpected row layout");
    image.pixels.resize(rowBytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(image.pixels.data() + y * rowBytes);
    png_read_image(png, rows.data());
    // Chunks that follow the pixels are collected in end, not in info, which is why the metadata
    // is read from both.
    png_read_end(png, end);
    ReadMetadata(png, info, image);
    ReadMetadata(png, end, image);
    return image;
}

std::vector<std::byte>
PngEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    (void)notes;
    int channels = int(image.channels.size());
    if (channels < 1 || channels > 4
        || (image.sample != SampleType::UInt8 && image.sample != SampleType::UInt16))
        throw ImageError(path.string()
                         + ": cannot write: PNG holds 1 to 4 channels of 8 or 16 bits");
    return EncodePng(image);
}

const CodecPlugin kPlugin = {kCodecPluginVersion, PngTraits, PngDecode, PngEncode};

}  // namespace

}  // namespace tintpick

// The C linkage keeps the name unmangled, so it can be looked up in a loaded library. The TIFF
// codec defines the same name, so the two cannot be linked into one binary. The result points to a
// constant that lives as long as the library and is not to be freed.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
