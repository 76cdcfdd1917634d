// PngCodec.cpp: PNG files through libpng, into and out of memory.
//
// Reading keeps 8 or 16 bits, grey or RGB, with alpha where the file has
// it (a palette is expanded to RGB, a tRNS chunk to an alpha channel).
// Attributes take the names the other formats use: pHYs becomes
// XResolution, YResolution (dots per inch) and ResolutionUnit, gAMA
// oiio:Gamma (the display gamma, 1 / the file's), sRGB oiio:ColorSpace,
// iCCP ICCProfile, the text chunks Artist, ImageDescription, DocumentName
// and their own keys, tIME DateTime; cHRM and eXIf are kept as they are
// for a PNG written back. libpng's warnings become notes; its errors,
// which it reports by a long jump, become ImageError.

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tintpick {

namespace {

// PNG settings, chosen by measurement (bench/README.md): zlib level 6
// with libpng's adaptive filter choice.
constexpr int kCompressionLevel = 6;

// One Context serves one decode or encode and is handed to libpng twice, as the error pointer and
// as the read or write pointer, so the callbacks find it both ways. It must outlive the png
// struct; in both callers it is declared before the Cleanup object and so is destroyed after it.
struct Context {
    // OnError fills this just before the jump, and the setjmp branch reads it to build the
    // ImageError.
    std::string error;
    Notes* notes = nullptr;
    std::vector<std::byte>* out = nullptr;
    // Borrowed from the buffer that PngDecode holds, so that buffer must stay alive and unresized
    // while libpng reads.
    const std::byte* in = nullptr;
    // inPos never exceeds inSize, because ReadFromMemory moves it only after its length check.
    size_t inSize = 0, inPos = 0;
};

// libpng requires that its error handler does not return. The message is copied into the Context
// first, then the jump lands at the setjmp of PngDecode or PngEncode, which turns it into an
// exception there and not inside libpng's C frames.
[[noreturn]] void
OnError(png_structp png, png_const_charp message)
{
    auto* c  = static_cast<Context*>(png_get_error_ptr(png));
    c->error = message;
    png_longjmp(png, 1);
}

// Unlike OnError this returns, and libpng carries on with the image.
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
    // Comparing what is left with length, instead of adding length to inPos, cannot wrap round.
    // With inSize 100 and inPos 96, a request for 8 bytes finds 4 left and ends in png_error,
    // which does not come back, so the copy below is not reached.
    if (c->inSize - c->inPos < length)
        png_error(png, "the file ends early");
    std::memcpy(data, c->in + c->inPos, length);
    c->inPos += length;
}

// Appends each piece libpng hands over, so the vector holds the finished stream in order once
// png_write_end has returned.
void
WriteToMemory(png_structp png, png_bytep data, png_size_t length)
{
    auto* c = static_cast<Context*>(png_get_io_ptr(png));
    auto* p = reinterpret_cast<const std::byte*>(data);
    c->out->insert(c->out->end(), p, p + length);
}

// There is nothing to flush in memory, but the function still has to be passed: given a null one,
// libpng falls back to its default, which treats the write pointer as a FILE.
void
Flush(png_structp) {}

void
AddString(ImageData& image, const std::string& name, const std::string& value)
{
    // The erase comes first so that adding a name again replaces the value. When a file repeats a
    // text key, the last one stays.
    image.erase(name);
    image.attributes.push_back({name, "string", {}, {value}});
}

template<class T>
void
AddValues(ImageData& image, const std::string& name, const char* base, const T* values,
          size_t count)
{
    Attribute a;
    a.name = name;
    // One value gives the plain base type, several an array type: the eight cHRM numbers become
    // "float[8]".
    a.type = count == 1 ? base : std::string(base) + "[" + std::to_string(count) + "]";
    a.data.resize(sizeof(T) * count);
    std::memcpy(a.data.data(), values, a.data.size());
    image.erase(name);
    image.attributes.push_back(std::move(a));
}

// Copies only when the stored bytes are exactly count values of T, which also bounds the memcpy.
// On false, values is left untouched, so callers set their variables to a default or use them only
// after true.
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

// An absent attribute and an empty one both give "", so callers cannot tell them apart;
// WriteMetadata treats both as no unit.
std::string
GetString(const ImageData& image, const std::string& name)
{
    const Attribute* a = image.find(name);
    return a && !a->strings.empty() ? a->strings.front() : std::string();
}

// PNG text keys and the attribute names they stand for.
const char* const kTextNames[][2] = {
    {"Author", "Artist"},
    {"Description", "ImageDescription"},
    {"Title", "DocumentName"},
    {"Copyright", "Copyright"},
    {"Software", "Software"},
    {"Creation Time", "DateTime"},
};

// The match is exact, including case: "Author" becomes "Artist", while "author" is kept under its
// own name.
std::string
AttributeForKey(const std::string& key)
{
    for (const auto& [k, name] : kTextNames)
        if (key == k)
            return name;
    return key;
}

// The inverse of AttributeForKey over the same table, so a key read from a file goes back out
// unchanged. A new row serves both directions, and needs both of its names to be unique for that
// to hold.
std::string
KeyForAttribute(const std::string& name)
{
    for (const auto& [k, n] : kTextNames)
        if (name == n)
            return k;
    return name;
}

std::vector<std::byte>
Slurp(const std::filesystem::path& path)
{
    // The deleter closes the file on return and on every throw below; it is not called for a null
    // pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
        throw ImageError(path.string() + ": cannot read: " + std::strerror(errno));
    std::vector<std::byte> bytes;
    std::byte chunk[1 << 16];
    size_t n;
    // fread returns 0 both at the end of the file and on an error, so the loop stops for either
    // and ferror afterwards tells them apart.
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(f.get()))
        throw ImageError(path.string() + ": cannot read: " + std::strerror(errno));
    return bytes;
}

// Called twice for each file, once for the chunks before the pixels and once for those after. The
// libpng getters return 0 for an absent chunk, so the second call touches only what its own info
// struct holds.
void
ReadMetadata(png_structp png, png_infop info, ImageData& image)
{
    png_uint_32 resX, resY;
    int unit;
    if (png_get_pHYs(png, info, &resX, &resY, &unit)) {
        if (unit == PNG_RESOLUTION_METER) {
            // pHYs counts pixels per metre and an inch is 0.0254 m: 2835 per metre becomes 72.009
            // dots per inch.
            float x = float(resX * 0.0254), y = float(resY * 0.0254);
            AddValues(image, "XResolution", "float", &x, 1);
            AddValues(image, "YResolution", "float", &y, 1);
            AddString(image, "ResolutionUnit", "inch");
        } else if (resX > 0) {
            // Without a unit only the ratio of the two numbers means anything. The test above
            // keeps resX from dividing by zero.
            float aspect = float(resY) / float(resX);
            AddValues(image, "PixelAspectRatio", "float", &aspect, 1);
        }
    }
    int intent;
    if (png_get_sRGB(png, info, &intent))
        AddString(image, "oiio:ColorSpace", "sRGB");
    double gamma;
    if (png_get_gAMA(png, info, &gamma) && gamma > 0) {
        // A file gamma of 0.45455 becomes a display gamma of 2.2; WriteMetadata inverts it again.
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
    // Kept as raw bytes without parsing, so WriteMetadata can hand the same block back.
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exifLength > 0)
        AddValues(image, "png:eXIf", "uint8", exif, exifLength);
    png_timep time;
    if (png_get_tIME(png, info, &time)) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", time->year, time->month,
                      time->day, time->hour, time->minute, time->second);
        // tIME only fills a gap. A "Creation Time" text chunk, handled below, replaces this value,
        // and one found in the first pass is not overwritten by a tIME that follows the pixels.
        if (!image.find("DateTime"))
            AddString(image, "DateTime", text);
    }
    png_textp texts;
    int count = 0;
    // For iTXt chunks libpng leaves text_length at 0 and keeps the length in another field, hence
    // the strlen fallback.
    if (png_get_text(png, info, &texts, &count))
        for (int i = 0; i < count; ++i)
            AddString(image, AttributeForKey(texts[i].key),
                      std::string(texts[i].text, texts[i].text_length ? texts[i].text_length
                                                                      : std::strlen(texts[i].text)));
}

// Must run before png_write_info, which writes out what is set here. Attributes that are absent or
// of the wrong size leave their chunk out.
void
WriteMetadata(png_structp png, png_infop info, const ImageData& image)
{
    float resX = 0, resY = 0, aspect = 0;
    if (GetValues(image, "XResolution", &resX, 1) && GetValues(image, "YResolution", &resY, 1)
        && resX > 0 && resY > 0) {
        std::string unit = GetString(image, "ResolutionUnit");
        // Any unit other than centimetres or none counts as inches: 72 dots per inch times 39.37
        // rounds to 2835 per metre. 0 marks the case without a unit, written below as bare
        // numbers.
        double perMetre  = unit == "cm" || unit == "centimeter" ? 100.0
                           : unit == "none" || unit.empty()      ? 0.0
                                                                 : 1 / 0.0254;
        if (perMetre > 0)
            png_set_pHYs(png, info, png_uint_32(std::lround(resX * perMetre)),
                         png_uint_32(std::lround(resY * perMetre)), PNG_RESOLUTION_METER);
        else
            png_set_pHYs(png, info, png_uint_32(std::lround(resX)),
                         png_uint_32(std::lround(resY)), PNG_RESOLUTION_UNKNOWN);
    } else if (GetValues(image, "PixelAspectRatio", &aspect, 1) && aspect > 0 && aspect != 1) {
        // The ratio is Y over X, as ReadMetadata computes it: an aspect of 1.5 is stored as 100000
        // by 150000 and reads back as 1.5. A ratio of 1 says nothing and is left out.
        png_set_pHYs(png, info, 100000, png_uint_32(std::lround(aspect * 100000)),
                     PNG_RESOLUTION_UNKNOWN);
    }
    bool srgb = GetString(image, "oiio:ColorSpace") == "sRGB";
    if (srgb)
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    float gamma = 0;
    if (GetValues(image, "oiio:Gamma", &gamma, 1) && gamma > 0)
        png_set_gAMA(png, info, 1.0 / gamma);
    float chrm[8];
    if (GetValues(image, "png:cHRM", chrm, 8))
        png_set_cHRM(png, info, chrm[0], chrm[1], chrm[2], chrm[3], chrm[4], chrm[5], chrm[6],
                     chrm[7]);
    // PNG advises against an sRGB chunk and an ICC profile in one file, so the sRGB mark wins and
    // the profile is dropped.
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty() && !srgb)
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc->data.data()),
                     png_uint_32(icc->data.size()));
    if (const Attribute* exif = image.find("png:eXIf"); exif && !exif->data.empty())
        png_set_eXIf_1(png, info, png_uint_32(exif->data.size()),
                       reinterpret_cast<png_bytep>(const_cast<std::byte*>(exif->data.data())));

    // Every other one-string attribute as a text chunk, under PNG's key
    // where it has one; the library's own bookkeeping stays out.
    std::vector<std::string> keys, values;
    for (const Attribute& a : image.attributes) {
        // A PNG keyword may have at most 79 bytes, hence the size limit. ResolutionUnit already
        // went into pHYs above.
        if (a.type != "string" || a.strings.size() != 1 || a.name.find(':') != std::string::npos
            || a.name == "ResolutionUnit" || a.name == "compression" || a.name.size() > 79)
            continue;
        keys.push_back(KeyForAttribute(a.name));
        values.push_back(a.strings.front());
    }
    // The entries built below point into keys and values, so both vectors must be complete first;
    // a later push_back could move the strings and leave the pointers dangling.
    std::vector<png_text> texts(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        texts[i]             = {};
        // Values above 1000 bytes are compressed, since short ones gain little from zlib.
        texts[i].compression = values[i].size() > 1000 ? PNG_TEXT_COMPRESSION_zTXt
                                                       : PNG_TEXT_COMPRESSION_NONE;
        texts[i].key         = const_cast<char*>(keys[i].c_str());
        texts[i].text        = const_cast<char*>(values[i].c_str());
        texts[i].text_length = values[i].size();
    }
    if (!texts.empty())
        png_set_text(png, info, texts.data(), int(texts.size()));
}

// Both arguments are ignored: the answer is the same for every PNG and the file is not opened.
FormatTraits
PngTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name    = "png";
    t.samples = {SampleType::UInt8, SampleType::UInt16};
    t.alpha   = true;
    return t;
}

// Loads the whole file, lets libpng read the header, chooses transforms from it, then decodes
// straight into image.pixels. Metadata is collected last, when the chunks on both sides of the
// pixels have been read.
ImageData
PngDecode(const std::filesystem::path& path, Notes& notes)
{
    std::vector<std::byte> file = Slurp(path);
    Context c;
    c.notes  = &notes;
    c.in     = file.data();
    c.inSize = file.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
    if (!png)
        throw ImageError(path.string() + ": cannot read: out of memory");
    png_infop info = png_create_info_struct(png);
    // Receives the chunks that follow the image data, kept apart from those in info.
    png_infop end  = png_create_info_struct(png);
    // Holds the addresses of the pointers because png_destroy_read_struct takes them that way. It
    // frees the structs on return and on each throw below.
    struct Cleanup {
        png_structp* p;
        png_infop* i;
        png_infop* e;
        ~Cleanup() { png_destroy_read_struct(p, i, e); }
    } cleanup {&png, &info, &end};

    ImageData image;
    std::vector<png_bytep> rows;
    // setjmp returns 0 at first and 1 when OnError jumps back. Calls that can fail must come after
    // it. image and rows are declared above, so a jump does not skip their destructors.
    if (setjmp(png_jmpbuf(png)))
        throw ImageError(path.string() + ": cannot read: " + c.error);
    png_set_read_fn(png, &c, ReadFromMemory);
    // A header with a side above 65535 makes png_read_info fail, before any pixel memory is
    // requested.
    png_set_user_limits(png, 65535, 65535);
    png_read_info(png, info);
    png_uint_32 width, height;
    int depth, colour, interlace;
    // depth and colour describe the file as stored, before any transform, and decide which
    // transforms are needed.
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_swap(png);  // to the machine's order
    // Lets png_read_image run all passes of an interlaced file and leave complete rows.
    png_set_interlace_handling(png);
    // Must follow every transform request, since the queries below then describe the transformed
    // rows. A 4-bit palette file with tRNS goes from one channel of 4 bits to four channels of 8.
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
    // Alpha comes last, so its index is 1 for grey and 3 for RGB.
    if (channels == 2 || channels == 4)
        image.alphaChannel = channels - 1;
    size_t rowBytes = png_get_rowbytes(png, info);
    // libpng will write rowBytes into each row, so its layout must agree with the image's own. For
    // 100 pixels of 16-bit RGBA it reports 800 bytes.
    if (rowBytes != size_t(width) * image.pixelSize())
        throw ImageError(path.string() + ": cannot read: an unexpected row layout");
    image.pixels.resize(rowBytes * height);
    rows.resize(height);
    // The rows point into image.pixels, which must not be resized from here until the read is
    // done.
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(image.pixels.data() + y * rowBytes);
    png_read_image(png, rows.data());
    png_read_end(png, end);
    ReadMetadata(png, info, image);
    // Runs after the pass over info, so a value from behind the pixels replaces an earlier one of
    // the same name, apart from a tIME.
    ReadMetadata(png, end, image);
    return image;
}

// Returns the encoded bytes and writes no file; path serves only the error messages.
std::vector<std::byte>
PngEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    int colour   = channels == 1   ? PNG_COLOR_TYPE_GRAY
                   : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGB_ALPHA;
    // The choice of colour above takes any other count for RGBA, so this test has to reject 0 or 5
    // channels before libpng sees the value.
    if (channels < 1 || channels > 4
        || (image.sample != SampleType::UInt8 && image.sample != SampleType::UInt16))
        throw ImageError(path.string() + ": cannot write: PNG holds 1 to 4 channels of 8 or 16 bits");
    std::vector<std::byte> out;
    // A first guess at the compressed size, to save reallocations; the vector still grows when it
    // is too small.
    out.reserve(image.pixels.size() / 2 + 1024);
    Context c;
    c.notes = &notes;
    c.out   = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
    if (!png)
        throw ImageError(path.string() + ": cannot write: out of memory");
    png_infop info = png_create_info_struct(png);
    struct Cleanup {
        png_structp* p;
        png_infop* i;
        ~Cleanup() { png_destroy_write_struct(p, i); }
    } cleanup {&png, &info};

    int32_t width = image.dataWindow.width, height = image.dataWindow.height;
    size_t rowBytes = size_t(width) * image.pixelSize();
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    // The cast only satisfies libpng's signature. It copies each row before transforming it, so
    // the swap below leaves the caller's pixels alone.
    for (int32_t y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(const_cast<std::byte*>(image.pixels.data()) + y * rowBytes);
    // out and rows are built before this point, so a jump back does not skip their destructors.
    if (setjmp(png_jmpbuf(png)))
        throw ImageError(path.string() + ": cannot encode: " + c.error);
    png_set_write_fn(png, &c, WriteToMemory, Flush);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height),
                 image.sample == SampleType::UInt16 ? 16 : 8, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_compression_level(png, kCompressionLevel);
    WriteMetadata(png, info, image);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first. libpng wants this request after png_write_info
    // and before the first row.
    if (image.sample == SampleType::UInt16)
        png_set_swap(png);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    return out;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, PngTraits, PngDecode, PngEncode, nullptr};

}  // namespace

}  // namespace tintpick

// C linkage keeps the symbol name plain, so it can be looked up by that name. The table is static:
// the caller must not free it, and the pointer holds only while the library stays loaded.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
