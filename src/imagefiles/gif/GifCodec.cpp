// GifCodec.cpp: GIF files written through giflib; the library
// tintpick_gif.so (CodecPlugin.h).
//
// OpenImageIO's GIF writer dropped the alpha channel (a GIF copy of a file
// with 2,500 transparent pixels had none) and made its palette by merging
// colours even when there were fewer than 256. Here a picture of at most
// 256 colours (255 beside transparency) is written with exactly those, any
// other through giflib's median-cut quantizer, and pixels of alpha below
// half are written with a palette entry of their own that the graphics
// control extension names transparent: all or nothing, as GIF holds it,
// with a note counting the pixels of partial alpha. The comment (Comment,
// as JPEG's COM and PNG's texts carry it) goes into a comment extension.
// Reading is left to the general codec (decode declines every file).

#include "imagefiles/core/CodecPlugin.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace tintpick {

namespace {

FormatTraits
GifTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name      = "gif";
    t.samples   = {SampleType::UInt8};
    t.alpha     = true;
    t.grey      = false;
    t.greyAlpha = false;
    return t;
}

ImageData
GifDecode(const SourceFile&, Notes&)
{
    throw std::domain_error("gif files are read by the general codec");
}

int
Collect(GifFileType* gif, const GifByteType* data, int size)
{
    auto* out = static_cast<std::vector<std::byte>*>(gif->UserData);
    const auto* p = reinterpret_cast<const std::byte*>(data);
    out->insert(out->end(), p, p + size);
    return size;
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

std::vector<std::byte>
GifEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    const size_t n = image.channels.size();
    if (image.sample != SampleType::UInt8 || (n != 3 && n != 4))
        throw ImageError(path.string() + ": cannot write: GIF holds 8-bit RGB or RGBA");
    const int width = image.dataWindow.width, height = image.dataWindow.height;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535)
        throw ImageError(path.string() + ": cannot write: GIF holds at most 65535 pixels a side");
    const size_t pixels = size_t(width) * size_t(height);
    const auto* p       = reinterpret_cast<const uint8_t*>(image.pixels.data());
    const bool alpha    = n == 4 && image.alphaChannel == 3;

    // Transparent pixels, the partial ones, and the colours of the others.
    std::vector<bool> clear(alpha ? pixels : 0);
    size_t partial = 0, transparent = 0;
    std::unordered_map<uint32_t, uint8_t> index;
    bool exact = true;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* px = p + i * n;
        if (alpha) {
            partial += px[3] != 0 && px[3] != 255;
            if (px[3] < 128) {
                clear[i] = true;
                ++transparent;
                continue;
            }
        }
        if (exact) {
            uint32_t rgb = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            if (!index.count(rgb)) {
                if (index.size() == 256)
                    exact = false;
                else
                    index.emplace(rgb, uint8_t(index.size()));
            }
        }
    }
    const int room = transparent ? 255 : 256;  // one entry for transparency
    exact = exact && int(index.size()) <= room;

    std::vector<GifColorType> palette;
    std::vector<GifByteType> indices(pixels);
    if (exact) {
        palette.resize(index.size());
        for (const auto& [rgb, i] : index)
            palette[i] = {GifByteType(rgb >> 16), GifByteType(rgb >> 8 & 0xFF), GifByteType(rgb & 0xFF)};
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* px = p + i * n;
            if (!alpha || !clear[i])
                indices[i] = index[uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]];
        }
    } else {
        std::vector<GifByteType> r(pixels), g(pixels), b(pixels);
        for (size_t i = 0; i < pixels; ++i)
            r[i] = p[i * n], g[i] = p[i * n + 1], b[i] = p[i * n + 2];
        int size = room;
        palette.resize(256);
        if (GifQuantizeBuffer(unsigned(width), unsigned(height), &size, r.data(), g.data(),
                              b.data(), indices.data(), palette.data())
            == GIF_ERROR)
            throw ImageError(path.string() + ": cannot encode: giflib cannot make its palette");
        palette.resize(size_t(std::clamp(size, 1, room)));
        for (GifByteType& i : indices)
            i = std::min<GifByteType>(i, GifByteType(palette.size() - 1));
        notes.push_back("gif files hold 256 colours: the picture's colours are reduced to a "
                        "palette of " + std::to_string(palette.size())
                        + (transparent ? " and transparency" : ""));
    }
    int clearIndex = -1;
    if (transparent) {
        clearIndex = int(palette.size());
        palette.push_back({0, 0, 0});
        for (size_t i = 0; i < pixels; ++i)
            if (clear[i])
                indices[i] = GifByteType(clearIndex);
    }
    if (partial)
        notes.push_back("gif files hold pixels only transparent or opaque: " + std::to_string(partial)
                        + " pixels of partial alpha are made one or the other (below half: "
                          "transparent)");
    // A colour map's size is a power of two, at least 2.
    size_t mapSize = 2;
    while (mapSize < palette.size())
        mapSize *= 2;
    palette.resize(mapSize, GifColorType {0, 0, 0});

    std::vector<std::byte> out;
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&out, Collect, &error));
    auto fail = [&](const char* step) {
        int code = gif ? gif->Error : error;
        const char* why = GifErrorString(code);
        return ImageError(path.string() + ": cannot encode: giflib " + step + ": "
                          + (why ? why : "failed"));
    };
    if (!gif)
        throw fail("could not start a file");
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
        GifMakeMapObject(int(mapSize), palette.data()), GifFreeMapObject);
    if (!map)
        throw fail("could not make the palette");
    EGifSetGifVersion(gif.get(), true);
    if (EGifPutScreenDesc(gif.get(), width, height, 8, 0, map.get()) == GIF_ERROR)
        throw fail("could not write the screen");
    // GIF's one text: the comment, else the description.
    std::string comment = image.string("Comment");
    if (comment.empty())
        comment = image.string("ImageDescription");
    std::string others;
    for (const char* text : {"Artist", "Copyright", "Software", "DocumentName", "HostComputer"})
        if (!image.string(text).empty())
            others += (others.empty() ? "" : ", ") + std::string(text);
    if (!image.string("Comment").empty() && !image.string("ImageDescription").empty()
        && image.string("Comment") != image.string("ImageDescription"))
        others = "ImageDescription" + (others.empty() ? "" : ", " + others);
    if (!others.empty())
        notes.push_back("left out, as GIF holds one comment alone: " + others);
    if (!comment.empty()) {
        // Sub-blocks of at most 255 bytes; no NUL, which ends a C string.
        comment.erase(std::remove(comment.begin(), comment.end(), '\0'), comment.end());
        if (!comment.empty() && EGifPutComment(gif.get(), comment.c_str()) == GIF_ERROR)
            throw fail("could not write the comment");
    }
    if (clearIndex >= 0) {
        GraphicsControlBlock control {};
        control.DisposalMode     = DISPOSAL_UNSPECIFIED;
        control.TransparentColor = clearIndex;
        GifByteType extension[4];
        size_t length = EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(length), extension)
            == GIF_ERROR)
            throw fail("could not write the transparency");
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr) == GIF_ERROR)
        throw fail("could not write the image");
    for (int y = 0; y < height; ++y)
        if (EGifPutLine(gif.get(), indices.data() + size_t(y) * size_t(width), width) == GIF_ERROR)
            throw fail("could not write a row");
    GifFileType* done = gif.release();
    if (EGifCloseFile(done, &error) == GIF_ERROR) {
        const char* why = GifErrorString(error);
        throw ImageError(path.string() + ": cannot encode: giflib could not end the file: "
                         + (why ? why : "failed"));
    }
    return out;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, GifTraits, GifDecode, GifEncode};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
