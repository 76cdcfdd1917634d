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
// none), ICCProfile, and the strings Artist, ImageDescription,
// Copyright, Software, DateTime, DocumentName, HostComputer, Make, Model.
// The Exif directory is neither read nor written: a note says it is left
// out. libtiff's errors and warnings go to the handle's own handlers and
// become ImageError or notes; nothing of libtiff's reaches stderr.

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <strings.h>

namespace tintpick {

namespace {

// One open TIFF's memory and messages.
struct Stream {
    // Borrowed, not owned: TiffDecode points it at the file it has read, TiffEncode at its output
    // buffer, and both must outlive the TIFF handle.
    std::vector<std::byte>* bytes = nullptr;  // the file being read or written
    // May lie past the end of the buffer after a seek; ReadProc then returns nothing and WriteProc
    // grows the buffer to reach it.
    uint64_t pos                  = 0;
    // The first error libtiff reported, empty while there is none. TiffEncode also tests it after
    // closing, because TIFFClose returns no status.
    std::string error;
    // Where warnings go; when null, OnWarning drops them.
    Notes* notes = nullptr;
};

// A short read is how the end of the file shows: with 100 bytes and pos at 90, a request for 20
// copies 10 and returns 10, and the next one returns 0. The test of pos against the size has to
// come first, since the unsigned subtraction below it would wrap for a position past the end.
tmsize_t
ReadProc(thandle_t h, void* data, tmsize_t size)
{
    auto* s = static_cast<Stream*>(h);
    if (size < 0 || s->pos >= s->bytes->size())
        return 0;
    size_t n = std::min<size_t>(size_t(size), s->bytes->size() - s->pos);
    std::memcpy(data, s->bytes->data() + s->pos, n);
    s->pos += n;
    return tmsize_t(n);
}

// Writes at pos, over existing bytes or past the end. libtiff goes back to fill in offsets once it
// knows them, so the buffer grows only when the write ends beyond it. After a seek past the end
// the gap is filled with zeros: with 8 bytes held and pos at 20, writing 4 leaves 24 bytes, of
// which 8 to 19 are zero.
tmsize_t
WriteProc(thandle_t h, void* data, tmsize_t size)
{
    auto* s = static_cast<Stream*>(h);
    if (size < 0)
        return -1;
    size_t end = size_t(s->pos) + size_t(size);
    if (end > s->bytes->size())
        s->bytes->resize(end);
    std::memcpy(s->bytes->data() + s->pos, data, size_t(size));
    s->pos = end;
    return size;
}

// toff_t is unsigned, so the offset is taken as signed to let a backward step from the current
// position or the end work. A target before the start is refused and leaves pos as it was; one
// past the end is accepted without touching the buffer.
toff_t
SeekProc(thandle_t h, toff_t offset, int whence)
{
    auto* s      = static_cast<Stream*>(h);
    int64_t base = whence == SEEK_CUR ? int64_t(s->pos)
                   : whence == SEEK_END ? int64_t(s->bytes->size())
                                        : 0;
    int64_t to   = base + int64_t(offset);
    if (to < 0)
        return toff_t(-1);
    s->pos = uint64_t(to);
    return s->pos;
}

// Nothing to release, as the buffer belongs to the caller; TiffEncode still returns it after the
// handle is closed.
int
CloseProc(thandle_t)
{
    return 0;
}

// While writing, this is the size reached so far, which grows with WriteProc.
toff_t
SizeProc(thandle_t h)
{
    return static_cast<Stream*>(h)->bytes->size();
}

int
MapProc(thandle_t, void**, toff_t*)
{
    return 0;  // no mapping: reads go through ReadProc
}

// Empty because MapProc hands out no mapping that would need undoing.
void
UnmapProc(thandle_t, void*, toff_t)
{
}

// Messages longer than 1023 characters are cut, since vsnprintf keeps within the buffer and ends
// it with a null. The module prefix is left out when libtiff gives none. The va_list is used up
// here, so a caller can format it only once.
std::string
Format(const char* module, const char* fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return module && *module ? std::string(module) + ": " + text : std::string(text);
}

// The user pointer is the Stream that Open registered. Returning nonzero tells libtiff the message
// is dealt with, so it does not go on to the global handler.
int
OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* s = static_cast<Stream*>(user);
    if (s->error.empty())  // the first says why; the rest follow from it
        s->error = Format(module, fmt, ap);
    return 1;
}

// Warnings do not make the read or write fail: each becomes a note of its own, and as in OnError
// the nonzero result keeps the global handler out of it.
int
OnWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* s = static_cast<Stream*>(user);
    if (s->notes)
        s->notes->push_back("libtiff: " + Format(module, fmt, ap));
    return 1;
}

// libtiff's process-wide handlers print to stderr; every handle here has
// its own, so those are silenced once.
void
SilenceGlobalHandlers()
{
    // A function-local static is initialised once even when several threads arrive together. The
    // effect covers the whole process, so any other user of the same libtiff loses its default
    // messages too.
    static bool done = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)done;
}

// Lets TiffPtr close the handle on every way out, exceptions included. Closing a handle opened for
// writing may still call the Stream's callbacks, so the Stream has to be declared before the
// TiffPtr.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Returns null when libtiff refuses the file or options cannot be allocated; in the first case the
// reason is normally in stream.error. The handle keeps the address of the stream, which must
// therefore neither move nor die before the handle does. The name is only used in messages, since
// all bytes go through the callbacks.
TiffPtr
Open(const char* name, const char* mode, Stream& stream)
{
    SilenceGlobalHandlers();
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                          TIFFOpenOptionsFree);
    if (!options)
        return nullptr;
    // The handlers are set in the options and not after opening, so that errors met while the
    // header is parsed are caught as well. The options can be freed once the open call returns.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &stream);
    return TiffPtr(TIFFClientOpenExt(name, mode, &stream, ReadProc, WriteProc, SeekProc, CloseProc,
                                     SizeProc, MapProc, UnmapProc, options.get()));
}

// Used for reading only: ReadAttributes takes the first entry whose scheme matches, and both
// deflate codes come out as "zip". CompressionFor turns names back into schemes, so a name it does
// not know, such as "zstd", is written as zip with a note.
const struct {
    uint16_t scheme;
    const char* name;
} kCompressions[] = {
    {COMPRESSION_NONE, "none"},         {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_ADOBE_DEFLATE, "zip"}, {COMPRESSION_DEFLATE, "zip"},
    {COMPRESSION_PACKBITS, "packbits"}, {COMPRESSION_JPEG, "jpeg"},
    {COMPRESSION_CCITTRLE, "ccittrle"}, {COMPRESSION_CCITTFAX3, "ccittfax3"},
    {COMPRESSION_CCITTFAX4, "ccittfax4"}, {COMPRESSION_LZMA, "lzma"},
    {COMPRESSION_ZSTD, "zstd"},         {COMPRESSION_WEBP, "webp"},
};

// Shared by ReadAttributes and TiffEncode, so an entry added here is carried both ways. Each tag
// must be one whose value libtiff passes as a char pointer, because the variadic field calls check
// no types.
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

constexpr const char* kExifNote =
    "the Exif block is left out: this tool does not carry Exif into or out of TIFF";

// Being noreturn matters to the callers: in TiffDecode and TiffEncode the sample type, bits and
// format are left unset on the branches that end here.
[[noreturn]] void
Unsupported(const std::string& what)
{
    throw std::domain_error(what);
}

// Fills the attributes from the tags of the current directory. It leaves the pixels and channels
// alone; tags that are absent mostly leave no attribute, and TiffEncode reads the same names back.
void
ReadAttributes(TIFF* tif, ImageData& image, Notes& notes)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // A scheme missing from the table keeps its number, so 32809 becomes "compression32809".
    std::string name = "compression" + std::to_string(compression);
    for (const auto& c : kCompressions)
        if (c.scheme == compression) {
            name = c.name;
            break;
        }
    image.setString("compression", name);
    // The predictor tag belongs to the codec, and libtiff knows it only for schemes that use one,
    // so it is asked for only with LZW and deflate.
    uint16_t predictor = 0;
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
        || compression == COMPRESSION_DEFLATE) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        int32_t p = predictor;
        image.setBytes("tiff:Predictor", &p, 4);
        // The type is set on the last attribute, so this must directly follow the setBytes that
        // added it.
        image.attributes.back().type = "int";
    }
    // Top-left is the default and leaves no attribute, and values above the last defined one are
    // dropped. The type "int" is needed, as TiffEncode ignores an Orientation of any other type.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation != ORIENTATION_TOPLEFT
        && orientation <= ORIENTATION_LEFTBOT) {
        int32_t o = orientation;
        image.setBytes("Orientation", &o, 4);
        image.attributes.back().type = "int";
    }
    // A missing, zero or negative resolution takes the value of the other axis: X of 300 without Y
    // gives 300 for both. With neither usable, no resolution or unit is stored.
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
    // The profile's memory belongs to libtiff and goes away with the handle.
    uint32_t iccSize = 0;
    void* icc        = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
        image.setBytes("ICCProfile", icc, iccSize);
    toff_t exif = 0;
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) && exif)
        notes.push_back(kExifNote);
}

// Copies one decoded block (a strip or tile of `plane`, or of every
// sample when contiguous) into the interleaved picture.
void
Place(ImageData& image, const std::byte* block, uint32_t x0, uint32_t y0, uint32_t blockWidth,
      uint32_t rows, uint32_t cols, int plane, bool separate)
{
    // A block row is always blockWidth wide, even where the picture ends inside it, so source and
    // target step differently. For 8-bit RGB, 100 pixels wide with 64-pixel tiles, the second tile
    // has x0 = 64 and cols = 36: each row copies 108 bytes, while the source moves on by 192 and
    // the target by 300.
    size_t sample = SampleSize(image.sample), pixel = image.pixelSize();
    size_t width  = size_t(image.dataWindow.width);
    size_t srcPixel = separate ? sample : pixel;
    for (uint32_t r = 0; r < rows; ++r) {
        const std::byte* src = block + size_t(r) * blockWidth * srcPixel;
        std::byte* dst       = image.pixels.data() + ((y0 + r) * width + x0) * pixel;
        if (!separate) {
            std::memcpy(dst, src, cols * pixel);
            continue;
        }
        // With separate planes the block holds one sample per pixel. Starting at the plane's own
        // place and stepping a whole pixel interleaves them: for 16-bit RGB, plane 2 lands at
        // bytes 4 and 5 of each 6-byte pixel.
        dst += size_t(plane) * sample;
        for (uint32_t c = 0; c < cols; ++c)
            std::memcpy(dst + c * pixel, src + c * sample, sample);
    }
}

// The answer is the same for any path. The sample types listed must agree with those TiffDecode
// produces and TiffEncode accepts.
FormatTraits
TiffTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name          = "tiff";
    t.samples       = {SampleType::UInt8, SampleType::UInt16, SampleType::Float};
    t.alpha         = true;
    t.extraChannels = true;
    t.bitsPerSample = true;  // 10 and 12 bits go through the general codec
    return t;
}

ImageData
TiffDecode(const std::filesystem::path& path, Notes& notes)
{
    // The order of declaration matters: the buffer and the stream come before the handle, so they
    // are destroyed after it.
    std::vector<std::byte> file = ReadWholeFile(path);
    Stream stream;
    stream.bytes = &file;
    stream.notes = &notes;
    // Builds the exception for the caller to throw. libtiff's own first message, if there is one
    // by then, replaces the general wording passed in.
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(path.string() + ": cannot read: "
                          + (stream.error.empty() ? what : stream.error));
    };
    // The "m" asks libtiff not to use memory mapping, in line with MapProc.
    TiffPtr tif = Open(path.c_str(), "rm", stream);
    if (!tif)
        throw fail("not a TIFF file");

    uint32_t width = 0, height = 0;
    // The defaults are those of a bare TIFF: an absent BitsPerSample means 1, which the sample
    // type test below turns away.
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0,
             planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        Unsupported("no photometric interpretation");
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);

    // Zero stands for unsupported. White-is-zero grey falls there too, so no values need inverting
    // later.
    int colour = photometric == PHOTOMETRIC_MINISBLACK ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    if (colour == 0)
        Unsupported("a photometric interpretation other than grey or RGB");
    if (samples < colour)
        Unsupported("fewer samples than the colour needs");
    SampleType type;
    if (format == SAMPLEFORMAT_UINT && bits == 8)
        type = SampleType::UInt8;
    else if (format == SAMPLEFORMAT_UINT && bits == 16)
        type = SampleType::UInt16;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 32)
        type = SampleType::Float;
    else
        Unsupported("a sample format other than 8/16-bit integers or 32-bit floats");
    if (width == 0 || height == 0)
        throw ImageError(path.string() + ": holds no pixels");
    // Besides bounding the picture, this lets both sides fit the int32_t windows and keeps the
    // uint32_t strip and tile counters below from wrapping.
    if (width > 65535 || height > 65535)
        throw ImageError(path.string() + ": is larger than 65535 pixels on a side");

    ImageData image;
    image.format        = "tiff";
    image.sample        = type;
    image.bitsPerSample = bits;
    image.dataWindow = image.displayWindow = {0, 0, int32_t(width), int32_t(height)};
    image.channels = colour == 1 ? std::vector<std::string> {"Y"}
                                 : std::vector<std::string> {"R", "G", "B"};
    // Samples after the colour get their names by index. RGB with five samples, the first extra
    // declared as straight alpha and the second unspecified, gives R, G, B, A, channel4. Only the
    // sample right after the colour can become alpha; an alpha declared later is an ordinary
    // channel.
    for (int c = colour; c < samples; ++c) {
        int e         = c - colour;
        bool declared = e < extraCount && extraKinds;
        uint16_t kind = declared ? extraKinds[e] : EXTRASAMPLE_UNSPECIFIED;
        // An extra sample declared unspecified is a channel of its own (as
        // written here); one not declared at all, in a grey+1 or RGB+1
        // file, is taken for straight alpha.
        bool alpha = c == colour
                     && (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA
                         || (!declared && (samples == 2 || samples == 4)));
        if (alpha) {
            image.alphaChannel    = c;
            image.associatedAlpha = kind == EXTRASAMPLE_ASSOCALPHA;
            image.channels.push_back("A");
        } else {
            image.channels.push_back("channel" + std::to_string(c));
        }
    }
    ReadAttributes(tif.get(), image, notes);

    // With one sample per pixel both layouts are the same, so the contiguous path handles it.
    // Otherwise each plane has its own run of strips or tiles and the loops below go through them
    // plane by plane.
    bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    int planes    = separate ? samples : 1;
    image.pixels.assign(size_t(width) * height * image.pixelSize(), std::byte {0});
    std::vector<std::byte> block;
    if (TIFFIsTiled(tif.get())) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
        // The size of one decoded tile: one plane's worth when planes are separate, all samples
        // otherwise. Place relies on the same distinction.
        tmsize_t size = TIFFTileSize(tif.get());
        if (tw == 0 || th == 0 || size <= 0)
            throw fail("a tile layout it cannot use");
        block.resize(size_t(size));
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < height; y += th)
                for (uint32_t x = 0; x < width; x += tw) {
                    uint32_t tile = TIFFComputeTile(tif.get(), x, y, 0, uint16_t(p));
                    if (TIFFReadEncodedTile(tif.get(), tile, block.data(), size) < 0)
                        throw fail("a damaged tile");
                    // Tiles are stored full size, so those at the right and bottom edges carry
                    // padding. Limiting rows and cols to what remains of the picture keeps the
                    // copy inside the pixel buffer.
                    Place(image, block.data(), x, y, tw, std::min(th, height - y),
                          std::min(tw, width - x), p, separate);
                }
    } else {
        uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // The tag's default is a huge number meaning a single strip, which is brought down to the
        // height. The lower bound of 1 keeps the loop moving if the file says 0.
        rowsPerStrip  = std::clamp<uint32_t>(rowsPerStrip, 1, height);
        tmsize_t size = TIFFStripSize(tif.get());
        if (size <= 0)
            throw fail("a strip layout it cannot use");
        block.resize(size_t(size));
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < height; y += rowsPerStrip) {
                uint32_t strip = TIFFComputeStrip(tif.get(), y, uint16_t(p));
                // The last strip may be shorter: 100 rows in strips of 32 give 32, 32, 32 and 4.
                uint32_t rows  = std::min(rowsPerStrip, height - y);
                if (TIFFReadEncodedStrip(tif.get(), strip, block.data(), size) < 0)
                    throw fail("a damaged strip");
                Place(image, block.data(), 0, y, width, rows, width, p, separate);
            }
    }
    return image;
}

// Names are compared exactly. An empty name or "deflate" gives zip silently; any other unknown
// name gives zip and a note. TiffEncode chooses a predictor for two of the four possible results,
// LZW and zip.
uint16_t
CompressionFor(const ImageData& image, Notes& notes)
{
    std::string name = image.string("compression");
    if (name == "none")
        return COMPRESSION_NONE;
    if (name == "lzw")
        return COMPRESSION_LZW;
    if (name == "packbits")
        return COMPRESSION_PACKBITS;
    if (!name.empty() && name != "zip" && name != "deflate")
        notes.push_back("TIFF compression '" + name + "' is not written here: written with zip");
    return COMPRESSION_ADOBE_DEFLATE;
}

std::vector<std::byte>
TiffEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    uint16_t bits, format;
    switch (image.sample) {
    case SampleType::UInt8: bits = 8, format = SAMPLEFORMAT_UINT; break;
    case SampleType::UInt16: bits = 16, format = SAMPLEFORMAT_UINT; break;
    case SampleType::Float: bits = 32, format = SAMPLEFORMAT_IEEEFP; break;
    default: Unsupported("half floats");
    }
    // A 10-bit picture held in 16-bit samples is refused here, as writing it with 16 in the tag
    // would misstate its range.
    if (image.bitsPerSample != bits || !image.channelTypes.empty())
        Unsupported("a depth other than 8, 16 or 32 bits");
    auto named = [&](int c, const char* n) { return strcasecmp(image.channels[c].c_str(), n) == 0; };
    // RGB needs the first three channels named R, G, B in that order, in either case. Anything
    // else is written as grey with extra samples: X, Y, Z becomes one grey sample and two
    // unspecified ones.
    bool grey  = !(channels >= 3 && named(0, "R") && named(1, "G") && named(2, "B"));
    int colour = grey ? 1 : 3;
    // TIFF readers look for alpha among the extra samples, and only the first of them is marked
    // below, so alpha must be at index 1 for grey or 3 for RGB.
    if (channels < 1 || (image.alphaChannel >= 0 && image.alphaChannel != colour))
        Unsupported("alpha elsewhere than after the colour");
    int width = image.dataWindow.width, height = image.dataWindow.height;
    if (width <= 0 || height <= 0)
        throw ImageError(path.string() + ": cannot write: the picture holds no pixels");

    std::vector<std::byte> bytes;
    Stream stream;
    stream.bytes = &bytes;
    stream.notes = &notes;
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(path.string() + ": cannot encode: "
                          + (stream.error.empty() ? what : stream.error));
    };
    TiffPtr tif = Open(path.c_str(), "w", stream);
    if (!tif)
        throw fail("libtiff could not start a file");
    TIFF* t             = tif.get();
    uint16_t compression = CompressionFor(image, notes);
    // The results of most field calls are not tested one by one; an error libtiff reports lands in
    // stream.error and is caught after closing. The casts matter because the call is variadic and
    // reads each value by the type its tag expects.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    int32_t orientation = ORIENTATION_TOPLEFT;
    if (const Attribute* a = image.find("Orientation"); a && a->type == "int" && a->data.size() == 4)
        std::memcpy(&orientation, a->data.data(), 4);
    // Out-of-range values fall back to top-left, so a bad attribute does not make the whole write
    // fail.
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
        orientation = ORIENTATION_TOPLEFT;
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
    // One kind per sample beyond the colour: RGB with alpha and a mask gives two, the first alpha
    // and the second unspecified. libtiff checks the count against SamplesPerPixel, which must be
    // set earlier.
    if (channels > colour) {
        std::vector<uint16_t> kinds(size_t(channels - colour), EXTRASAMPLE_UNSPECIFIED);
        if (image.alphaChannel >= 0)
            kinds[0] = image.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(kinds.size()), kinds.data());
    }
    // Must come before the predictor, whose tag libtiff recognises only once the codec is chosen.
    if (!TIFFSetField(t, TIFFTAG_COMPRESSION, compression))
        throw fail("libtiff lacks the compression");
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) {
        // The input's predictor (none included) where it fits the samples;
        // from another format, the one that suits them.
        int32_t asked = -1;
        if (const Attribute* a = image.find("tiff:Predictor"); a && a->data.size() == 4)
            std::memcpy(&asked, a->data.data(), 4);
        // For example, a float TIFF with predictor 3 converted to 8 bits still asks for 3; that
        // does not fit integers, so neither branch below applies and horizontal stays.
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
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc->data.size()), icc->data.data());
    // The prefix tests find Exif and GPS attributes; Exif:ImageHistory alone does not count. The
    // flag gathers them all, so the note appears once however many there are.
    bool exif = image.find("ExifBlock") != nullptr;
    for (const Attribute& a : image.attributes)
        exif = exif || ((a.name.rfind("Exif:", 0) == 0 || a.name.rfind("GPS:", 0) == 0)
                        && a.name != "Exif:ImageHistory");
    if (exif)
        notes.push_back(kExifNote);

    // Strips of about 256 KiB: small enough to start writing early, large
    // enough that the per-strip overhead does not show.
    size_t rowBytes = size_t(width) * image.pixelSize();
    // For 1000 pixels of 8-bit RGB a row is 3000 bytes and a strip gets 262144 / 3000 = 87 rows. A
    // row longer than 256 KiB divides to 0 and is raised to 1; a low picture becomes one strip of
    // its full height.
    uint32_t rows   = uint32_t(std::clamp<size_t>((256 << 10) / rowBytes, 1, size_t(height)));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::vector<std::byte> strip;
    // Strips are numbered from 0 in row order, which suffices because the samples are contiguous.
    // The last takes only the rows left: 200 rows at 87 give 87, 87 and 26. The pixel buffer must
    // hold height times rowBytes bytes.
    for (uint32_t y0 = 0, s = 0; y0 < uint32_t(height); y0 += rows, ++s) {
        uint32_t n = std::min(rows, uint32_t(height) - y0);
        // libtiff may change the buffer it is handed (predictors): a copy.
        strip.assign(image.pixels.begin() + ptrdiff_t(y0 * rowBytes),
                     image.pixels.begin() + ptrdiff_t((y0 + n) * rowBytes));
        if (TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0)
            throw fail("a strip could not be written");
    }
    if (!TIFFWriteDirectory(t))
        throw fail("the directory could not be written");
    // The file is closed by hand, before the buffer is returned, so that anything libtiff still
    // writes is in it. release() keeps the TiffPtr from closing it a second time.
    TIFFClose(tif.release());
    // Catches errors from the close itself and from the untested field calls. The empty text is
    // not seen, since fail prefers the stored message.
    if (!stream.error.empty())
        throw fail("");
    return bytes;
}

// The initialisers are matched by position, so their order must follow the members of CodecPlugin.
const CodecPlugin kPlugin = {kCodecPluginVersion, TiffTraits, TiffDecode, TiffEncode, nullptr};

}  // namespace

}  // namespace tintpick

// C linkage keeps the symbol name plain, so it can be looked up in the loaded library. The result
// points to a static object: the caller must not free it, and it is valid only while the library
// stays loaded.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
