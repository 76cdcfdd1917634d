// ExrCodec.cpp: OpenEXR files through the OpenEXR library, into and out of
// memory; the library tintpick_exr.so (CodecPlugin.h).
//
// Reading takes one part of a scan-line or tiled file (the first, or the
// one SourceFile::part names), level 0 where the part has mip or rip
// levels: every channel with its name and type (half, float), the data and
// display windows, and every header attribute. Attributes are kept two
// ways: each as it is stored ("openexr:raw:NAME", its OpenEXR type and its
// bytes), so that an OpenEXR written back carries them unchanged (the
// layout ones too: compression, lineOrder, tiles with their size and
// levels, the part's name), and the common ones also under the names the
// other formats use (owner as Copyright, comments as ImageDescription,
// capDate as DateTime, pixelAspectRatio, xDensity as the resolution,
// compression, and every string attribute by its own name). Colour is
// premultiplied by alpha, as the format expects.
//
// Before the library sees a file, ExrLayout.h checks what its headers
// declare against what it holds, so that a hostile or cut-short file is
// refused before its pixels are allocated. Deep data is refused with a
// message; a single-part file with subsampled or 32-bit integer channels
// is left to the general codec (decode throws std::domain_error).
//
// Writing makes a complete file (its chunk tables filled in: the writers
// are closed before the file is done), streamed into the output as it is
// encoded (ByteSink.h), scan lines or tiles as the input had them, with
// lower mip or rip levels made anew from the rendered picture by averaging
// 2 x 2 pixels. The other parts of a multi-part input
// are copied into the output chunk for chunk, unchanged. Decoding and
// encoding use the threads SetThreads() gives, through OpenEXR's pool.

#include "imagefiles/core/CodecPlugin.h"
#include "ExrLayout.h"
#include "ExrDeflate.h"
#include "ExrMemoryOut.h"
#include "imagefiles/core/Parallel.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompressionAttribute.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfDeepTiledInputPart.h>
#include <OpenEXR/ImfDeepTiledOutputPart.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOpaqueAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledInputPart.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tintpick {

namespace {

constexpr const char* kRaw = "openexr:raw:";

std::atomic<unsigned> gThreadsPerFile {1};

void
SetThreads(unsigned perFile, unsigned inAll)
{
    static std::mutex pool;
    std::lock_guard lock(pool);
    gThreadsPerFile = perFile;
    // One file on one thread works on the caller's thread and needs no pool.
    if (perFile > 1 && Imf::globalThreadCount() != int(inAll))
        Imf::setGlobalThreadCount(int(inAll));
}

// The library's thread argument: 0 works on the calling thread alone.
int
FileThreads()
{
    unsigned n = gThreadsPerFile;
    return n > 1 ? int(n) : 0;
}

// OpenEXR's output stream over a ByteSink: the file goes out as it is made.
class SinkOut : public Imf::OStream {
public:
    explicit SinkOut(ByteSink& sink) : Imf::OStream("output"), m_sink(sink) {}
    void write(const char c[], int n) override
    {
        m_sink.write({reinterpret_cast<const std::byte*>(c), size_t(n)});
    }
    uint64_t tellp() override { return m_sink.position(); }
    void seekp(uint64_t pos) override { m_sink.seek(pos); }

private:
    ByteSink& m_sink;
};

class MemoryIn : public Imf::IStream {
public:
    MemoryIn(const std::byte* data, size_t size) : Imf::IStream("memory"), m_data(data), m_size(size) {}
    bool read(char c[], int n) override
    {
        check(n);
        if (n > 0)  // an empty attribute's value has no address
            std::memcpy(c, m_data + m_pos, size_t(n));
        m_pos += size_t(n);
        return m_pos < m_size;
    }
    uint64_t tellg() override { return m_pos; }
    void seekg(uint64_t pos) override { m_pos = size_t(std::min<uint64_t>(pos, m_size)); }
    void clear() override {}

private:
    void check(int n) const
    {
        if (n < 0 || m_pos + size_t(n) > m_size)
            throw std::runtime_error("the file ends early");
    }
    const std::byte* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const char* const kCompressions[] = {"none", "rle", "zips", "zip", "piz", "pxr24",
                                     "b44", "b44a", "dwaa", "dwab"};

Imf::Compression
CompressionNamed(const std::string& name)
{
    for (int i = 0; i < int(std::size(kCompressions)); ++i)
        if (name == kCompressions[i])
            return Imf::Compression(i);
    return Imf::ZIP_COMPRESSION;
}

// Header entries the writer sets itself from the picture it is given.
bool
Structural(const std::string& name)
{
    static const char* const kNames[] = {"channels", "compression", "dataWindow", "displayWindow",
                                         "chunkCount", "type", "version", "maxSamplesPerPixel"};
    for (const char* n : kNames)
        if (name == n)
            return true;
    return false;
}

// Standard names and the names the other formats use for them.
const char* const kCommon[][2] = {
    {"owner", "Copyright"},
    {"comments", "ImageDescription"},
    {"capDate", "DateTime"},
};

FormatTraits
ExrTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name          = "openexr";
    t.samples       = {SampleType::Half, SampleType::Float};
    t.alpha         = true;
    t.extraChannels = true;
    t.mixedChannels = true;
    t.windows       = true;
    t.associated    = true;
    return t;
}

// "part 1 ('right')" of a file with several parts, "it" of one.
std::string
PartText(const exr::FileLayout& layout, size_t part)
{
    if (layout.parts.size() == 1)
        return "it";
    std::string text = "part " + std::to_string(part);
    if (!layout.parts[part].name.empty())
        text += " ('" + layout.parts[part].name + "')";
    return text;
}

size_t
ChoosePart(const exr::FileLayout& layout, const std::string& want, const std::string& file)
{
    if (want.empty())
        return 0;
    for (size_t i = 0; i < layout.parts.size(); ++i)
        if (layout.parts[i].name == want)
            return i;
    bool digits = std::all_of(want.begin(), want.end(), [](char c) { return std::isdigit(uint8_t(c)); });
    if (digits && want.size() < 10 && std::stoul(want) < layout.parts.size())
        return std::stoul(want);
    std::string parts;
    for (size_t i = 0; i < layout.parts.size(); ++i)
        parts += (i ? ", " : "") + std::to_string(i)
                 + (layout.parts[i].name.empty() ? "" : " '" + layout.parts[i].name + "'");
    throw ImageError(file + ": cannot read: it has no part '" + want + "' (--part); its "
                     + (layout.parts.size() == 1 ? "one part is " : "parts are ") + parts);
}

// Slices over `pixels`, a picture in `image`'s layout covering `w`. OpenEXR
// writes a channel only from a slice of its own type: a half channel among
// float ones is converted into a plane of its own, held in `planes`.
Imf::FrameBuffer
OutputSlices(const ImageData& image, const std::byte* pixels, const Window& w,
             std::vector<std::vector<Imath::half>>& planes)
{
    size_t sampleSize = SampleSize(image.sample), pixelSize = image.pixelSize();
    size_t rowBytes   = pixelSize * size_t(w.width);
    Imf::PixelType type = image.sample == SampleType::Half ? Imf::HALF : Imf::FLOAT;
    const char* base = reinterpret_cast<const char*>(pixels) - ptrdiff_t(w.x) * ptrdiff_t(pixelSize)
                       - ptrdiff_t(w.y) * ptrdiff_t(rowBytes);
    Imf::FrameBuffer buffer;
    planes.clear();
    planes.reserve(image.channels.size());
    size_t count = size_t(w.width) * size_t(w.height);
    for (size_t c = 0; c < image.channels.size(); ++c) {
        SampleType stored = image.channelTypes.empty() ? image.sample : image.channelTypes[c];
        if (stored == SampleType::Half && image.sample == SampleType::Float) {
            std::vector<Imath::half>& plane = planes.emplace_back(count);
            for (size_t i = 0; i < count; ++i) {
                float v;
                std::memcpy(&v, pixels + i * pixelSize + c * sampleSize, 4);
                plane[i] = Imath::half(v);
            }
            const char* planeBase = reinterpret_cast<const char*>(plane.data())
                                    - ptrdiff_t(w.x) * 2 - ptrdiff_t(w.y) * ptrdiff_t(w.width) * 2;
            buffer.insert(image.channels[c], Imf::Slice(Imf::HALF, const_cast<char*>(planeBase), 2,
                                                        size_t(w.width) * 2));
        } else {
            buffer.insert(image.channels[c], Imf::Slice(type, const_cast<char*>(base) + c * sampleSize,
                                                        pixelSize, rowBytes));
        }
    }
    return buffer;
}

// A level of a tiled picture, in the picture's layout.
struct Level {
    Window window;
    std::vector<std::byte> pixels;
};

// `from` made `width` x `height` by averaging pairs of pixels across
// (halveX) and down (halveY); at an odd edge the last pixel stands alone.
Level
Halve(const ImageData& image, const std::byte* from, const Window& fromWindow, int width, int height,
      bool halveX, bool halveY)
{
    Level level;
    level.window = {fromWindow.x, fromWindow.y, width, height};
    size_t pixelSize = image.pixelSize(), channels = image.channels.size();
    level.pixels.resize(size_t(width) * size_t(height) * pixelSize);
    bool half = image.sample == SampleType::Half;
    auto get = [&](const std::byte* p) {
        if (half) {
            Imath::half h;
            std::memcpy(&h, p, 2);
            return float(h);
        }
        float f;
        std::memcpy(&f, p, 4);
        return f;
    };
    size_t sampleSize = SampleSize(image.sample);
    size_t fromRow    = size_t(fromWindow.width) * pixelSize;
    ForRowBands(size_t(height), gThreadsPerFile, [&](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) {
            size_t sy0 = halveY ? 2 * y : y;
            size_t sy1 = halveY ? std::min<size_t>(2 * y + 1, size_t(fromWindow.height) - 1) : sy0;
            for (size_t x = 0; x < size_t(width); ++x) {
                size_t sx0 = halveX ? 2 * x : x;
                size_t sx1 = halveX ? std::min<size_t>(2 * x + 1, size_t(fromWindow.width) - 1) : sx0;
                const std::byte* p[4] = {from + sy0 * fromRow + sx0 * pixelSize,
                                         from + sy0 * fromRow + sx1 * pixelSize,
                                         from + sy1 * fromRow + sx0 * pixelSize,
                                         from + sy1 * fromRow + sx1 * pixelSize};
                std::byte* out = level.pixels.data() + (y * size_t(width) + x) * pixelSize;
                for (size_t c = 0; c < channels; ++c) {
                    size_t at = c * sampleSize;
                    float v   = (get(p[0] + at) + get(p[1] + at) + get(p[2] + at) + get(p[3] + at)) / 4;
                    if (half) {
                        Imath::half h(v);
                        std::memcpy(out + at, &h, 2);
                    } else {
                        std::memcpy(out + at, &v, 4);
                    }
                }
            }
        }
    });
    return level;
}

Window
WindowOf(const Imath::Box2i& b)
{
    return {b.min.x, b.min.y, b.max.x - b.min.x + 1, b.max.y - b.min.y + 1};
}

// Every level of a tiled part: level 0 is the picture, each lower level
// made from the one above it.
template<class TiledOut>
void
WriteTiles(TiledOut& out, const ImageData& image)
{
    std::vector<std::vector<Imath::half>> planes;
    auto write = [&](const std::byte* pixels, const Window& w, int lx, int ly) {
        out.setFrameBuffer(OutputSlices(image, pixels, w, planes));
        out.writeTiles(0, out.numXTiles(lx) - 1, 0, out.numYTiles(ly) - 1, lx, ly);
    };
    const std::byte* top = image.pixels.data();
    const Window& topWindow = image.dataWindow;
    write(top, topWindow, 0, 0);
    switch (out.levelMode()) {
    case Imf::ONE_LEVEL:
    case Imf::NUM_LEVELMODES: return;
    case Imf::MIPMAP_LEVELS: {
        Level level {topWindow, {}};
        for (int l = 1; l < out.numLevels(); ++l) {
            const std::byte* from = l == 1 ? top : level.pixels.data();
            level = Halve(image, from, level.window, out.levelWidth(l), out.levelHeight(l), true, true);
            write(level.pixels.data(), WindowOf(out.dataWindowForLevel(l, l)), l, l);
        }
        return;
    }
    case Imf::RIPMAP_LEVELS: {
        Level column {topWindow, {}};  // level (0, ly)
        for (int ly = 0; ly < out.numYLevels(); ++ly) {
            if (ly > 0)
                column = Halve(image, ly == 1 ? top : column.pixels.data(), column.window,
                               out.levelWidth(0), out.levelHeight(ly), false, true);
            const std::byte* columnPixels = ly == 0 ? top : column.pixels.data();
            if (ly > 0)
                write(columnPixels, WindowOf(out.dataWindowForLevel(0, ly)), 0, ly);
            Level row {column.window, {}};
            for (int lx = 1; lx < out.numXLevels(); ++lx) {
                row = Halve(image, lx == 1 ? columnPixels : row.pixels.data(), row.window,
                            out.levelWidth(lx), out.levelHeight(ly), true, false);
                write(row.pixels.data(), WindowOf(out.dataWindowForLevel(lx, ly)), lx, ly);
            }
        }
        return;
    }
    }
}

template<class ScanLineOut>
void
WriteScanLines(ScanLineOut& out, const ImageData& image)
{
    std::vector<std::vector<Imath::half>> planes;
    out.setFrameBuffer(OutputSlices(image, image.pixels.data(), image.dataWindow, planes));
    out.writePixels(image.dataWindow.height);
}

// The header of the picture to write, before its part's name and type.
Imf::Header
HeaderFor(const ImageData& image)
{
    const Window& d = image.dataWindow;
    const Window& s = image.displayWindow;
    Imf::Header header(Imath::Box2i({s.x, s.y}, {s.x + s.width - 1, s.y + s.height - 1}),
                       Imath::Box2i({d.x, d.y}, {d.x + d.width - 1, d.y + d.height - 1}));
    std::string compression = image.string("compression");
    header.compression()    = compression.empty() ? Imf::ZIP_COMPRESSION : CompressionNamed(compression);
    float aspect            = 1;
    if (image.getFloat("PixelAspectRatio", aspect) && aspect > 0)
        header.pixelAspectRatio() = aspect;

    // Attributes as an OpenEXR stored them (the layout too: lineOrder,
    // tiles, the part's name), then the common ones by name.
    for (const Attribute& a : image.attributes) {
        if (a.name.rfind(kRaw, 0) != 0 || a.type.rfind("openexr:", 0) != 0)
            continue;
        std::string name = a.name.substr(std::strlen(kRaw));
        if (Structural(name))
            continue;
        // A type OpenEXR does not know (another program's own) is carried
        // as its bytes.
        std::string type = a.type.substr(8);
        std::unique_ptr<Imf::Attribute> value;
        if (Imf::Attribute::knownType(type.c_str()))
            value.reset(Imf::Attribute::newAttribute(type.c_str()));
        else
            value = std::make_unique<Imf::OpaqueAttribute>(type.c_str());
        MemoryIn in(a.data.data(), a.data.size());
        value->readValueFrom(in, int(a.data.size()), 2);
        header.insert(name, *value);
    }
    for (const Attribute& a : image.attributes) {
        if (a.type != "string" || a.strings.size() != 1 || a.name == "compression"
            || a.name == "ResolutionUnit" || a.name.rfind("oiio:", 0) == 0
            || a.name.rfind("openexr:", 0) == 0)
            continue;
        std::string name = a.name;
        for (const auto& [exr, common] : kCommon)
            if (a.name == common)
                name = exr;
        if (name.find(':') != std::string::npos && !image.find(kRaw + name))
            continue;  // another format's own (Exif:..., tiff:...)
        if (header.find(name) == header.end())
            header.insert(name, Imf::StringAttribute(a.strings.front()));
    }
    float x = 0;
    if (header.find("xDensity") == header.end() && image.getFloat("XResolution", x) && x > 0
        && image.string("ResolutionUnit") != "none")
        Imf::addXDensity(header, image.string("ResolutionUnit") == "cm" ? x * 2.54f : x);
    // Scan lines hold no random order; only tiles do.
    if (!header.hasTileDescription() && header.lineOrder() == Imf::RANDOM_Y)
        header.lineOrder() = Imf::INCREASING_Y;

    for (size_t c = 0; c < image.channels.size(); ++c) {
        SampleType stored = image.channelTypes.empty() ? image.sample : image.channelTypes[c];
        header.channels().insert(image.channels[c],
                                 Imf::Channel(stored == SampleType::Half ? Imf::HALF : Imf::FLOAT));
    }
    header.setType(header.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    return header;
}

// A part of `in` copied into `out` chunk for chunk.
void
CopyPart(Imf::MultiPartInputFile& in, Imf::MultiPartOutputFile& out, int part)
{
    const std::string& type = in.header(part).type();
    if (type == Imf::TILEDIMAGE) {
        Imf::TiledInputPart from(in, part);
        Imf::TiledOutputPart(out, part).copyPixels(from);
    } else if (type == Imf::DEEPSCANLINE) {
        Imf::DeepScanLineInputPart from(in, part);
        Imf::DeepScanLineOutputPart(out, part).copyPixels(from);
    } else if (type == Imf::DEEPTILE) {
        Imf::DeepTiledInputPart from(in, part);
        Imf::DeepTiledOutputPart(out, part).copyPixels(from);
    } else {
        Imf::InputPart from(in, part);
        Imf::OutputPart(out, part).copyPixels(from);
    }
}

ImageData
ExrDecode(const SourceFile& source, Notes&)
{
    const std::string& file = source.name;
    std::span<const std::byte> bytes(source.bytes);
    ImageData image;
    exr::FileLayout layout;
    try {
        layout = exr::ScanExr(bytes);
    } catch (const std::runtime_error& e) {
        throw ImageError(file + ": cannot read: " + e.what());
    }
    size_t part = ChoosePart(layout, source.part, file);
    const exr::PartLayout& declared = layout.parts[part];
    std::string which = PartText(layout, part);
    if (declared.deep)
        throw ImageError(file + ": cannot read: " + which
                         + " holds deep data (several samples a pixel), which tintpick does not "
                           "render; flatten it first (oiiotool --flatten)");
    int64_t width = declared.dataWindow.width(), height = declared.dataWindow.height();
    if (width > 65535 || height > 65535)
        throw ImageError(file + ": cannot read: its data window (" + std::to_string(width) + " x "
                         + std::to_string(height) + ") is larger than 65535 pixels on a side");
    if (declared.channels == 0)
        throw ImageError(file + ": " + (which == "it" ? "holds" : which + " holds") + " no channels");
    // Decoded as half where every channel is, else as float.
    source.checkDeclaredSize(uint64_t(width), uint64_t(height),
                             declared.channels * (declared.halfChannels == declared.channels ? 2 : 4));
    if (!layout.tablesProblem.empty())
        throw ImageError(file + ": cannot read: " + layout.tablesProblem);
    int64_t present = exr::PartChunksPresent(bytes, layout, part);
    if (present < declared.chunkCount)
        throw ImageError(file + ": cannot read: " + (which == "it" ? "it" : which)
                         + " is cut short or damaged: " + std::to_string(present) + " of its "
                         + std::to_string(declared.chunkCount) + " chunks of pixels are there");
    try {
        MemoryIn stream(bytes.data(), bytes.size());
        Imf::MultiPartInputFile in(stream, FileThreads());
        if (size_t(in.parts()) != layout.parts.size())
            throw std::runtime_error("its parts are not what its headers say");
        const Imf::Header& header = in.header(int(part));
        Imath::Box2i dw = header.dataWindow(), disp = header.displayWindow();
        image.format        = "openexr";
        image.dataWindow    = WindowOf(dw);
        image.displayWindow = WindowOf(disp);
        if (image.dataWindow.width != width || image.dataWindow.height != height)
            throw std::runtime_error("its data window is not what its header says");
        if (image.displayWindow.width <= 0 || image.displayWindow.height <= 0
            || image.displayWindow.width > 65535 || image.displayWindow.height > 65535)
            throw ImageError(file + ": cannot read: its display window is empty or larger than "
                                    "65535 pixels on a side");
        for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
            const Imf::Channel& ch = c.channel();
            if (ch.xSampling != 1 || ch.ySampling != 1 || ch.type == Imf::UINT) {
                if (layout.parts.size() == 1)
                    throw std::domain_error("subsampled or integer channels");
                throw ImageError(file + ": cannot read: " + which
                                 + " has subsampled or 32-bit integer channels");
            }
            image.channels.push_back(c.name());
            image.channelTypes.push_back(ch.type == Imf::HALF ? SampleType::Half : SampleType::Float);
        }
        if (image.channels.size() != declared.channels)
            throw std::runtime_error("its channels are not what its header says");
        bool same = std::all_of(image.channelTypes.begin(), image.channelTypes.end(),
                                [&](SampleType t) { return t == image.channelTypes.front(); });
        image.sample = same ? image.channelTypes.front() : SampleType::Float;
        source.checkDeclaredSize(uint64_t(image.dataWindow.width),
                                 uint64_t(image.dataWindow.height), image.pixelSize());
        if (same)
            image.channelTypes.clear();
        image.bitsPerSample = int(SampleSize(image.sample)) * 8;
        for (size_t c = 0; c < image.channels.size(); ++c)
            if (image.channels[c] == "A")
                image.alphaChannel = int(c);
        image.associatedAlpha = image.alphaChannel >= 0;

        size_t sampleSize = SampleSize(image.sample), pixelSize = image.pixelSize();
        size_t rowBytes   = pixelSize * size_t(image.dataWindow.width);
        image.pixels.resize(rowBytes * size_t(image.dataWindow.height));
        Imf::FrameBuffer buffer;
        char* base = reinterpret_cast<char*>(image.pixels.data()) - ptrdiff_t(dw.min.x) * ptrdiff_t(pixelSize)
                     - ptrdiff_t(dw.min.y) * ptrdiff_t(rowBytes);
        Imf::PixelType type = image.sample == SampleType::Half ? Imf::HALF : Imf::FLOAT;
        for (size_t c = 0; c < image.channels.size(); ++c)
            buffer.insert(image.channels[c], Imf::Slice(type, base + c * sampleSize, pixelSize, rowBytes));
        if (header.type() == Imf::TILEDIMAGE) {
            Imf::TiledInputPart tiles(in, int(part));
            tiles.setFrameBuffer(buffer);
            tiles.readTiles(0, tiles.numXTiles(0) - 1, 0, tiles.numYTiles(0) - 1, 0, 0);
        } else {
            Imf::InputPart lines(in, int(part));
            lines.setFrameBuffer(buffer);
            lines.readPixels(dw.min.y, dw.max.y);
        }

        for (auto a = header.begin(); a != header.end(); ++a) {
            std::string name = a.name();
            if (Structural(name) && name != "compression")
                continue;
            // A scan-line part's stray tile description is not its layout.
            if (name == "tiles" && header.type() != Imf::TILEDIMAGE)
                continue;
            Attribute raw;
            raw.name = kRaw + name;
            raw.type = std::string("openexr:") + a.attribute().typeName();
            MemoryOut out(raw.data);
            a.attribute().writeValueTo(out, 2);
            image.attributes.push_back(std::move(raw));
            if (auto* s = dynamic_cast<const Imf::StringAttribute*>(&a.attribute())) {
                std::string as = name;
                for (const auto& [exr, common] : kCommon)
                    if (name == exr)
                        as = common;
                if (name != "name")
                    image.setString(as, s->value());
            }
        }
        image.setString("compression", kCompressions[std::min<int>(header.compression(), 9)]);
        image.setFloat("PixelAspectRatio", header.pixelAspectRatio());
        if (Imf::hasXDensity(header)) {
            float x = Imf::xDensity(header);
            image.setFloat("XResolution", x);
            image.setFloat("YResolution", x * header.pixelAspectRatio());
            image.setString("ResolutionUnit", "inch");
        }
        image.part     = int(part);
        image.parts    = int(layout.parts.size());
        image.partName = declared.name;
        if (image.parts > 1)
            image.source = std::make_shared<const std::vector<std::byte>>(source.bytes);
    } catch (const std::domain_error&) {
        throw;
    } catch (const ImageError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageError(file + ": cannot read: " + e.what());
    }
    return image;
}

// Writes `image` as an OpenEXR file into `stream`; the writers are closed
// before it returns, so that the tables of chunks are filled in.
void
WriteExr(const std::filesystem::path& path, const ImageData& image, Imf::OStream& stream)
{
    if (image.sample != SampleType::Half && image.sample != SampleType::Float)
        throw ImageError(path.string() + ": cannot write: OpenEXR is written as half or float");
    try {
        Imf::Header header = HeaderFor(image);
        bool tiled         = header.hasTileDescription();
        if (image.parts > 1 && image.source) {
            const std::vector<std::byte>& source = *image.source;
            MemoryIn from(source.data(), source.size());
            Imf::MultiPartInputFile in(from, FileThreads());
            std::vector<Imf::Header> headers;
            for (int p = 0; p < in.parts(); ++p)
                headers.push_back(in.header(p));
            if (headers.at(size_t(image.part)).hasName())
                header.setName(headers[size_t(image.part)].name());
            headers[size_t(image.part)] = header;
            // Closed before this returns, so the tables are written.
            Imf::MultiPartOutputFile out(stream, headers.data(), int(headers.size()), false,
                                         FileThreads());
            for (int p = 0; p < in.parts(); ++p) {
                if (p != image.part) {
                    CopyPart(in, out, p);
                } else if (tiled) {
                    Imf::TiledOutputPart tiles(out, p);
                    WriteTiles(tiles, image);
                } else {
                    Imf::OutputPart lines(out, p);
                    WriteScanLines(lines, image);
                }
            }
        } else if (tiled) {
            Imf::TiledOutputFile out(stream, header, FileThreads());
            WriteTiles(out, image);
        } else if (!exr::WritesDeflatedScanLines(header, image)
                   || !exr::WriteDeflatedScanLines(stream, header, image, gThreadsPerFile)) {
            Imf::OutputFile out(stream, header, FileThreads());
            WriteScanLines(out, image);
        }
    } catch (const std::exception& e) {
        throw ImageError(path.string() + ": cannot encode: " + e.what());
    }
}

std::vector<std::byte>
ExrEncode(const std::filesystem::path& path, const ImageData& image, Notes&)
{
    std::vector<std::byte> bytes;
    // Most of an uncompressed file; pages are only touched as written.
    bytes.reserve(image.pixels.size() + (size_t(1) << 16));
    MemoryOut stream(bytes);
    WriteExr(path, image, stream);
    return bytes;
}

void
ExrEncodeTo(const std::filesystem::path& path, const ImageData& image, Notes&, ByteSink& sink)
{
    SinkOut stream(sink);
    WriteExr(path, image, stream);
}

const CodecPlugin kPlugin = {kCodecPluginVersion, ExrTraits, ExrDecode, ExrEncode, SetThreads,
                             ExrEncodeTo};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
