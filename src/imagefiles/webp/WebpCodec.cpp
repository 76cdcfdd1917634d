// WebpCodec.cpp: WebP files through libwebp, into and out of memory; the
// library tintpick_webp.so (CodecPlugin.h).
//
// Read: a still picture, or the first frame of an animation as its canvas
// shows it (a note says how many frames are left out), as RGB or, when the
// file has alpha, RGBA with the straight alpha WebP stores. The ICC
// profile, the Exif block and the XMP packet are kept (ICCProfile,
// ExifBlock, XMPPacket, the names the other codecs use). A file that ends
// before its pixels do fails.
//
// Written lossless, the colour under fully transparent pixels too, so a
// picture comes back exactly as rendered; with its ICC profile, Exif block
// and XMP packet. WebP holds 8-bit RGB and RGBA only: the layout choice
// (core/OutputLayout.h) widens grey and narrows deeper samples before this.

#include "imagefiles/core/CodecPlugin.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <memory>
#include <string>

namespace tintpick {

namespace {

// These deleters let std::unique_ptr own libwebp's C handles, so a throw partway through decoding
// or encoding still releases them.
struct DemuxDelete {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
// The decoder owns the canvas WebPAnimDecoderGetNext hands out, so that pointer is valid only
// while this handle lives.
struct AnimDelete {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct MuxDelete {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

// Each byte is widened before its shift, since shifting a std::byte would drop the high bits.
// Bytes 24 01 00 00 (hex) give 0x124, or 292. The caller must make sure that at + 3 lies inside b.
uint32_t
Le32(const std::vector<std::byte>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16
           | uint32_t(b[at + 3]) << 24;
}

FormatTraits
WebpTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name      = "webp";
    t.samples   = {SampleType::UInt8};
    t.alpha     = true;
    t.grey      = false;
    t.greyAlpha = false;
    return t;
}

// The metadata chunks kept, by their names in the file and here.
struct Chunk {
    // Exactly four characters, as libwebp compares them, so the trailing space in "XMP " is part
    // of the name.
    const char* fourcc;
    const char* attribute;
    // Chooses the attribute's form: one string when true, raw bytes when false.
    bool text;
};
// Both WebpDecode and WebpEncode walk this table, so an entry added here is read and written
// alike.
const Chunk kChunks[] = {
    {"ICCP", "ICCProfile", false},
    {"EXIF", "ExifBlock", false},
    {"XMP ", "XMPPacket", true},
};

// Checks the sizes first, then decodes through one of two paths, animated or still, that both fill
// image.pixels with tightly packed rows. Metadata is taken afterwards from the same demuxer, so it
// must stay alive until the chunk loop ends.
ImageData
WebpDecode(const SourceFile& source, Notes& notes)
{
    const std::string& name            = source.name;
    const std::vector<std::byte>& file = source.bytes;
    const auto* data                   = reinterpret_cast<const uint8_t*>(file.data());
    // The RIFF size field counts what follows its own first 8 bytes: a field of 1000 needs a file
    // of 1008 bytes, and trailing extra bytes are accepted. The sum is 64-bit so a field near the
    // 32-bit maximum cannot wrap round. Files under 12 bytes skip this test, which keeps Le32 in
    // range, and go on to WebPGetFeatures.
    if (file.size() >= 12 && uint64_t(Le32(file, 4)) + 8 > file.size())
        throw ImageError(name + ": cannot read: the file ends early: it declares "
                         + FormatBytes(uint64_t(Le32(file, 4)) + 8) + " and holds "
                         + FormatBytes(file.size()));
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(data, file.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        throw ImageError(name + ": cannot read: the file ends early");
    if (status != VP8_STATUS_OK)
        throw ImageError(name + ": cannot read: not a WebP file libwebp reads");

    // Only a view: the demuxer and the animation decoder read from source.bytes without owning it.
    WebPData whole {data, file.size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&whole));
    if (!demux)
        throw ImageError(name + ": cannot read: its chunks are damaged or cut short");
    uint32_t width  = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    uint32_t frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    if (width == 0 || height == 0)
        throw ImageError(name + ": holds no pixels");
    // An animation is always taken as RGBA, even if its frames are opaque, because the animation
    // decoder delivers four-channel canvases.
    bool alpha = features.has_alpha || features.has_animation;
    // Comes before any pixel memory is allocated, with the same channel count the buffer will use.
    source.checkDeclaredSize(width, height, alpha ? 4 : 3);

    ImageData image;
    image.format        = "webp";
    image.dataWindow    = {0, 0, int32_t(width), int32_t(height)};
    image.displayWindow = image.dataWindow;
    image.sample        = SampleType::UInt8;
    image.bitsPerSample = 8;
    // Widened to size_t before multiplying, so the later products with height are computed in
    // size_t too.
    size_t rowBytes     = size_t(width) * (alpha ? 4 : 3);

    if (features.has_animation) {
        // The first frame as the canvas shows it, the frame blended onto a
        // transparent canvas.
        WebPAnimDecoderOptions options;
        // Fills in defaults, so the fields below must be set after it and before the decoder is
        // created.
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode  = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, AnimDelete> anim(WebPAnimDecoderNew(&whole, &options));
        uint8_t* canvas = nullptr;
        int timestamp   = 0;
        if (!anim || !WebPAnimDecoderGetNext(anim.get(), &canvas, &timestamp))
            throw ImageError(name + ": cannot read: its first frame cannot be decoded (the file "
                                    "may end early)");
        // Copied while anim still holds the canvas. One memcpy is enough because canvas rows have
        // no padding, and rowBytes is width * 4 here since alpha is true for every animation.
        image.pixels.resize(rowBytes * height);
        std::memcpy(image.pixels.data(), canvas, image.pixels.size());
    } else {
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config))
            throw ImageError(name + ": cannot read: libwebp is not the version built against");
        // Must agree with the channel count behind rowBytes, or the row copy below would read the
        // wrong length.
        config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
        // libwebp's own buffer: touched only as rows decode, so a file that
        // ends early costs what it holds.
        status = WebPDecode(data, file.size(), &config);
        if (status != VP8_STATUS_OK) {
            // The config has no destructor, so its buffer is freed by hand on this path as well as
            // after the copy.
            WebPFreeDecBuffer(&config.output);
            throw ImageError(name + ": cannot read: "
                             + (status == VP8_STATUS_NOT_ENOUGH_DATA
                                    ? std::string("the file ends early")
                                    : "libwebp cannot decode it (status "
                                          + std::to_string(int(status)) + ")"));
        }
        // libwebp's stride may be larger than a row's pixels, so rows are copied one by one and
        // any padding dropped. For a 5-pixel RGB picture rowBytes is 15, and row 2 lands at offset
        // 30.
        const WebPRGBABuffer& rgba = config.output.u.RGBA;
        image.pixels.resize(rowBytes * height);
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(image.pixels.data() + y * rowBytes, rgba.rgba + size_t(y) * rgba.stride,
                        rowBytes);
        WebPFreeDecBuffer(&config.output);
    }
    image.channels = alpha ? std::vector<std::string> {"R", "G", "B", "A"}
                           : std::vector<std::string> {"R", "G", "B"};
    image.alphaChannel = alpha ? 3 : -1;

    // Asks for the first chunk of each name; an absent one is simply skipped.
    for (const Chunk& c : kChunks) {
        WebPChunkIterator it;
        if (!WebPDemuxGetChunk(demux.get(), c.fourcc, 1, &it))
            continue;
        // A chunk of exactly kMaxMetadataBytes is kept. An empty one leaves neither attribute nor
        // note, and a larger one costs only the metadata, not the picture.
        if (it.chunk.size > 0 && it.chunk.size <= kMaxMetadataBytes) {
            if (c.text)
                image.setString(c.attribute, std::string(reinterpret_cast<const char*>(it.chunk.bytes),
                                                         it.chunk.size));
            else
                image.setBytes(c.attribute, it.chunk.bytes, it.chunk.size);
        } else if (it.chunk.size > kMaxMetadataBytes) {
            notes.push_back(std::string("the ") + c.attribute + " of " + FormatBytes(it.chunk.size)
                            + " is left out: larger than " + FormatBytes(kMaxMetadataBytes));
        }
        WebPDemuxReleaseChunkIterator(&it);
    }
    if (frames > 1)
        notes.push_back("it holds " + std::to_string(frames) + " frames: only the first is rendered, "
                        + (frames == 2 ? std::string("the other is left out")
                                       : "the other " + std::to_string(frames - 1)
                                             + " are left out"));
    return image;
}

// Encodes the pixels into a memory writer, then wraps that bitstream in a mux only if there is
// metadata to add. Rows must be tightly packed and in R, G, B, A order: only the number of
// channels is checked, not their names.
std::vector<std::byte>
WebpEncode(const std::filesystem::path& path, const ImageData& image, Notes&)
{
    int channels = int(image.channels.size());
    if (image.sample != SampleType::UInt8 || (channels != 3 && channels != 4))
        throw ImageError(path.string() + ": cannot write: WebP holds 8-bit RGB and RGBA");
    int width = image.dataWindow.width, height = image.dataWindow.height;
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        throw ImageError(path.string() + ": cannot write: WebP holds at most "
                         + std::to_string(WEBP_MAX_DIMENSION) + " pixels on a side, and the "
                         "picture is " + std::to_string(width) + " x " + std::to_string(height));

    WebPConfig config;
    if (!WebPConfigInit(&config))
        throw ImageError(path.string() + ": cannot write: libwebp is not the version built against");
    // Set after WebPConfigInit, which would overwrite them. In lossless mode the default quality
    // left in place affects effort and size, not the pixels.
    config.lossless = 1;
    config.exact    = 1;  // keep the colour of transparent pixels
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Must be set before the import, which otherwise converts to YUV with subsampled colour and
    // loses exactness.
    picture.use_argb = 1;
    picture.width    = width;
    picture.height   = height;
    const auto* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
    // The last argument is the row stride in bytes: 400 for an RGBA picture 100 pixels wide.
    int imported = channels == 4 ? WebPPictureImportRGBA(&picture, pixels, width * 4)
                                 : WebPPictureImportRGB(&picture, pixels, width * 3);
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer     = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    // A failed import skips the encoder. The picture is then freed on success and failure alike,
    // as the output lives in the memory writer.
    bool encoded       = imported && WebPEncode(&config, &picture);
    int error          = picture.error_code;
    WebPPictureFree(&picture);
    if (!encoded) {
        WebPMemoryWriterClear(&memory);
        throw ImageError(path.string() + ": cannot encode: libwebp error "
                         + std::to_string(error));
    }

    // The metadata, around the picture.
    std::unique_ptr<WebPMux, MuxDelete> mux;
    // The mux is created at the first chunk that has content, so a picture without metadata never
    // goes through it.
    for (const Chunk& c : kChunks) {
        const Attribute* a = image.find(c.attribute);
        if (!a)
            continue;
        WebPData chunk;
        // Text must be a single non-empty string and binary data must be non-empty; an attribute
        // in another form is passed over without a note.
        if (c.text && a->strings.size() == 1 && !a->strings.front().empty())
            chunk = {reinterpret_cast<const uint8_t*>(a->strings.front().data()),
                     a->strings.front().size()};
        else if (!c.text && !a->data.empty())
            chunk = {reinterpret_cast<const uint8_t*>(a->data.data()), a->data.size()};
        else
            continue;
        if (!mux) {
            WebPData bitstream {memory.mem, memory.size};
            mux.reset(WebPMuxNew());
            // The 0 means the mux refers to memory.mem instead of copying it, so the writer must
            // not be cleared until the mux is done.
            if (!mux || WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) {
                WebPMemoryWriterClear(&memory);
                throw ImageError(path.string() + ": cannot encode: libwebp cannot add metadata");
            }
        }
        // The 1 makes the mux keep its own copy of the chunk.
        WebPMuxSetChunk(mux.get(), c.fourcc, &chunk, 1);
    }
    std::vector<std::byte> bytes;
    if (mux) {
        WebPData assembled;
        // Initialised first so that WebPDataClear is valid even when assembly fails.
        WebPDataInit(&assembled);
        WebPMuxError assembly = WebPMuxAssemble(mux.get(), &assembled);
        if (assembly == WEBP_MUX_OK)
            bytes.assign(reinterpret_cast<const std::byte*>(assembled.bytes),
                         reinterpret_cast<const std::byte*>(assembled.bytes) + assembled.size);
        WebPDataClear(&assembled);
        // The mux goes before the buffer it refers to. The assembly result is tested only after
        // this cleanup, so both outcomes release everything.
        mux.reset();
        WebPMemoryWriterClear(&memory);
        if (assembly != WEBP_MUX_OK)
            throw ImageError(path.string() + ": cannot encode: libwebp cannot add metadata");
        return bytes;
    }
    // No metadata was added, so the encoder's output is already the complete file.
    bytes.assign(reinterpret_cast<const std::byte*>(memory.mem),
                 reinterpret_cast<const std::byte*>(memory.mem) + memory.size);
    WebPMemoryWriterClear(&memory);
    return bytes;
}

// Filled by position, so the order must match CodecPlugin's fields.
const CodecPlugin kPlugin = {kCodecPluginVersion, WebpTraits, WebpDecode, WebpEncode};

}  // namespace

}  // namespace tintpick

// C linkage keeps the exported name unmangled, so it can be looked up by that name. The table
// returned is static: callers must not free it, and it lasts only while the library stays loaded.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
