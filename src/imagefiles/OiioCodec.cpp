// OiioCodec.cpp: every format but PNG through OpenImageIO, encoding into
// memory; the library tintpick_oiio.so (CodecPlugin.h).

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tintpick {

namespace {

// Reads and writes images through OpenImageIO and hands the three entry points, traits, decode and
// encode, to the host in one table. Decoding opens a named file, a temporary copy standing in
// where the source is not a regular file, checks the header, then fills an ImageData with one
// interleaved sample type. Encoding rebuilds an ImageSpec from such an ImageData and collects the
// encoded file in a memory buffer. Attributes travel between the two as type text plus raw bytes
// or strings. Failures to decode or encode are thrown as ImageError, while remarks that do not
// stop the work go into the notes.
OIIO::TypeDesc
ToOiio(SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return OIIO::TypeDesc::UINT8;
    case SampleType::UInt16: return OIIO::TypeDesc::UINT16;
    case SampleType::Half: return OIIO::TypeDesc::HALF;
    case SampleType::Float: return OIIO::TypeDesc::FLOAT;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return OIIO::TypeDesc::UINT8;
}

// The type pixels are read in, for a type a file stores.
SampleType
FromOiio(OIIO::TypeDesc t)
{
    // Signed types share the unsigned type of the same width; the library converts the samples
    // when read_image asks for that type.
    if (t == OIIO::TypeDesc::UINT8 || t == OIIO::TypeDesc::INT8)
        return SampleType::UInt8;
    if (t == OIIO::TypeDesc::UINT16 || t == OIIO::TypeDesc::INT16)
        return SampleType::UInt16;
    if (t == OIIO::TypeDesc::HALF)
        return SampleType::Half;
    return SampleType::Float;  // float, double, 32-bit integers
}

// Attributes that describe the pixels as the reading library laid them
// out; the writer sets them from the ImageData itself.
bool
DescribesLayout(const std::string& name)
{
    static const char* const kLayout[] = {
        "oiio:BitsPerSample", "oiio:UnassociatedAlpha", "oiio:subimages", "oiio:Movie",
        "oiio:ioproxy", "tiff:PhotometricInterpretation", "tiff:ExtraSamples",
        "tiff:Compression", "dpx:ImageDescriptor", "openexr:chunkCount", "png:ColorType"};
    for (const char* n : kLayout)
        if (name == n)
            return true;
    // A match at position 0 makes this a prefix test, so thumbnail_width is dropped but
    // my_thumbnail_width is kept.
    return name.rfind("thumbnail_", 0) == 0;
}

void
ReadAttributes(const OIIO::ImageSpec& imageSpec, ImageData& image)
{
    for (const OIIO::ParamValue& p : imageSpec.extra_attribs) {
        std::string name = p.name().string();
        if (DescribesLayout(name))
            continue;
        Attribute a;
        a.name = name;
        // The type is kept as text, such as float[2], which WriteAttributes parses back with
        // fromstring.
        a.type = p.type().c_str();
        // String values are stored as ustring handles, pointers into a table of this process, so
        // the text has to be copied out instead of the raw bytes.
        if (p.type().basetype == OIIO::TypeDesc::STRING) {
            for (int i = 0; i < p.nvalues() * int(p.type().numelements()); ++i)
                a.strings.emplace_back(static_cast<const OIIO::ustring*>(p.data())[i].string());
        } else if (p.type().basetype == OIIO::TypeDesc::PTR) {
            continue;  // a pointer means nothing in another process
        } else {
            size_t size = p.datasize();
            a.data.resize(size);
            std::memcpy(a.data.data(), p.data(), size);
        }
        image.attributes.push_back(std::move(a));
    }
}

void
WriteAttributes(const ImageData& image, OIIO::ImageSpec& imageSpec)
{
    for (const Attribute& a : image.attributes) {
        OIIO::TypeDesc type;
        // fromstring returns the number of characters it understood; 0 means no type was
        // recognised, and the attribute is skipped.
        if (type.fromstring(a.type) == 0)
            continue;
        if (type.basetype == OIIO::TypeDesc::STRING) {
            std::vector<OIIO::ustring> values;
            for (const std::string& s : a.strings)
                values.emplace_back(s);
            // The library reads as many values from the pointer as the type declares, so a shorter
            // list would be read past its end. The byte count below is checked for the same
            // reason: a float[2] must come with exactly 8 bytes.
            if (values.size() != type.numelements())
                continue;
            imageSpec.attribute(a.name, type, values.data());
        } else {
            if (a.data.size() != type.size())
                continue;
            imageSpec.attribute(a.name, type, a.data.data());
        }
    }
}




// Creates a writer for the path only to ask its format name and whether it takes alpha; nothing is
// opened or written. If no writer matches, problem is filled and the default traits are returned,
// so a caller must look at problem first.
FormatTraits
OiioTraits(const std::filesystem::path& path, std::string& problem)
{
    FormatTraits traits;
    auto out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        OIIO::geterror();  // clear it
        std::string ext = path.extension().string();
        problem = ext.empty() ? "the file name has no extension to choose a format by"
                              : "'" + ext + "' is not an image format this tool writes";
        return traits;
    }
    traits.name  = out->format_name();
    traits.alpha = out->supports("alpha");
    using S      = SampleType;
    if (traits.name == "png") {
        traits.samples = {S::UInt8, S::UInt16};
    } else if (traits.name == "tiff") {
        traits.samples       = {S::UInt8, S::UInt16, S::Float};
        traits.extraChannels = true;
        traits.bitsPerSample = true;
    } else if (traits.name == "openexr") {
        traits.samples       = {S::Half, S::Float};
        traits.extraChannels = true;
        traits.mixedChannels = true;
        traits.windows       = true;
        traits.associated    = true;
    } else if (traits.name == "dpx") {
        traits.samples       = {S::UInt8, S::UInt16};
        traits.bitsPerSample = true;
    } else {
        // Any other format is offered 8-bit samples only, whatever its writer could take.
        traits.samples = {S::UInt8};
    }
    return traits;
}



// A FIFO's or standard input's bytes in a private temporary file, for the
// readers that open files by name; removed when it goes out of scope.
class StreamCopy {
public:
    explicit StreamCopy(const SourceFile& source)
    {
        std::string folder = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                                              : "/tmp";
        // The extension is kept at the end of the name because the library uses it as a hint for
        // choosing a reader. mkstemps is told its length so that it finds the X's before it: for
        // input-XXXXXX.exr the suffix is 4 characters.
        std::string name = folder + "/tintpick-input-XXXXXX" + source.path.extension().string();
        // mkstemps overwrites the X's in place, so it needs a writable, zero-terminated buffer;
        // the real name is known only after the call.
        std::vector<char> text(name.begin(), name.end());
        text.push_back(0);
        int fd = ::mkstemps(text.data(), int(source.path.extension().string().size()));
        if (fd < 0)
            throw ImageError(source.name + ": cannot read: no temporary file for it in " + folder
                             + ": " + std::strerror(errno));
        m_path = text.data();
        size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on from done until all are
        // out; an interrupted call is simply repeated.
        while (done < source.bytes.size()) {
            ssize_t n = ::write(fd, source.bytes.data() + done, source.bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Saved first, because close and unlink may change errno. The file is removed here
                // by hand, since a destructor does not run for an object whose constructor throws.
                int error = errno;
                ::close(fd);
                ::unlink(m_path.c_str());
                throw ImageError(source.name + ": cannot read: cannot copy it to " + folder + ": "
                                 + std::strerror(error));
            }
            done += size_t(n);
        }
        ::close(fd);
    }
    ~StreamCopy() { ::unlink(m_path.c_str()); }
    // Two copies would both own the one file, and the first to go would remove it under the other.
    StreamCopy(const StreamCopy&)            = delete;
    StreamCopy& operator=(const StreamCopy&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

ImageData
OiioDecode(const SourceFile& source, Notes& notes)
{
    // This is the name shown in messages; the file actually opened is source.path or the temporary
    // copy.
    const std::filesystem::path path = source.name;
    // Declared before the reader, so it is destroyed after it and the temporary file outlasts the
    // reading.
    std::optional<StreamCopy> copy;
    if (!source.regular)
        copy.emplace(source);
    OIIO::ImageSpec config;
    // Asks the reader to leave colours unmultiplied where the file stores them so; whether that
    // holds for this file is read back from the spec below.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(copy ? copy->path() : source.path.string(), &config);
    if (!in) {
        std::string why = OIIO::geterror();
        throw ImageError(path.string() + ": cannot read: "
                         + (why.empty() ? "not an image format this tool reads" : why));
    }
    const OIIO::ImageSpec& imageSpec = in->spec();
    if (imageSpec.width <= 0 || imageSpec.height <= 0 || imageSpec.nchannels <= 0)
        throw ImageError(path.string() + ": holds no pixels");
    if (imageSpec.width > 65535 || imageSpec.height > 65535 || imageSpec.full_width > 65535
        || imageSpec.full_height > 65535)
        throw ImageError(path.string() + ": is larger than 65535 pixels on a side");
    // Must come before the pixel buffer is allocated, so that the header's claim is checked first.
    // pixel_bytes(true) counts a pixel in the file's own channel types, not in the type it is
    // converted to.
    source.checkDeclaredSize(uint64_t(imageSpec.width), uint64_t(imageSpec.height),
                             imageSpec.pixel_bytes(true));

    ImageData image;
    image.format        = in->format_name();
    image.dataWindow    = {imageSpec.x, imageSpec.y, imageSpec.width, imageSpec.height};
    image.displayWindow = {imageSpec.full_x, imageSpec.full_y, imageSpec.full_width, imageSpec.full_height};
    image.channels.assign(imageSpec.channelnames.begin(), imageSpec.channelnames.end());
    // The library may list fewer names than there are channels; the missing ones become empty here
    // and are then named by index, such as channel3.
    image.channels.resize(imageSpec.nchannels);
    for (int c = 0; c < imageSpec.nchannels; ++c)
        if (image.channels[c].empty())
            image.channels[c] = "channel" + std::to_string(c);
    image.alphaChannel = imageSpec.alpha_channel;
    // Where the reader marks no alpha, the last of two or of four channels is taken for it; with
    // other counts the image stays without one.
    if (image.alphaChannel < 0 && (imageSpec.nchannels == 2 || imageSpec.nchannels == 4))
        image.alphaChannel = imageSpec.nchannels == 2 ? 1 : 3;
    // False also when there is no alpha at all, which is why OiioEncode tests alphaChannel before
    // it relies on this.
    image.associatedAlpha = image.alphaChannel >= 0
                            && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;

    // channelformats is filled only when channels differ in type. Three half channels and a float
    // one give Float as the common sample type and keep all four entries in channelTypes; if all
    // map to one type, as int16 beside uint16 does, the list is cleared.
    if (!imageSpec.channelformats.empty()) {
        bool allSame = true;
        for (OIIO::TypeDesc t : imageSpec.channelformats) {
            image.channelTypes.push_back(FromOiio(t));
            allSame = allSame && FromOiio(t) == image.channelTypes.front();
        }
        image.sample = allSame ? image.channelTypes.front() : SampleType::Float;
        if (allSame)
            image.channelTypes.clear();
    } else {
        image.sample = FromOiio(imageSpec.format);
    }
    // A 10-bit file read into UInt16 reports 10 here; without the attribute the full width of the
    // sample type, 16, is used.
    image.bitsPerSample = imageSpec.get_int_attribute("oiio:BitsPerSample",
                                                 int(SampleSize(image.sample)) * 8);
    ReadAttributes(imageSpec, image);

    // The cast comes first so that the whole product is computed in size_t and not in int.
    image.pixels.resize(size_t(imageSpec.width) * imageSpec.height * image.pixelSize());
    // Reads the first subimage at its full resolution, all channels, converted to the one type the
    // buffer was sized for.
    if (!in->read_image(0, 0, 0, imageSpec.nchannels, ToOiio(image.sample), image.pixels.data()))
        throw ImageError(path.string() + ": cannot read: " + in->geterror());
    in->close();
    // What the format's library said in passing, such as a JPEG that ends early.
    for (std::string said : {in->geterror(), OIIO::geterror()})
        if (!said.empty())
            notes.push_back(said);
    return image;
}



std::vector<std::byte>
OiioEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    auto out = OIIO::ImageOutput::create(path.string());
    if (!out)
        throw ImageError(path.string() + ": cannot write: " + OIIO::geterror());
    int channels = int(image.channels.size());
    OIIO::ImageSpec imageSpec(image.dataWindow.width, image.dataWindow.height, channels,
                         ToOiio(image.sample));
    imageSpec.x           = image.dataWindow.x;
    imageSpec.y           = image.dataWindow.y;
    imageSpec.full_x      = image.displayWindow.x;
    imageSpec.full_y      = image.displayWindow.y;
    imageSpec.full_width  = image.displayWindow.width;
    imageSpec.full_height = image.displayWindow.height;
    imageSpec.channelnames.assign(image.channels.begin(), image.channels.end());
    imageSpec.alpha_channel = image.alphaChannel;
    // These are the types stored in the file; the pixels handed over are still all of
    // image.sample, and the library converts them channel by channel.
    if (!image.channelTypes.empty())
        for (SampleType t : image.channelTypes)
            imageSpec.channelformats.push_back(ToOiio(t));
    // Comes before the alpha and bit depth settings below, so that those, taken from the
    // ImageData, have the last word, and before the TIFF step, which removes some of what is added
    // here.
    WriteAttributes(image, imageSpec);
    if (std::string(out->format_name()) == "tiff") {
        // OpenImageIO's TIFF writer cannot write an Exif block into memory
        // (the file it gives has no readable first directory), and it makes
        // one of these.
        bool exif = false;
        for (const OIIO::ParamValue& p : imageSpec.extra_attribs) {
            std::string name = p.name().string();
            exif = exif || ((name.rfind("Exif:", 0) == 0 || name.rfind("GPS:", 0) == 0)
                            && name != "Exif:ImageHistory");
        }
        // Names are gathered first and erased afterwards, because erasing changes the list being
        // walked.
        std::vector<std::string> drop;
        for (const OIIO::ParamValue& p : imageSpec.extra_attribs) {
            std::string name = p.name().string();
            if (((name.rfind("Exif:", 0) == 0 || name.rfind("GPS:", 0) == 0)
                 && name != "Exif:ImageHistory")
                || name == "oiio:ColorSpace")
                drop.push_back(name);
        }
        for (const std::string& name : drop)
            imageSpec.erase_attribute(name);
        if (exif)
            notes.push_back("the Exif block is left out: this tool does not write Exif into TIFF");
    }
    if (image.alphaChannel >= 0 && !image.associatedAlpha)
        imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    // Set only when the depth differs from the sample type's own, such as 10 bits held in UInt16.
    if (image.bitsPerSample != int(SampleSize(image.sample)) * 8)
        imageSpec.attribute("oiio:BitsPerSample", image.bitsPerSample);

    std::vector<unsigned char> buffer;
    OIIO::Filesystem::IOVecOutput memory(buffer);
    if (!out->supports("ioproxy"))
        throw ImageError(path.string() + ": cannot write: the " + out->format_name()
                         + " writer cannot write into memory");
    // The proxy has to be in place before open, or the writer would create a file at path.
    if (!out->set_ioproxy(&memory))
        throw ImageError(path.string() + ": cannot write: " + out->geterror());
    // close belongs to the chain because a writer may finish its output only there; the buffer is
    // complete once all three have succeeded.
    bool ok = out->open(path.string(), imageSpec)
              && out->write_image(ToOiio(image.sample), image.pixels.data()) && out->close();
    if (!ok)
        throw ImageError(path.string() + ": cannot encode: " + out->geterror());
    std::vector<std::byte> bytes(buffer.size());
    std::memcpy(bytes.data(), buffer.data(), buffer.size());
    return bytes;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, OiioTraits, OiioDecode, OiioEncode};

}  // namespace

}  // namespace tintpick

// C linkage keeps the symbol's name unmangled, so it can be looked up by name in the loaded
// library. The table is static: the caller does not free it, and the pointer holds only while the
// library stays loaded.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
