// ExrCodec.cpp: OpenEXR files through the OpenEXR library, into and out of
// memory; the library tintpick_exr.so (CodecPlugin.h).
//
// Reading takes the first part of a scan-line or tiled file: every channel
// with its name and type (half, float), the data and display windows, and
// every header attribute. Attributes are kept two ways: each as it is
// stored ("openexr:raw:NAME", its OpenEXR type and its bytes), so that an
// OpenEXR written back carries them unchanged, and the common ones also
// under the names the other formats use (owner as Copyright, comments as
// ImageDescription, capDate as DateTime, pixelAspectRatio, xDensity as the
// resolution, compression, and every string attribute by its own name).
// Colour is premultiplied by alpha, as the format expects. Files this does
// not take (deep data, subsampled or 32-bit integer channels) are left to
// the general codec: decode throws std::domain_error for them.

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompressionAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tintpick {

namespace {

// Turns an OpenEXR file held in memory into ImageData and back, the OpenEXR library doing the
// parsing and compressing through two small stream classes. ExrDecode settles sample type and
// layout from the header, reads the pixels interleaved into one buffer, then copies the
// attributes. ExrEncode completes the header first, since the library writes it when the output is
// opened, and only then hands over pixels. What decode leaves under this prefix and in
// channelTypes is what encode looks for, so the two have to change together. Callers reach both
// through the table that TintpickCodecPlugin returns.
constexpr const char* kRaw = "openexr:raw:";

// Output stream over a vector the caller owns, which must outlive the stream. The position is kept
// apart from the vector's size, so a write after a seek back replaces bytes in place and does not
// append.
class MemoryOut : public Imf::OStream {
public:
    explicit MemoryOut(std::vector<std::byte>& bytes) : Imf::OStream("memory"), m_bytes(bytes) {}
    void write(const char c[], int n) override
    {
        // Grows only when the write ends past the current size: with 100 bytes held and the
        // position at 96, writing 8 resizes to 104, while writing 4 leaves the size alone.
        if (m_pos + size_t(n) > m_bytes.size())
            m_bytes.resize(m_pos + size_t(n));
        std::memcpy(m_bytes.data() + m_pos, c, size_t(n));
        m_pos += size_t(n);
    }
    uint64_t tellp() override { return m_pos; }
    void seekp(uint64_t pos) override { m_pos = size_t(pos); }

private:
    std::vector<std::byte>& m_bytes;
    size_t m_pos = 0;
};

// Input stream over bytes it only borrows: the source file's in ExrDecode, one attribute's in
// ExrEncode. They must stay alive and unmoved while the stream is used.
class MemoryIn : public Imf::IStream {
public:
    MemoryIn(const std::byte* data, size_t size) : Imf::IStream("memory"), m_data(data), m_size(size) {}
    bool read(char c[], int n) override
    {
        // Tested before copying, so a truncated file throws and never yields a partly filled
        // buffer; the catch at the end of ExrDecode adds the path to the message.
        if (m_pos + size_t(n) > m_size)
            throw std::runtime_error("the file ends early");
        std::memcpy(c, m_data + m_pos, size_t(n));
        m_pos += size_t(n);
        // OpenEXR's contract for read: false once the last byte has been consumed, which is not an
        // error.
        return m_pos < m_size;
    }
    uint64_t tellg() override { return m_pos; }
    void seekg(uint64_t pos) override { m_pos = size_t(pos); }
    void clear() override {}

private:
    const std::byte* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The order is that of the Imf::Compression enum, since the index is used as the enum value in
// both directions: "piz" at index 4 is PIZ_COMPRESSION. Reordering the names would mislabel files
// read and miscompress files written.
const char* const kCompressions[] = {"none", "rle", "zips", "zip", "piz", "pxr24",
                                     "b44", "b44a", "dwaa", "dwab"};

// Finds the name by linear search and falls back to ZIP, so a compression name carried over from
// another format, such as "lzw", still gives a valid lossless setting.
Imf::Compression
CompressionNamed(const std::string& name)
{
    for (int i = 0; i < int(std::size(kCompressions)); ++i)
        if (name == kCompressions[i])
            return Imf::Compression(i);
    return Imf::ZIP_COMPRESSION;
}

// Header entries that describe the layout; the writer sets them itself.
bool
Structural(const std::string& name)
{
    // ExrEncode skips each of these when it restores raw attributes, because stale values from the
    // input would contradict the windows, channels and compression it has just set. ExrDecode uses
    // the same list with two exceptions.
    static const char* const kNames[] = {"channels", "compression", "dataWindow", "displayWindow",
                                         "lineOrder", "tiles", "chunkCount", "type", "name",
                                         "version", "maxSamplesPerPixel"};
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

// The same answer for any path; the problem string is left untouched. mixedChannels goes with the
// per-channel types that ExrDecode keeps and ExrEncode writes.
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

ImageData
ExrDecode(const SourceFile& source, Notes&)
{
    const std::filesystem::path path   = source.name;
    const std::vector<std::byte>& file = source.bytes;
    ImageData image;
    try {
        MemoryIn stream(file.data(), file.size());
        Imf::InputFile in(stream);
        const Imf::Header& header = in.header();
        // A file without a type attribute passes, as older single-part files have none. The
        // domain_error leaves through its own catch clause below.
        if (header.hasType() && header.type() != Imf::SCANLINEIMAGE
            && header.type() != Imf::TILEDIMAGE)
            throw std::domain_error("deep data");
        Imath::Box2i dw = header.dataWindow(), disp = header.displayWindow();
        image.format        = "openexr";
        // OpenEXR windows include their last pixel, hence the + 1: min.x 0 and max.x 1919 give a
        // width of 1920. ExrEncode subtracts it again.
        image.dataWindow    = {dw.min.x, dw.min.y, dw.max.x - dw.min.x + 1, dw.max.y - dw.min.y + 1};
        image.displayWindow = {disp.min.x, disp.min.y, disp.max.x - disp.min.x + 1,
                               disp.max.y - disp.min.y + 1};
        if (image.dataWindow.width <= 0 || image.dataWindow.height <= 0)
            throw ImageError(path.string() + ": holds no pixels");
        if (image.dataWindow.width > 65535 || image.dataWindow.height > 65535
            || image.displayWindow.width > 65535 || image.displayWindow.height > 65535)
            throw ImageError(path.string() + ": is larger than 65535 pixels on a side");
        // The library lists channels sorted by name, so an RGBA file arrives as A, B, G, R. This
        // order is also the order of the samples within each pixel of the buffer.
        for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
            const Imf::Channel& ch = c.channel();
            if (ch.xSampling != 1 || ch.ySampling != 1 || ch.type == Imf::UINT)
                throw std::domain_error("subsampled or integer channels");
            image.channels.push_back(c.name());
            image.channelTypes.push_back(ch.type == Imf::HALF ? SampleType::Half
                                                              : SampleType::Float);
        }
        if (image.channels.empty())
            throw ImageError(path.string() + ": holds no channels");
        // One buffer holds one sample type. If half and float channels are mixed, everything is
        // read as float, which holds each half value exactly, and channelTypes remembers what each
        // channel was so that ExrEncode can store it that way again.
        bool same = std::all_of(image.channelTypes.begin(), image.channelTypes.end(),
                                [&](SampleType t) { return t == image.channelTypes.front(); });
        image.sample = same ? image.channelTypes.front() : SampleType::Float;
        // Comes after image.sample is settled, which the pixel size depends on, and before the
        // resize below allocates memory for the declared dimensions.
        source.checkDeclaredSize(uint64_t(image.dataWindow.width),
                                 uint64_t(image.dataWindow.height), image.pixelSize());
        // An empty list means that all channels have the type image.sample; ExrEncode reads it so.
        if (same)
            image.channelTypes.clear();
        image.bitsPerSample = int(SampleSize(image.sample)) * 8;
        // Only a channel named exactly "A" counts as alpha; one inside a layer, such as
        // "diffuse.A", stays an ordinary channel.
        for (size_t c = 0; c < image.channels.size(); ++c)
            if (image.channels[c] == "A")
                image.alphaChannel = int(c);
        image.associatedAlpha = image.alphaChannel >= 0;

        size_t sampleSize = SampleSize(image.sample), pixelSize = image.pixelSize();
        size_t rowBytes   = pixelSize * size_t(image.dataWindow.width);
        image.pixels.resize(rowBytes * size_t(image.dataWindow.height));
        Imf::FrameBuffer buffer;
        // The library finds a sample at base + x * pixelSize + y * rowBytes with x and y in data
        // window coordinates, so base is moved back by the window's origin. For a window starting
        // at (10, 5), 100 wide with 6-byte pixels, base is 60 + 3000 bytes before the buffer and
        // pixel (10, 5) lands on its first byte.
        char* base = reinterpret_cast<char*>(image.pixels.data()) - ptrdiff_t(dw.min.x) * ptrdiff_t(pixelSize)
                     - ptrdiff_t(dw.min.y) * ptrdiff_t(rowBytes);
        // Slices ask for the common type, not the file's own; the library converts half to float
        // while it reads.
        Imf::PixelType type = image.sample == SampleType::Half ? Imf::HALF : Imf::FLOAT;
        for (size_t c = 0; c < image.channels.size(); ++c)
            buffer.insert(image.channels[c],
                          Imf::Slice(type, base + c * sampleSize, pixelSize, rowBytes));
        in.setFrameBuffer(buffer);
        // Both line numbers are inclusive. Tiled files come through the same call, delivered as
        // scan lines.
        in.readPixels(dw.min.y, dw.max.y);

        for (auto a = header.begin(); a != header.end(); ++a) {
            std::string name = a.name();
            // Compression and line order are kept for whoever inspects the attributes, but
            // ExrEncode drops their raw form: the compression it writes comes from the plain
            // "compression" string.
            if (Structural(name) && name != "compression" && name != "lineOrder")
                continue;
            Attribute raw;
            raw.name = kRaw + name;
            raw.type = std::string("openexr:") + a.attribute().typeName();
            MemoryOut out(raw.data);
            // The 2 is the file format version that decides the value's byte layout; ExrEncode
            // passes the same number to readValueFrom, and the two must agree.
            a.attribute().writeValueTo(out, 2);
            image.attributes.push_back(std::move(raw));
            if (auto* s = dynamic_cast<const Imf::StringAttribute*>(&a.attribute())) {
                std::string as = name;
                for (const auto& [exr, common] : kCommon)
                    if (name == exr)
                        as = common;
                image.setString(as, s->value());
            }
        }
        image.setString("compression", kCompressions[std::min<int>(header.compression(), 9)]);
        image.setFloat("PixelAspectRatio", header.pixelAspectRatio());
        if (Imf::hasXDensity(header)) {
            // xDensity is horizontal pixels per inch, and the vertical figure follows from the
            // pixel shape: 72 with a pixel aspect ratio of 2 gives a YResolution of 144.
            float x = Imf::xDensity(header);
            image.setFloat("XResolution", x);
            image.setFloat("YResolution", x * header.pixelAspectRatio());
            image.setString("ResolutionUnit", "inch");
        }
    } catch (const std::domain_error&) {
        // Has to be caught ahead of std::exception, which would turn this request for the general
        // codec into a plain read failure.
        throw;
    } catch (const ImageError&) {
        // Already begins with the path, so it goes on unwrapped.
        throw;
    } catch (const std::exception& e) {
        throw ImageError(path.string() + ": cannot read: " + e.what());
    }
    return image;
}

std::vector<std::byte>
ExrEncode(const std::filesystem::path& path, const ImageData& image, Notes&)
{
    if (image.sample != SampleType::Half && image.sample != SampleType::Float)
        throw ImageError(path.string() + ": cannot write: OpenEXR is written as half or float");
    const Window& d = image.dataWindow;
    const Window& s = image.displayWindow;
    // The display window comes first in this constructor, the data window second. Both are
    // converted back to inclusive corners.
    Imf::Header header(Imath::Box2i({s.x, s.y}, {s.x + s.width - 1, s.y + s.height - 1}),
                       Imath::Box2i({d.x, d.y}, {d.x + d.width - 1, d.y + d.height - 1}));
    std::string compression = image.string("compression");
    header.compression()    = compression.empty() ? Imf::ZIP_COMPRESSION : CompressionNamed(compression);
    float aspect            = 1;
    if (image.getFloat("PixelAspectRatio", aspect) && aspect > 0)
        header.pixelAspectRatio() = aspect;

    try {
        // Attributes as an OpenEXR stored them, then the common ones by name.
        for (const Attribute& a : image.attributes) {
            // Both prefixes are required: the name says the value came from an OpenEXR header, the
            // type says which attribute class can parse its bytes.
            if (a.name.rfind(kRaw, 0) != 0 || a.type.rfind("openexr:", 0) != 0)
                continue;
            std::string name = a.name.substr(std::strlen(kRaw));
            if (Structural(name))
                continue;
            // The 8 is the length of "openexr:", so "openexr:chromaticities" creates an empty
            // chromaticities attribute, which readValueFrom then fills.
            std::unique_ptr<Imf::Attribute> value(
                Imf::Attribute::newAttribute(a.type.substr(8).c_str()));
            MemoryIn in(a.data.data(), a.data.size());
            value->readValueFrom(in, int(a.data.size()), 2);
            // Replaces an entry of the same name, so a stored pixelAspectRatio wins over the one
            // set from PixelAspectRatio above.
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
        // Needed only if no raw xDensity was restored. It must be per inch, so 100 pixels per cm
        // become 254; a missing unit is taken as inches.
        if (header.find("xDensity") == header.end() && image.getFloat("XResolution", x) && x > 0
            && image.string("ResolutionUnit") != "none")
            Imf::addXDensity(header, image.string("ResolutionUnit") == "cm" ? x * 2.54f : x);

        size_t sampleSize = SampleSize(image.sample), pixelSize = image.pixelSize();
        size_t rowBytes   = pixelSize * size_t(d.width);
        Imf::PixelType type = image.sample == SampleType::Half ? Imf::HALF : Imf::FLOAT;
        for (size_t c = 0; c < image.channels.size(); ++c) {
            // The header declares each channel's stored type, not the buffer's. The slices built
            // below have to match it channel by channel.
            SampleType stored = image.channelTypes.empty() ? image.sample : image.channelTypes[c];
            header.channels().insert(image.channels[c],
                                     Imf::Channel(stored == SampleType::Half ? Imf::HALF : Imf::FLOAT));
        }
        std::vector<std::byte> bytes;
        MemoryOut stream(bytes);
        Imf::OutputFile out(stream, header);
        Imf::FrameBuffer buffer;
        const char* base = reinterpret_cast<const char*>(image.pixels.data())
                           - ptrdiff_t(d.x) * ptrdiff_t(pixelSize) - ptrdiff_t(d.y) * ptrdiff_t(rowBytes);
        // OpenEXR writes a channel only from a slice of its own type: a half
        // channel among float ones is converted into a plane of its own.
        std::vector<std::vector<Imath::half>> planes;
        // The slices point into these planes, so they must live until writePixels has run.
        planes.reserve(image.channels.size());
        size_t count = size_t(d.width) * size_t(d.height);
        for (size_t c = 0; c < image.channels.size(); ++c) {
            SampleType stored = image.channelTypes.empty() ? image.sample : image.channelTypes[c];
            if (stored == SampleType::Half && image.sample == SampleType::Float) {
                std::vector<Imath::half>& plane = planes.emplace_back(count);
                for (size_t i = 0; i < count; ++i) {
                    float v;
                    // Samples are interleaved: with four float channels, channel 2 of pixel 10
                    // lies at 10 * 16 + 2 * 4 = byte 168. Copying avoids reading a float through a
                    // byte pointer.
                    std::memcpy(&v, image.pixels.data() + i * pixelSize + c * sampleSize, 4);
                    plane[i] = Imath::half(v);
                }
                // The same shift by the window's origin as for base, but with the plane's own
                // strides: 2 bytes a sample and width * 2 a row, as it holds a single channel.
                const char* planeBase = reinterpret_cast<const char*>(plane.data())
                                        - ptrdiff_t(d.x) * 2 - ptrdiff_t(d.y) * ptrdiff_t(d.width) * 2;
                buffer.insert(image.channels[c],
                              Imf::Slice(Imf::HALF, const_cast<char*>(planeBase), 2,
                                         size_t(d.width) * 2));
            } else {
                // The buffer already has the stored type, so the slice reads it in place. The
                // const_cast is there because Slice takes a mutable pointer; writing only reads
                // through it.
                buffer.insert(image.channels[c],
                              Imf::Slice(type, const_cast<char*>(base) + c * sampleSize, pixelSize,
                                         rowBytes));
            }
        }
        out.setFrameBuffer(buffer);
        // Takes a number of lines, not a last line, and starts at the top of the data window.
        out.writePixels(d.height);
        return bytes;
    } catch (const std::exception& e) {
        throw ImageError(path.string() + ": cannot encode: " + e.what());
    }
}

// The entries are positional: version, traits, decode, encode.
const CodecPlugin kPlugin = {kCodecPluginVersion, ExrTraits, ExrDecode, ExrEncode};

}  // namespace

}  // namespace tintpick

// C linkage gives the function a plain name to look up. The JPEG codec defines the same name, so
// the two cannot be linked into one binary. The table is static: the caller does not free it, and
// it lasts as long as the library is loaded.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
