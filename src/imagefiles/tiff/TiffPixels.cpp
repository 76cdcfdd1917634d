// TiffPixels.cpp: decoding a directory's strips or tiles, a band at a time,
// and packing rows for writing.

#include "TiffPixels.h"

#include "imagefiles/core/SourceFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace tintpick {

namespace {

// Decodes a TIFF directory into interleaved picture pixels, weighs its header against the data
// present, and packs picture rows into file samples. DescribeLayout fills a TiffLayout from the
// tags; ReadPixels uses it to decode a band of strips or tiles at a time, passing each row to
// RowConverter. DescribeLayout must run first on the same handle, because for YCbCr it also
// switches the handle to RGB output, which changes the sizes ReadPixels asks for. CheckImageData
// compares byte counts without decoding, while CheckDecodes decodes each piece and keeps none.
// Damage shows in libtiff's return values and in the TiffStream its handlers fill.
const struct {
    uint16_t scheme;
    const char* name;
} kCompressions[] = {
    {COMPRESSION_NONE, "none"},           {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_ADOBE_DEFLATE, "zip"},   {COMPRESSION_DEFLATE, "zip"},
    {COMPRESSION_PACKBITS, "packbits"},   {COMPRESSION_JPEG, "jpeg"},
    {COMPRESSION_OJPEG, "ojpeg"},         {COMPRESSION_CCITTRLE, "ccittrle"},
    {COMPRESSION_CCITTFAX3, "ccittfax3"}, {COMPRESSION_CCITTFAX4, "ccittfax4"},
    {COMPRESSION_LZMA, "lzma"},           {COMPRESSION_ZSTD, "zstd"},
    {COMPRESSION_WEBP, "webp"},           {COMPRESSION_JBIG, "jbig"},
    {COMPRESSION_LERC, "lerc"},           {COMPRESSION_PIXARLOG, "pixarlog"},
    {COMPRESSION_SGILOG, "sgilog"},       {COMPRESSION_SGILOG24, "sgilog24"},
};

// The most bytes one byte of a scheme's data can decode to, or 0 where no
// useful bound is known (JPEG, CCITT, LZMA, ZSTD, ...). Deflate's longest
// match, 258 bytes, takes at least two bits; a PackBits run of 128 bytes
// takes two bytes; an LZW code of at least 9 bits gives at most one byte
// more than the code before it, and the table holds under 4096 strings.
double
MaxExpansion(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    // Two bits a match makes four matches a byte, and 4 * 258 = 1032.
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 2048;
    // CheckImageData takes 0 as "cannot judge" and lets the file through to the decoder.
    default: return 0;
    }
}

// A sample's `bits` bits from `bit` on, the most significant first. The
// buffer holds two bytes past any row (Band::kSlack).
inline uint32_t
Bits(const std::byte* p, uint64_t bit, int bits)
{
    // Three bytes are enough for any width used here: a sample starts at most 7 bits into the
    // first byte and has at most 15 bits, 22 of the window's 24. For a 12-bit sample at bit 12, b
    // is p + 1, the shift is 24 - 4 - 12 = 8, and the mask keeps the middle 12 bits.
    const std::byte* b = p + (bit >> 3);
    uint32_t window    = uint32_t(uint8_t(b[0])) << 16 | uint32_t(uint8_t(b[1])) << 8 | uint8_t(b[2]);
    return window >> (24 - int(bit & 7) - bits) & ((1u << bits) - 1);
}

// One band's decoded strips or tiles: a slot a piece, untouched until
// libtiff fills it.
struct Band {
    static constexpr size_t kSlack = 4;
    std::unique_ptr<std::byte[]> bytes;
    size_t pieceSize = 0;
};

// Turns runs of a row's file samples into picture pixels.
class RowConverter {
public:
    RowConverter(const TiffLayout& layout, const ImageData& image)
        : L(layout), m_sample(image.sample), m_sampleSize(SampleSize(image.sample)),
          m_pixelSize(image.pixelSize()), m_outColour(layout.pictureColour())
    {
        bool plain = L.model == TiffModel::Grey || L.model == TiffModel::Rgb;
        // Grey and RGB samples already as wide as the picture's need no arithmetic. 64-bit floats
        // and odd depths such as 12 bits fail this test and go through pixel().
        m_stored   = plain && L.bits == int(m_sampleSize) * 8;  // the picture's bytes as they are
        if (L.format != SAMPLEFORMAT_IEEEFP && L.bits <= 8) {
            uint32_t top = (1u << L.bits) - 1;
            // Each entry is v * 255 / top rounded to nearest, done in integers by doubling and
            // adding top before the division. For 2-bit samples top is 3, and v = 1 gives (510 +
            // 3) / 6 = 85.
            for (uint32_t v = 0; v <= top; ++v)
                m_small.push_back(uint8_t((v * 255 * 2 + top) / (2 * top)));
        }
        m_values.resize(L.samples);
        // Bilevel grey, the fax pages: eight pixels a byte, by table.
        m_bilevel = L.bits == 1 && L.samples == 1 && !L.separate && m_sample == SampleType::UInt8
                    && (L.model == TiffModel::Grey || L.model == TiffModel::MinIsWhite);
        if (m_bilevel) {
            // The value a set bit stands for; a clear bit gets the opposite. In a grey file the
            // byte 0xA0 becomes 255, 0, 255 and then five zeros, and in a min-is-white file the
            // reverse.
            uint8_t one = L.model == TiffModel::Grey ? 255 : 0;
            for (int b = 0; b < 256; ++b)
                for (int k = 0; k < 8; ++k)
                    m_eight[b][k] = b >> (7 - k) & 1 ? one : uint8_t(255 - one);
        }
    }

    // `count` pixels from `src` (a pointer a plane, at the run's first pixel).
    void operator()(const std::byte* const* src, uint32_t count, std::byte* dst)
    {
        // Copying whole pixels relies on the picture having one channel for each file sample, in
        // the same order.
        if (m_stored && !L.separate) {
            std::memcpy(dst, src[0], size_t(count) * m_pixelSize);
            return;
        }
        if (m_stored) {
            // Planar samples are interleaved one plane at a time: d starts at the plane's channel
            // and moves a whole pixel at each step, while s walks the plane's tightly packed
            // samples.
            for (int p = 0; p < L.samples; ++p) {
                const std::byte* s = src[p];
                std::byte* d       = dst + size_t(p) * m_sampleSize;
                for (uint32_t i = 0; i < count; ++i, s += m_sampleSize, d += m_pixelSize)
                    std::memcpy(d, s, m_sampleSize);
            }
            return;
        }
        if (m_bilevel) {
            const std::byte* p = src[0];
            uint32_t whole     = count / 8;
            for (uint32_t b = 0; b < whole; ++b, dst += 8)
                std::memcpy(dst, m_eight[uint8_t(p[b])], 8);
            // The last count % 8 pixels use only the leading bits of one more byte. Copying all
            // eight entries here would write past the run, and at the end of the last row past the
            // picture.
            for (uint32_t i = whole * 8; i < count; ++i)
                *dst++ = std::byte(m_eight[uint8_t(p[i / 8])][i % 8]);
            return;
        }
        for (uint32_t i = 0; i < count; ++i, dst += m_pixelSize)
            pixel(src, i, dst);
    }

private:
    // The integer or the float bits of sample `s` of pixel `i`.
    uint64_t raw(const std::byte* const* src, uint32_t i, int s) const
    {
        int plane    = L.separate ? s : 0;
        // In a separate plane the samples of one channel lie side by side, so the pixel number is
        // the position. Otherwise pixels are interleaved: sample 2 of pixel 5 in a 4-sample file
        // is at 5 * 4 + 2 = 22.
        uint64_t pos = L.separate ? i : uint64_t(i) * L.samples + uint64_t(s);
        const std::byte* p = src[plane];
        switch (L.bits) {
        case 8: return uint8_t(p[pos]);
        case 16: {
            uint16_t v;
            // memcpy avoids an unaligned load. libtiff has already put 16, 32 and 64-bit samples
            // into the machine's byte order, so no swap is needed here.
            std::memcpy(&v, p + pos * 2, 2);
            return v;
        }
        case 32: {
            uint32_t v;
            std::memcpy(&v, p + pos * 4, 4);
            return v;
        }
        case 64: {
            uint64_t v;
            std::memcpy(&v, p + pos * 8, 8);
            return v;
        }
        // Depths that are not whole bytes are packed without gaps, so the position is counted in
        // bits from the start of the row.
        default: return Bits(p, pos * uint64_t(L.bits), L.bits);
        }
    }

    // An integer sample in the picture's type.
    void putInt(uint32_t v, std::byte* at) const
    {
        if (m_sample == SampleType::UInt8) {
            at[0] = std::byte(L.bits == 8 ? uint8_t(v) : m_small[v]);
            return;
        }
        // Depths of 9 to 15 bits are widened by repeating their top bits below, so that zero stays
        // 0 and the largest value becomes 0xFFFF. The 12-bit value 0xABC becomes 0xABC0 | 0xA =
        // 0xABCA. The second shift needs a depth of at least 8, which holds because DescribeLayout
        // gives smaller ones the UInt8 type.
        uint16_t w = L.bits == 16 ? uint16_t(v)
                                  : uint16_t(v << (16 - L.bits) | v >> (2 * L.bits - 16));
        std::memcpy(at, &w, 2);
    }

    // A float sample in the picture's type (half and float as stored).
    void putFloat(uint64_t bits, std::byte* at) const
    {
        if (L.bits == 16) {
            uint16_t h = uint16_t(bits);
            std::memcpy(at, &h, 2);
        } else if (L.bits == 32) {
            uint32_t f = uint32_t(bits);
            std::memcpy(at, &f, 4);
        } else {
            // Doubles are narrowed to float, so they lose precision beyond what a float can hold.
            double d;
            std::memcpy(&d, &bits, 8);
            float f = float(d);
            std::memcpy(at, &f, 4);
        }
    }

    void pixel(const std::byte* const* src, uint32_t i, std::byte* dst)
    {
        // All samples are fetched before any is written, since a CMYK pixel needs its fourth
        // sample for each of the three output channels.
        for (int s = 0; s < L.samples; ++s)
            m_values[s] = raw(src, i, s);
        bool isFloat  = L.format == SAMPLEFORMAT_IEEEFP;
        // Shifting a 32-bit one by 32 or more is undefined, hence the separate case. Only the
        // integer models use top, and DescribeLayout limits those to 16 bits.
        uint32_t top  = L.bits >= 32 ? 0xFFFFFFFFu : (1u << L.bits) - 1;
        auto put      = [&](int channel, uint64_t v) {
            std::byte* at = dst + size_t(channel) * m_sampleSize;
            isFloat ? putFloat(v, at) : putInt(uint32_t(v), at);
        };
        switch (L.model) {
        case TiffModel::Grey: put(0, m_values[0]); break;
        case TiffModel::MinIsWhite: put(0, top - m_values[0]); break;
        case TiffModel::Rgb:
            for (int c = 0; c < 3; ++c)
                put(c, m_values[c]);
            break;
        case TiffModel::Palette: {
            // The table holds three entries for each of the 2^bits index values, so an index read
            // from the file cannot fall outside it.
            size_t index = size_t(m_values[0]) * 3;
            for (int c = 0; c < 3; ++c) {
                uint16_t v = L.palette[index + c];
                // Entries were already reduced to the picture's type by DescribeLayout, so they
                // bypass putInt, which would scale them by the depth of the index.
                if (m_sample == SampleType::UInt8)
                    dst[c] = std::byte(uint8_t(v));
                else
                    std::memcpy(dst + size_t(c) * 2, &v, 2);
            }
            break;
        }
        case TiffModel::Cmyk: {
            uint64_t k = top - m_values[3];
            for (int c = 0; c < 3; ++c) {
                // Each channel is (top - ink) * (top - black) / top, rounded to nearest. At 8
                // bits, ink 55 and black 155 give 200 * 100 = 20000, and (40000 + 255) / 510 = 78.
                // The product is 64-bit because two 16-bit factors, doubled, do not fit in 32.
                uint64_t v = ((top - m_values[c]) * k * 2 + top) / (2 * uint64_t(top));
                put(c, v);
            }
            break;
        }
        }
        // Samples beyond the colour ones keep their order and follow the picture's colour
        // channels. They pass through put() unchanged in meaning, so min-is-white inversion does
        // not touch them. If the picture has three colour channels, sample 4 of a CMYK file goes
        // to channel 3.
        for (int s = L.colour; s < L.samples; ++s)
            put(m_outColour + s - L.colour, m_values[s]);
    }

    // Held by reference, so the layout must outlive the converter.
    const TiffLayout& L;
    SampleType m_sample;
    size_t m_sampleSize, m_pixelSize;
    int m_outColour;
    bool m_stored = false, m_bilevel = false;
    uint8_t m_eight[256][8] = {};
    std::vector<uint8_t> m_small;  // 1 to 7-bit values as bytes
    std::vector<uint64_t> m_values;
};

// Whether two decodes of 1-bit rows agree on every pixel (the padding
// bits at the end of a row are not a decoder's to write).
bool
SameRows(const std::byte* a, const std::byte* b, size_t rows, size_t rowSize, uint32_t width)
{
    size_t whole   = width / 8;
    // Keeps the leading width % 8 bits of the final byte: for a width of 10, 0xFF00 >> 2 is
    // 0x3FC0, whose low byte 0xC0 covers the two pixels left over. With a width divisible by 8
    // there is no such byte, and the mask goes unused.
    uint8_t last   = uint8_t(0xFF00 >> (width % 8));
    for (size_t r = 0; r < rows; ++r, a += rowSize, b += rowSize) {
        if (std::memcmp(a, b, whole) != 0)
            return false;
        if (width % 8 && ((uint8_t(a[whole]) ^ uint8_t(b[whole])) & last))
            return false;
    }
    return true;
}

uint64_t
Multiply(uint64_t a, uint64_t b)
{
    // An overflowing product becomes the largest value instead of wrapping to a small one, so the
    // size checks that use it see a huge number and refuse.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace



std::string
TiffCompressionName(uint16_t scheme)
{
    for (const auto& c : kCompressions)
        if (c.scheme == scheme)
            return c.name;
    // Schemes outside the table are still named, by number, so that messages can always say
    // something.
    return "compression " + std::to_string(scheme);
}



// Returns an empty string when the picture can be read, or else a phrase saying what is
// unsupported. The layout is filled in as the checks go, so it is only complete after an empty
// result.
std::string
DescribeLayout(TIFF* t, TiffLayout& L)
{
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &L.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &L.height);
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &L.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &L.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &L.format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &L.compression);
    // With one sample the two arrangements are the same, so it is treated as interleaved.
    L.separate = planar == PLANARCONFIG_SEPARATE && L.samples > 1;
    L.tiled    = TIFFIsTiled(t);
    if (L.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &L.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &L.tileHeight);
    } else {
        L.rowsPerStrip = L.height;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &L.rowsPerStrip);
        // An absent tag defaults to the largest 32-bit number, meaning one strip for the whole
        // picture, and clamping brings that down to the height. The lower bound of 1 keeps a
        // stored zero from becoming a band of no rows.
        L.rowsPerStrip = std::clamp<uint32_t>(L.rowsPerStrip, 1, std::max<uint32_t>(L.height, 1));
    }
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &L.photometric))
        return "no photometric interpretation";
    if (L.format == SAMPLEFORMAT_VOID)
        L.format = SAMPLEFORMAT_UINT;
    bool isUint  = L.format == SAMPLEFORMAT_UINT && L.bits >= 1 && L.bits <= 16;
    bool isFloat = L.format == SAMPLEFORMAT_IEEEFP && (L.bits == 16 || L.bits == 32 || L.bits == 64);
    if (!isUint && !isFloat)
        return "samples other than 1 to 16-bit unsigned integers or 16, 32 and 64-bit floats";

    switch (L.photometric) {
    case PHOTOMETRIC_MINISBLACK: L.model = TiffModel::Grey, L.colour = 1; break;
    case PHOTOMETRIC_MINISWHITE:
        if (!isUint)
            return "min-is-white floats";
        L.model = TiffModel::MinIsWhite, L.colour = 1;
        break;
    case PHOTOMETRIC_RGB: L.model = TiffModel::Rgb, L.colour = 3; break;
    case PHOTOMETRIC_PALETTE: {
        if (!isUint || L.samples != 1)
            return "a palette of other than single 1 to 16-bit indices";
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
            return "a palette picture without its palette";
        size_t n = size_t(1) << L.bits;
        // Entries are 16-bit; some writers store 8-bit values in them, which
        // readers take as such when no entry is above 255.
        bool eight = true, scaled = true;
        for (size_t i = 0; i < n; ++i)
            for (uint16_t v : {r[i], g[i], b[i]}) {
                eight  = eight && v < 256;
                scaled = scaled && v % 257 == 0;
            }
        L.type        = eight || scaled ? SampleType::UInt8 : SampleType::UInt16;
        L.pictureBits = eight || scaled ? 8 : 16;
        // The colour map pointers refer to libtiff's own memory, so the entries are copied,
        // interleaved as red, green, blue for the lookup in pixel().
        L.palette.resize(n * 3);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t v[3] = {r[i], g[i], b[i]};
            for (int c = 0; c < 3; ++c)
                L.palette[i * 3 + c] = eight ? v[c] : scaled ? uint16_t(v[c] / 257) : v[c];
        }
        L.model = TiffModel::Palette, L.colour = 1;
        // Returns here because the sample type comes from the palette's entries; the code after
        // the switch would derive it from the depth of the index.
        return "";
    }
    case PHOTOMETRIC_SEPARATED: {
        uint16_t inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
        if (inks != INKSET_CMYK || L.samples < 4 || !isUint || (L.bits != 8 && L.bits != 16))
            return "separated inks other than 8 or 16-bit CMYK";
        L.model = TiffModel::Cmyk, L.colour = 4;
        break;
    }
    case PHOTOMETRIC_YCBCR:
        if (L.compression != COMPRESSION_JPEG || L.bits != 8 || !isUint)
            return "YCbCr other than JPEG-compressed";
        // libjpeg converts to RGB; libtiff then sizes strips and tiles for it.
        if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return "YCbCr that libtiff cannot turn into RGB";
        L.model = TiffModel::Rgb, L.colour = 3;
        break;
    default: return "a photometric interpretation other than grey, RGB, palette or CMYK";
    }
    // RowConverter reads the colour samples by fixed position, so too few of them would make it
    // index past its values.
    if (L.samples < L.colour)
        return "fewer samples than the colour needs";
    if (isFloat) {
        // 64-bit floats also become Float, while pictureBits keeps the depth the file had.
        L.type        = L.bits == 16 ? SampleType::Half : SampleType::Float;
        L.pictureBits = L.bits;
    } else {
        L.type        = L.bits <= 8 ? SampleType::UInt8 : SampleType::UInt16;
        L.pictureBits = L.bits;
    }
    return "";
}



// Throws when even the scheme's best ratio could not produce the declared samples, before memory
// is set aside for them. Returning proves nothing about the data: schemes with no known bound and
// unreadable strip tables also pass.
void
CheckImageData(TIFF* t, uint64_t fileSize, const std::string& name)
{
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, samples = 1;
    uint32_t width = 0, height = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    double ratio = MaxExpansion(compression);
    if (ratio == 0 || width == 0 || height == 0)
        return;
    bool tiled      = TIFFIsTiled(t);
    uint32_t pieces = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // libtiff's strip and tile counts already include every plane. Only the strip sum below,
    // worked out from the height, has to be multiplied by the planes.
    uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    // The decoded bytes the header declares: every tile whole; strips of
    // the rows they hold.
    uint64_t declared = 0;
    if (tiled) {
        declared = Multiply(TIFFTileSize64(t), pieces);
    } else {
        uint32_t rows = height;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        rows           = std::clamp<uint32_t>(rows, 1, height);
        // The last strip holds just the rows left over: 100 rows in strips of 30 make three whole
        // strips and one of 10.
        uint64_t whole = height / rows, last = height % rows;
        declared       = Multiply(planes, Multiply(whole, TIFFVStripSize64(t, rows))
                                              + (last ? TIFFVStripSize64(t, uint32_t(last)) : 0));
    }
    uint64_t present = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
        int err         = 0;
        uint64_t offset = TIFFGetStrileOffsetWithErr(t, i, &err);
        uint64_t count  = err ? 0 : TIFFGetStrileByteCountWithErr(t, i, &err);
        if (err)
            return;  // libtiff says what is wrong when the strip is read
        // Only bytes inside the file count. In a 1000-byte file, a strip at 900 that claims 300
        // bytes adds 100, and one that starts at or past the end adds nothing.
        if (offset < fileSize)
            present += std::min(count, fileSize - offset);
    }
    // Compared as doubles so that the multiplication cannot overflow. 1000 bytes of deflate data
    // pass for up to 1,032,000 decoded bytes.
    if (double(declared) <= double(present) * ratio)
        return;
    std::string size = std::to_string(width) + " x " + std::to_string(height);
    std::string scheme = TiffCompressionName(compression);
    if (ratio == 1)
        throw ImageError(name + ": cannot read: its " + size + " pixels need "
                         + FormatBytes(declared) + " of uncompressed samples, but the file holds "
                         + FormatBytes(present)
                         + " of image data: it is cut short or its header is wrong");
    throw ImageError(name + ": cannot read: its " + size + " pixels need " + FormatBytes(declared)
                     + " of samples, more than its " + FormatBytes(present) + " of " + scheme
                     + " data can hold even at " + scheme + "'s highest ratio ("
                     + std::to_string(int(ratio)) + ":1): it is cut short or its header is wrong");
}



// Fills image.pixels from the top, and throws through `fail` at the first damaged piece, which can
// leave the bands before it in the picture. The image's sample type and channels must be set
// beforehand, and `stream` must be the one the handle was opened with.
void
ReadPixels(TIFF* t, const TiffLayout& L, ImageData& image, const TiffStream& stream,
           const TiffFail& fail)
{
    const int planes        = L.separate ? L.samples : 1;
    const uint32_t bandRows = L.tiled ? L.tileHeight : L.rowsPerStrip;
    const uint32_t step     = L.tiled ? L.tileWidth : L.width;
    if (bandRows == 0 || step == 0)
        throw fail("a strip or tile layout it cannot use");
    // Rounded up, so a partly used last column counts: a width of 1000 in tiles of 256 takes 4.
    // Strips are as wide as the picture, which makes this 1.
    const uint32_t across    = (L.width + step - 1) / step;
    const uint64_t pieceSize = L.tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
    const uint64_t rowSize   = L.tiled ? TIFFTileRowSize64(t) : TIFFScanlineSize64(t);
    // Rows are later found at r * rowSize inside a piece, so a piece must hold all of a band's
    // rows or those reads would leave its slot.
    if (pieceSize == 0 || rowSize == 0 || Multiply(rowSize, bandRows) > pieceSize)
        throw fail("a strip or tile layout it cannot use");
    const uint64_t slots = uint64_t(planes) * across;
    if (Multiply(slots, pieceSize) > std::numeric_limits<size_t>::max() / 2)
        throw fail("a strip or tile layout it cannot use");

    Band band;
    band.pieceSize = size_t(pieceSize);
    band.bytes     = std::make_unique_for_overwrite<std::byte[]>(size_t(slots * pieceSize)
                                                                 + Band::kSlack);
    // Bits() may read up to two bytes beyond the last row, so the slack is zeroed to keep those
    // reads defined.
    std::memset(band.bytes.get() + slots * pieceSize, 0, Band::kSlack);
    const size_t pictureRow = size_t(L.width) * image.pixelSize();
    image.pixels.clear();
    // Reserving the full size once means the resize for each band does not move the rows already
    // converted.
    image.pixels.reserve(size_t(L.height) * pictureRow);

    // The fax decoders stop where their data stops and report success,
    // leaving the rows they did not reach as they were: each piece is
    // decoded twice, over zeros and over ones, and rows that differ were
    // never written.
    const bool fax = L.compression == COMPRESSION_CCITTRLE || L.compression == COMPRESSION_CCITTRLEW
                     || L.compression == COMPRESSION_CCITTFAX3
                     || L.compression == COMPRESSION_CCITTFAX4;
    std::unique_ptr<std::byte[]> check;
    if (fax)
        check = std::make_unique_for_overwrite<std::byte[]>(size_t(pieceSize));
    auto decode = [&](int p, uint32_t a, uint32_t y, uint32_t rows, std::byte* into) {
        if (L.tiled) {
            uint32_t tile = TIFFComputeTile(t, a * step, y, 0, uint16_t(p));
            if (TIFFReadEncodedTile(t, tile, into, tmsize_t(pieceSize)) < 0)
                throw fail("a damaged tile");
        } else {
            uint32_t strip = TIFFComputeStrip(t, y, uint16_t(p));
            tmsize_t got   = TIFFReadEncodedStrip(t, strip, into, tmsize_t(pieceSize));
            // The last strip may be shorter than a full one, so only the rows this band needs are
            // demanded. Fewer would leave part of the slot unwritten, or holding the previous
            // band's rows.
            if (got < 0 || uint64_t(got) < uint64_t(rows) * rowSize)
                throw fail("a damaged strip");
        }
    };

    RowConverter convert(L, image);
    std::vector<const std::byte*> src(static_cast<size_t>(planes));
    auto slot = [&](int plane, uint32_t a) {
        // Slots are ordered by plane and then by column, each of them one piece long.
        return band.bytes.get() + (size_t(plane) * across + a) * band.pieceSize;
    };
    // Errors already counted on this handle, for example while its tags were read, are not blamed
    // on the pixels. cutShort has no such starting mark, so it has to be empty on entry.
    const int errorsBefore = stream.errors;
    for (uint32_t y = 0; y < L.height; y += bandRows) {
        uint32_t rows = std::min(bandRows, L.height - y);
        for (int p = 0; p < planes; ++p)
            for (uint32_t a = 0; a < across; ++a) {
                // A tile is always stored whole, even where it hangs over the picture's edge, but
                // a last strip has only its remaining rows. Comparing beyond those would find the
                // two fills different and reject a good file.
                size_t used = size_t(L.tiled ? pieceSize : rows * rowSize);
                if (fax) {
                    std::memset(slot(p, a), 0x00, used);
                    std::memset(check.get(), 0xFF, used);
                    decode(p, a, y, rows, check.get());
                }
                decode(p, a, y, rows, slot(p, a));
                if (fax && !SameRows(slot(p, a), check.get(), used / rowSize, rowSize,
                                     L.tiled ? L.tileWidth : L.width))
                    throw fail("its image data ends early (the fax data stops before the last row)");
                // Some decoders report damage and still return the piece.
                if (!stream.cutShort.empty())
                    throw fail("its image data ends early (" + stream.cutShort + ")");
                if (stream.errors != errorsBefore)
                    throw fail("a damaged strip or tile");
            }
        // The band has arrived: only now does the picture grow by it.
        size_t at = image.pixels.size();
        image.pixels.resize(at + size_t(rows) * pictureRow);
        for (uint32_t r = 0; r < rows; ++r) {
            std::byte* row = image.pixels.data() + at + size_t(r) * pictureRow;
            for (uint32_t a = 0; a < across; ++a) {
                for (int p = 0; p < planes; ++p)
                    src[size_t(p)] = slot(p, a) + size_t(r) * rowSize;
                uint32_t x0 = a * step;
                // The part of the last tile column beyond the picture is dropped: with a width of
                // 1000 and tiles of 256, column 3 starts at 768 and gives 232 pixels.
                convert(src.data(), std::min(step, L.width - x0), row + size_t(x0) * image.pixelSize());
            }
        }
    }
}



// Decodes each strip or tile of the directory into one reused buffer. Only the return values and
// the handlers' messages are judged, and each piece overwrites the one before. As in ReadPixels,
// cutShort must be empty on entry.
void
CheckDecodes(TIFF* t, const TiffStream& stream, const TiffFail& fail)
{
    bool tiled       = TIFFIsTiled(t);
    uint64_t size    = tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
    uint32_t pieces  = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    if (size == 0 || size > std::numeric_limits<size_t>::max() / 2)
        throw fail("a strip or tile layout it cannot use");
    auto piece       = std::make_unique_for_overwrite<std::byte[]>(size_t(size));
    int errorsBefore = stream.errors;
    for (uint32_t i = 0; i < pieces; ++i) {
        tmsize_t got = tiled ? TIFFReadEncodedTile(t, i, piece.get(), tmsize_t(size))
                             : TIFFReadEncodedStrip(t, i, piece.get(), tmsize_t(size));
        if (got < 0 || stream.errors != errorsBefore)
            throw fail(tiled ? "a damaged tile" : "a damaged strip");
        if (!stream.cutShort.empty())
            throw fail("its image data ends early (" + stream.cutShort + ")");
    }
}



size_t
PackedRowSize(uint32_t width, int channels, int bits)
{
    // Rows are padded to a whole byte: 10 one-bit pixels take (10 + 7) / 8 = 2 bytes. The 64-bit
    // product keeps wide rows from overflowing.
    return (uint64_t(width) * uint64_t(channels) * uint64_t(bits) + 7) / 8;
}

// Packs one row of interleaved samples; `dst` needs PackedRowSize bytes. Depths of 8 and 16 must
// match the stored sample size, while smaller or in-between depths are squeezed together bit by
// bit.
void
PackRow(const ImageData& image, int bits, bool invert, const std::byte* src, std::byte* dst)
{
    const size_t sampleSize = SampleSize(image.sample);
    const size_t count      = size_t(image.dataWindow.width) * image.channels.size();
    if (bits == int(sampleSize) * 8 && !invert) {
        std::memcpy(dst, src, count * sampleSize);
        return;
    }
    const uint32_t top    = (1u << bits) - 1;
    // Samples are counted across all channels, so i % channels tells which channel a sample
    // belongs to.
    const size_t channels = image.channels.size();
    // Min-is-white inverts the grey channel, not alpha or the others.
    auto inverted = [&](size_t i) { return invert && i % channels == 0; };
    if (bits == 8 || bits == 16) {
        for (size_t i = 0; i < count; ++i) {
            if (bits == 8) {
                uint8_t v = uint8_t(src[i]);
                dst[i]    = std::byte(inverted(i) ? uint8_t(top - v) : v);
            } else {
                uint16_t v;
                std::memcpy(&v, src + i * 2, 2);
                if (inverted(i))
                    v = uint16_t(top - v);
                std::memcpy(dst + i * 2, &v, 2);
            }
        }
        return;
    }
    // The loop below only sets bits, so the row has to start at zero. This also leaves the padding
    // bits at its end zero.
    std::memset(dst, 0, PackedRowSize(uint32_t(image.dataWindow.width), int(image.channels.size()), bits));
    uint64_t bit = 0;
    for (size_t i = 0; i < count; ++i, bit += uint64_t(bits)) {
        uint32_t q;
        if (sampleSize == 1) {
            uint32_t v = uint8_t(src[i]);
            // For 4 bits top is 15, and v = 128 gives (3840 + 255) / 510 = 8, the nearest to 7.53.
            q          = (v * top * 2 + 255) / 510;  // round(v * top / 255)
        } else {
            uint16_t v;
            std::memcpy(&v, src + i * 2, 2);
            // Undoes the widening in RowConverter::putInt: 0xABCA >> 4 gives back 0xABC, so a
            // 12-bit picture is written with the values it was read with.
            q = uint32_t(v) >> (16 - bits);  // the stored value's own bits
        }
        if (inverted(i))
            q = top - q;
        // The highest bit goes first, the order Bits() reads. For a second 4-bit sample, bit is 4,
        // so its top bit lands on mask 0x08 of the first byte.
        for (int k = bits - 1; k >= 0; --k) {
            uint64_t at = bit + uint64_t(bits - 1 - k);
            if (q >> k & 1)
                dst[at >> 3] |= std::byte(uint8_t(0x80 >> (at & 7)));
        }
    }
}

}  // namespace tintpick
