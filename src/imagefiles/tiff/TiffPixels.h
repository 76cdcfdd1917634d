// TiffPixels.h: a TIFF directory's samples to and from an ImageData's pixels.
//
// Reading takes grey (min-is-black or min-is-white), RGB, palette and CMYK
// pictures of 1 to 16-bit unsigned integers or 16, 32 and 64-bit floats,
// and JPEG-compressed YCbCr (which libjpeg turns into RGB), with any extra
// samples, in strips or tiles, with one plane or a plane per sample. The
// picture holds what the file holds as the other codecs hold it: 8-bit
// samples for depths up to 8 (a 1, 2 or 4-bit value v of m levels becomes
// round(v * 255 / m)), 16-bit for 9 to 16 bits (the value's bits repeated
// into the low ones, so that a shift gives it back), half and float as
// they are, 64-bit floats narrowed to float; min-is-white is turned into
// min-is-black, a palette into RGB at the depth of its entries, CMYK into
// RGB (R = (1 - C)(1 - K), ...). Other layouts (Lab, LogLuv, signed
// integers, subsampled YCbCr without JPEG, old-style JPEG, ...) are left to
// the general codec.
//
// A file costs what it holds: before anything is allocated, CheckImageData
// refuses a file whose strips or tiles cannot hold the pixels its header
// declares (data past the end of the file, or fewer bytes than the
// compression could expand to what is declared). ReadPixels then decodes
// one band of strips or tiles at a time into buffers that are touched only
// as libtiff fills them, and the picture grows by a band only once that
// band has been decoded, so a file whose data stops early fails having
// touched no more than the data it held.
//
// Writing packs picture rows back into 1 to 16-bit samples (PackRow).

#pragma once

#include "TiffFile.h"
#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"

#include <tiffio.h>

#include <functional>
#include <string>
#include <vector>

namespace tintpick {

// "zip", "lzw", "ccittfax4", ..., or "compression N" for a scheme without
// a name here.
std::string TiffCompressionName(uint16_t scheme);

enum class TiffModel { Grey, MinIsWhite, Rgb, Palette, Cmyk };

struct TiffLayout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0;
    uint16_t compression = COMPRESSION_NONE;
    bool separate = false, tiled = false;
    uint32_t tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    TiffModel model = TiffModel::Grey;
    int colour = 1;  // the file's colour samples: 1 (grey, a palette index), 3 (RGB), 4 (CMYK)
    SampleType type = SampleType::UInt8;  // the picture's
    int pictureBits = 8;                  // ImageData::bitsPerSample
    std::vector<uint16_t> palette;        // R, G, B of each index, in `type`'s range

    int pictureColour() const { return model == TiffModel::Grey || model == TiffModel::MinIsWhite ? 1 : 3; }
};

// The current directory's layout; "" when ReadPixels reads it, else the
// reason it does not. Sets JPEG-compressed YCbCr to be decoded as RGB.
std::string DescribeLayout(TIFF* t, TiffLayout& layout);

// Throws ImageError naming `name`, the size the header declares and what
// the file holds, when the file's strips or tiles cannot hold that much.
void CheckImageData(TIFF* t, uint64_t fileSize, const std::string& name);

// Decodes every strip or tile of the current directory into one scratch
// piece and throws what `fail` makes when one is damaged or cut short: for
// the layouts left to the general codec, which reads what it is given.
// Memory is one piece, touched as it is decoded.
void CheckDecodes(TIFF* t, const TiffStream& stream, const TiffFail& fail);

// Decodes the current directory into image.pixels; `image` has its
// channels and sample type set already. Throws what `fail` makes.
// A strip or tile that `stream` reports cut short fails it too.
void ReadPixels(TIFF* t, const TiffLayout& layout, ImageData& image, const TiffStream& stream,
                const TiffFail& fail);

// Bytes of a row of `width` pixels of `channels` samples of `bits` each.
size_t PackedRowSize(uint32_t width, int channels, int bits);

// A picture row (image.sample, its channels) packed as the file holds it:
// `bits` per sample from the most significant bit, rows padded to a byte;
// integers only when `bits` is not the sample's size. `invert` stores
// min-is-white (integers only).
void PackRow(const ImageData& image, int bits, bool invert, const std::byte* src, std::byte* dst);

}  // namespace tintpick
