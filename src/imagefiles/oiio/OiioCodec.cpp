// OiioCodec.cpp: every format that has no codec of its own, through
// OpenImageIO; the library tintpick_oiio.so (CodecPlugin.h).
//
// Reading takes the first image of the file, band by band as its rows
// arrive, so a file that ends early costs what it holds; the other images
// (an animation's frames, an icon's sizes, a document's layers) and the
// smaller MIP levels are left out with a note. What each reader leaves
// unsaid is settled here: a channel count without names is grey, grey and
// alpha, RGB or RGBA, and an alpha channel the reader places past the last
// channel (GIF) is found by its name. Where a reader would allocate before
// its header can be checked, fill what a file lacks with black, or run past
// its own buffer, the file's bytes are checked first (CheckBeforeOpening,
// CheckFileHoldsIt).
//
// Writing goes by a table of what each of OpenImageIO's writers takes whole
// (the channel counts and sample types it gives back as they were given),
// so that no writer sees a layout it would refuse, mangle or abort on; the
// layout chosen by core/OutputLayout.h is checked against the table once more
// before the writer is called. Writers that cannot write into memory
// write a private temporary file, read back at once. A writer that does
// not give back what it wrote (JPEG 2000 in some versions writes the
// header alone) is found by a small trial the first time its format is
// asked for, and the format is refused before anything renders.

#include "BmpProfile.h"
#include "FileComments.h"
#include "PsdResources.h"
#include "GifBlocks.h"
#include "imagefiles/core/TiffBlocks.h"
#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/core/TextEncoding.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace tintpick {

namespace {

// The first line of what OpenImageIO says, and how many more it said: a
// reader that meets the end of a file can say so once for every row and
// channel (a 285-byte PSD gave 131,012 lines of the same).
std::string
FirstLine(const std::string& said)
{
    std::string text = said;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t end = text.find('\n');
    if (end == std::string::npos)
        return text;
    size_t more = size_t(std::count(text.begin() + long(end), text.end(), '\n'));
    std::string first = text.substr(0, end);
    while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back())))
        first.pop_back();
    return first + " (and " + std::to_string(more) + " more line" + (more > 1 ? "s" : "") + ")";
}

OIIO::TypeDesc
ToOiio(SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return OIIO::TypeDesc::UINT8;
    case SampleType::UInt16: return OIIO::TypeDesc::UINT16;
    case SampleType::Half: return OIIO::TypeDesc::HALF;
    case SampleType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::UINT8;
}

// The type pixels are read in, for a type a file stores.
SampleType
FromOiio(OIIO::TypeDesc t)
{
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
        a.type = p.type().c_str();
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
        if (type.fromstring(a.type) == 0)
            continue;
        if (type.basetype == OIIO::TypeDesc::STRING) {
            std::vector<OIIO::ustring> values;
            for (const std::string& s : a.strings)
                values.emplace_back(s);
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

// What one of OpenImageIO's writers takes whole, found by writing every
// layout and reading it back (OpenImageIO 2.4); layouts it would refuse,
// change or abort on (the DPX writer asserts on two channels) are widened
// before they reach it.
struct Writer {
    const char* name;
    std::vector<SampleType> samples;
    bool grey, greyAlpha, alpha;
    // Why the pixels written differ from the ones given, or null.
    const char* lossy = nullptr;
};

const Writer*
FindWriter(const std::string& name)
{
    using S = SampleType;
    static const Writer kWriters[] = {
        {"bmp", {S::UInt8}, true, false, true},
        {"dpx", {S::UInt8, S::UInt16}, true, false, true},
        {"fits", {S::UInt8, S::Float}, true, false, false},  // no alpha as such
        {"hdr", {S::Float}, false, false, false,
         "hdr files hold each colour as 8 bits and an exponent shared by the three: values differ "
         "slightly from the rendered ones"},
        {"heif", {S::UInt8}, false, false, true,
         "heif files are written lossy: values differ slightly from the rendered ones"},
        {"ico", {S::UInt8}, false, false, true},
        {"iff", {S::UInt8, S::UInt16}, false, false, true},
        {"jpeg", {S::UInt8}, true, false, false},
        {"jpeg2000", {S::UInt8, S::UInt16}, true, false, true},
        {"pnm", {S::UInt8}, true, false, false},
        {"rla", {S::UInt8, S::UInt16, S::Float}, true, true, true},
        {"sgi", {S::UInt8, S::UInt16}, true, true, true},
        {"targa", {S::UInt8}, true, true, true},
    };
    for (const Writer& w : kWriters)
        if (name == w.name)
            return &w;
    return nullptr;
}

// OpenImageIO's FITS reader and writer (2.4) put each row one row off,
// the reader giving a black top row and losing the last, the writer
// storing one garbage row and losing one: FITS is neither read nor written.
std::string
FitsProblem(bool reading)
{
    int v = OIIO::openimageio_version();
    std::string version = std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "."
                          + std::to_string(v % 100);
    return std::string("OpenImageIO's fits ") + (reading ? "reader" : "writer") + " (OpenImageIO "
           + version + ") puts every row one row off and loses the last, so FITS files are not "
           + (reading ? "read" : "written");
}

// Formats OpenImageIO writes that are no picture files, and why.
const char*
NotAPictureFile(const std::string& name)
{
    if (name == "null")
        return "OpenImageIO's null format keeps no pixels";
    if (name == "term")
        return "OpenImageIO's term format draws on a terminal";
    if (name == "zfile")
        return "zfile files hold one depth channel, not a picture";
    return nullptr;
}

// A failure of the scratch folder ($TMPDIR), not of a reader or writer: no
// room, no permission. Never kept as a writer's verdict: the next try may
// find room.
class ScratchError : public ImageError {
public:
    ScratchError(const std::string& forFile, std::string reason)
        : ImageError(forFile + ": " + reason), reason(std::move(reason))
    {
    }
    std::string reason;  // the message without the file's name
};

// The folder scratch files go to, and its name for messages.
std::string
ScratchFolder()
{
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

std::string
ScratchFolderText()
{
    const char* env = std::getenv("TMPDIR");
    return env && *env ? "$TMPDIR (" + std::string(env) + ")" : "/tmp";
}

// A private file in $TMPDIR (else /tmp) for the readers and writers that
// work only on named files, its name ending in `extension` (some choose
// their encoding by it); removed when it goes out of scope.
class ScratchFile {
public:
    ScratchFile(const std::string& forFile, const std::string& extension)
    {
        std::string name   = ScratchFolder() + "/.tintpick-XXXXXX" + extension;
        std::vector<char> text(name.begin(), name.end());
        text.push_back(0);
        int fd = ::mkstemps(text.data(), int(extension.size()));
        if (fd < 0)
            throw ScratchError(forFile, "no temporary file for it in " + ScratchFolderText() + ": "
                                            + std::strerror(errno));
        ::close(fd);
        m_path = text.data();
    }
    ~ScratchFile() { ::unlink(m_path.c_str()); }
    ScratchFile(const ScratchFile&)            = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return m_path; }

    // Whether a writer that wrote the file with unchecked writes may have
    // been cut short by its folder filling up: room for another block
    // after it is the proof that it was not. Throws ScratchError naming
    // `forFile` when there is none.
    void checkRoom(const std::string& forFile) const
    {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            int error = errno;
            if (fd >= 0)
                ::close(fd);
            throw ScratchError(forFile, "its temporary file in " + ScratchFolderText()
                                            + " cannot be checked: " + std::strerror(error));
        }
        std::vector<char> block(size_t(std::max<blksize_t>(st.st_blksize, 4096)) + 1);
        ssize_t n;
        do
            n = ::pwrite(fd, block.data(), block.size(), st.st_size);
        while (n < 0 && errno == EINTR);
        int error = n < 0 ? errno : n < ssize_t(block.size()) ? ENOSPC : 0;
        (void)!::ftruncate(fd, st.st_size);
        ::close(fd);
        if (error == ENOSPC || error == EDQUOT)
            throw ScratchError(forFile, "no room for its temporary file in " + ScratchFolderText()
                                            + ", so it may be cut short: "
                                            + std::strerror(error));
    }

    // Replaces what the file holds; false with errno set on failure.
    bool fill(std::span<const std::byte> bytes) const
    {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return false;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                int error = n < 0 ? errno : ENOSPC;
                ::close(fd);
                errno = error;
                return false;
            }
            done += size_t(n);
        }
        return ::close(fd) == 0;
    }

    // What the file holds; false with errno set on failure.
    bool take(std::vector<std::byte>& bytes) const
    {
        int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bytes.clear();
        std::byte buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int error = errno;
                ::close(fd);
                errno = error;
                return false;
            }
            if (n == 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::close(fd);
        return true;
    }

private:
    std::string m_path;
};

std::string
LowerExtension(const std::filesystem::path& path)
{
    std::string e = path.extension().string();
    for (char& c : e)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::vector<std::byte> Encode(const std::filesystem::path& path, const ImageData& image,
                              Notes& notes);

// Why OpenImageIO's writer for `path`'s format cannot be used, or "": a
// small picture is written and must be read back at its size. Asked once
// per format and extension in a process.
std::string
TrialProblem(const std::filesystem::path& path, const std::string& name, SampleType sample)
{
    static std::mutex lock;
    static std::map<std::string, std::string> found;
    std::string key = name + LowerExtension(path);
    std::lock_guard<std::mutex> hold(lock);
    if (auto known = found.find(key); known != found.end())
        return known->second;

    ImageData trial;
    trial.channels   = {"R", "G", "B"};
    trial.dataWindow = trial.displayWindow = {0, 0, 3, 2};
    trial.sample        = sample;
    trial.bitsPerSample = int(SampleSize(sample)) * 8;
    trial.pixels.resize(3 * 2 * trial.pixelSize());  // black
    std::string problem;
    try {
        Notes ignored;
        std::vector<std::byte> bytes = Encode(path, trial, ignored);
        ScratchFile back(path.string(), LowerExtension(path));
        if (!back.fill(bytes))
            throw ScratchError(path.string(), "no room for a temporary file in "
                                                  + ScratchFolderText() + ": "
                                                  + std::strerror(errno));
        auto in = OIIO::ImageInput::open(back.path());
        if (!in || in->spec().width != 3 || in->spec().height != 2 || in->spec().nchannels < 3) {
            std::string why = FirstLine(in ? in->geterror() : OIIO::geterror());
            while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back())))
                why.pop_back();
            problem = "OpenImageIO's " + name + " writer gives files that cannot be read back"
                      + (why.empty() ? std::string() : " (" + why + ")");
        }
    } catch (const ScratchError& e) {
        // The folder's fault, not the writer's: said as it is, and asked
        // again next time.
        OIIO::geterror();
        return e.reason;
    } catch (const std::exception& e) {
        problem = "OpenImageIO's " + name + " writer fails: " + e.what();
    }
    OIIO::geterror();  // clear what the trial left
    found[key] = problem;
    return problem;
}

FormatTraits
OiioTraits(const std::filesystem::path& path, std::string& problem)
{
    FormatTraits traits;
    std::string ext = path.extension().string();
    auto out        = OIIO::ImageOutput::create(path.string());
    if (!out) {
        OIIO::geterror();  // clear it
        problem = ext.empty() ? "the file name has no extension to choose a format by"
                              : "'" + ext + "' is not an image format this tool writes";
        return traits;
    }
    std::string name = out->format_name();
    if (const char* why = NotAPictureFile(name)) {
        problem = "'" + ext + "' is not an image format this tool writes: " + why;
        return traits;
    }
    if (name == "fits") {
        problem = "'" + ext + "' cannot be written here: " + FitsProblem(false);
        return traits;
    }
    using S = SampleType;
    if (name == "png") {
        traits.samples = {S::UInt8, S::UInt16};
        traits.alpha   = true;
    } else if (name == "tiff") {
        traits.samples       = {S::UInt8, S::UInt16, S::Float};
        traits.alpha         = true;
        traits.extraChannels = true;
        traits.bitsPerSample = true;
    } else if (name == "openexr") {
        traits.samples       = {S::Half, S::Float};
        traits.alpha         = true;
        traits.extraChannels = true;
        traits.mixedChannels = true;
        traits.windows       = true;
        traits.associated    = true;
    } else if (const Writer* w = FindWriter(name)) {
        traits.samples       = w->samples;
        traits.grey          = w->grey;
        traits.greyAlpha     = w->greyAlpha;
        traits.alpha         = w->alpha;
        traits.bitsPerSample = name == "dpx";
    } else {
        // A writer this table does not know (a newer OpenImageIO's): RGB or
        // RGBA at 8 bits, which every writer takes.
        traits.samples   = {S::UInt8};
        traits.grey      = false;
        traits.greyAlpha = false;
        traits.alpha     = out->supports("alpha");
    }
    std::string trial = TrialProblem(path, name, traits.samples.front());
    if (!trial.empty()) {
        problem = "'" + ext + "' cannot be written here: " + trial;
        return traits;
    }
    traits.name = name;
    return traits;
}

// The layouts FindWriter's writers take; anything else is refused before
// it reaches one (core/OutputLayout.h widens them, so this is the last guard).
void
CheckLayout(const std::filesystem::path& path, const std::string& name, const ImageData& image)
{
    const Writer* w = FindWriter(name);
    if (!w)
        return;
    int n     = int(image.channels.size());
    bool ok   = (n == 1 && w->grey) || (n == 2 && w->greyAlpha) || n == 3 || (n == 4 && w->alpha);
    bool type = std::find(w->samples.begin(), w->samples.end(), image.sample) != w->samples.end();
    if (!ok || !type)
        throw ImageError(path.string() + ": cannot write: " + name + " files hold no "
                         + std::to_string(n) + "-channel " + SampleTypeName(image.sample)
                         + " pictures");
}

// An 8-bit RGB picture with an opaque alpha channel added.
ImageData
WithOpaqueAlpha(const ImageData& image)
{
    ImageData rgba = image;
    rgba.channels.push_back("A");
    rgba.alphaChannel = 3;
    rgba.pixels.clear();
    rgba.pixels.reserve(image.pixels.size() / 3 * 4);
    for (size_t i = 0; i + 3 <= image.pixels.size(); i += 3) {
        rgba.pixels.insert(rgba.pixels.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
        rgba.pixels.push_back(std::byte {255});
    }
    return rgba;
}

std::vector<std::byte>
Encode(const std::filesystem::path& path, const ImageData& given, Notes& notes)
{
    auto out = OIIO::ImageOutput::create(path.string());
    // Icons go as 32-bit RGBA, which the ico reader reads whole (it gives
    // RGBA whatever the file holds, and misreads the transparency mask of
    // the other depths at some widths).
    std::optional<ImageData> rgba;
    if (out && std::string(out->format_name()) == "ico" && given.channels.size() == 3
        && given.sample == SampleType::UInt8)
        rgba = WithOpaqueAlpha(given);
    const ImageData& image = rgba ? *rgba : given;
    if (!out)
        throw ImageError(path.string() + ": cannot write: " + OIIO::geterror());
    std::string name = out->format_name();
    CheckLayout(path, name, image);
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
    if (!image.channelTypes.empty())
        for (SampleType t : image.channelTypes)
            imageSpec.channelformats.push_back(ToOiio(t));
    WriteAttributes(image, imageSpec);
    if (name == "tiff") {
        // OpenImageIO's TIFF writer cannot write an Exif block into memory
        // (the file it gives has no readable first directory), and it makes
        // one of these.
        bool exif = false;
        for (const OIIO::ParamValue& p : imageSpec.extra_attribs) {
            std::string attribute = p.name().string();
            exif = exif || ((attribute.rfind("Exif:", 0) == 0 || attribute.rfind("GPS:", 0) == 0)
                            && attribute != "Exif:ImageHistory");
        }
        std::vector<std::string> drop;
        for (const OIIO::ParamValue& p : imageSpec.extra_attribs) {
            std::string attribute = p.name().string();
            if (((attribute.rfind("Exif:", 0) == 0 || attribute.rfind("GPS:", 0) == 0)
                 && attribute != "Exif:ImageHistory")
                || attribute == "oiio:ColorSpace")
                drop.push_back(attribute);
        }
        for (const std::string& attribute : drop)
            imageSpec.erase_attribute(attribute);
        if (exif)
            notes.push_back("the Exif block is left out: this tool does not write Exif into TIFF");
    }
    if (image.alphaChannel >= 0 && !image.associatedAlpha)
        imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    if (image.bitsPerSample != int(SampleSize(image.sample)) * 8)
        imageSpec.attribute("oiio:BitsPerSample", image.bitsPerSample);
    if (const Writer* w = FindWriter(name); w && w->lossy)
        notes.push_back(w->lossy);

    // The HEIF writer copies each row at its encoder's stride, reading up
    // to that much past the end of the last row: it is given a padded copy.
    const std::byte* pixels = image.pixels.data();
    std::vector<std::byte> padded;
    if (name == "heif") {
        size_t rowBytes = size_t(image.dataWindow.width) * image.pixelSize();
        padded.resize(image.pixels.size() + rowBytes + 4096);
        std::memcpy(padded.data(), image.pixels.data(), image.pixels.size());
        pixels = padded.data();
    }
    auto write = [&](const std::string& target) {
        bool ok = out->open(target, imageSpec) && out->write_image(ToOiio(image.sample), pixels)
                  && out->close();
        if (!ok) {
            std::string why = FirstLine(out->geterror());
            throw ImageError(path.string() + ": cannot encode: "
                             + (why.empty() ? "the " + name + " writer failed" : why));
        }
    };
    std::vector<std::byte> bytes;
    if (out->supports("ioproxy")) {
        std::vector<unsigned char> buffer;
        OIIO::Filesystem::IOVecOutput memory(buffer);
        if (!out->set_ioproxy(&memory))
            throw ImageError(path.string() + ": cannot write: " + out->geterror());
        write(path.string());
        bytes.resize(buffer.size());
        std::memcpy(bytes.data(), buffer.data(), buffer.size());
    } else {
        // Named as the output is, for the writers that choose by the
        // extension (HEIF writes AV1 into .avif).
        ScratchFile scratch(path.string() + ": cannot write", LowerExtension(path));
        write(scratch.path());
        // Some of these writers do not check their writes.
        scratch.checkRoom(path.string() + ": cannot write");
        if (!scratch.take(bytes))
            throw ImageError(path.string() + ": cannot write: cannot read back its temporary file "
                             + scratch.path() + ": " + std::strerror(errno));
    }
    return bytes;
}

std::vector<std::byte>
OiioEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    return Encode(path, image, notes);
}

uint32_t
Le16(const std::vector<std::byte>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
}

uint32_t
Be16(const std::vector<std::byte>& b, size_t at)
{
    return uint32_t(b[at]) << 8 | uint32_t(b[at + 1]);
}

uint32_t
Be32(const std::vector<std::byte>& b, size_t at)
{
    return Be16(b, at) << 16 | Be16(b, at + 2);
}

[[noreturn]] void
EndsEarly(const SourceFile& source, const std::string& why)
{
    throw ImageError(source.name + ": cannot read: the file ends early: " + why);
}

// GIF: its reader makes a canvas of the logical screen as it opens the
// file, so the screen is checked against the limits first, and the first
// image's LZW data against the least that many pixels take (a 12-bit code
// stands for at most 4096 of them).
void
CheckGif(const SourceFile& source)
{
    const std::vector<std::byte>& b = source.bytes;
    uint32_t width = Le16(b, 6), height = Le16(b, 8);
    source.checkDeclaredSize(width, height, 4);
    size_t at = 13;
    if (uint8_t(b[10]) & 0x80)
        at += 3u << ((uint8_t(b[10]) & 7) + 1);
    while (at < b.size() && uint8_t(b[at]) == 0x21) {  // extensions
        at += 2;
        while (at < b.size() && b[at] != std::byte {0})
            at += size_t(uint8_t(b[at])) + 1;
        ++at;
    }
    if (at + 10 > b.size() || uint8_t(b[at]) != 0x2C)
        return;  // the reader says what is wrong
    uint64_t pixels = uint64_t(Le16(b, at + 5)) * Le16(b, at + 7);
    uint64_t least  = pixels / 4096 * 12 / 8;
    if (b.size() - at < least)
        EndsEarly(source, "its first image of " + std::to_string(Le16(b, at + 5)) + " x "
                              + std::to_string(Le16(b, at + 7)) + " pixels takes at least "
                              + FormatBytes(least) + ", and the file holds "
                              + FormatBytes(b.size()));
}

// JPEG 2000: every tile must come, each part within the file (OpenJPEG
// gives missing tiles as black, and a cut tile as what it has).
void
CheckJpeg2000(const SourceFile& source)
{
    const std::vector<std::byte>& b = source.bytes;
    size_t at = 0, end = b.size();
    if (b.size() >= 12 && Be32(b, 0) == 12 && Be32(b, 4) == 0x6A502020) {
        // Boxes, to the contiguous codestream.
        for (;;) {
            if (at + 8 > b.size())
                return;
            uint64_t size = Be32(b, at), head = 8;
            uint32_t type = Be32(b, at + 4);
            if (size == 1) {
                if (at + 16 > b.size())
                    return;
                size = uint64_t(Be32(b, at + 8)) << 32 | Be32(b, at + 12);
                head = 16;
            } else if (size == 0) {
                size = b.size() - at;
            }
            if (size < head)
                return;
            if (type == 0x6A703263) {  // 'jp2c'
                if (at + size > b.size())
                    EndsEarly(source, "its codestream box is cut short");
                end = size_t(at + size);
                at += head;
                break;
            }
            if (at + size > b.size())
                return;
            at += size_t(size);
        }
    }
    if (at + 4 > end || Be16(b, at) != 0xFF4F || Be16(b, at + 2) != 0xFF51)
        return;
    size_t siz = at + 2;
    if (siz + 40 > end)
        return;
    uint64_t width  = Be32(b, siz + 6) - uint64_t(std::min(Be32(b, siz + 6), Be32(b, siz + 14)));
    uint64_t height = Be32(b, siz + 10) - uint64_t(std::min(Be32(b, siz + 10), Be32(b, siz + 18)));
    source.checkDeclaredSize(width, height, std::max<uint32_t>(1, Be16(b, siz + 38)));
    auto ceilDiv = [](uint64_t a, uint64_t d) { return d ? (a + d - 1) / d : 0; };
    uint64_t tiles = ceilDiv(Be32(b, siz + 6) - uint64_t(Be32(b, siz + 30)), Be32(b, siz + 22))
                     * ceilDiv(Be32(b, siz + 10) - uint64_t(Be32(b, siz + 34)), Be32(b, siz + 26));
    // The main header's segments, to the first tile-part.
    at = siz;
    while (at + 4 <= end && Be16(b, at) != 0xFF90) {
        if ((Be16(b, at) & 0xFF00) != 0xFF00)
            return;
        at += 2 + Be16(b, at + 2);
    }
    std::vector<bool> seen;
    uint64_t found = 0;
    while (at + 12 <= end && Be16(b, at) == 0xFF90) {
        uint32_t tile = Be16(b, at + 4), length = Be32(b, at + 6);
        if (length == 0)  // the last part, to the end of the codestream
            length = uint32_t(end - at);
        if (length < 12)
            return;
        if (at + length > end)
            EndsEarly(source, "tile " + std::to_string(tile) + " is cut short");
        if (tile >= seen.size())
            seen.resize(size_t(tile) + 1);
        if (!seen[tile]) {
            seen[tile] = true;
            ++found;
        }
        at += length;
    }
    if (tiles > 0 && found > 0 && found < tiles)
        EndsEarly(source, "it holds " + std::to_string(found) + " of its " + std::to_string(tiles)
                              + " tiles");
}

// ICO: OpenImageIO's reader writes past the end of its buffer when it
// applies the 1-bit transparency mask of an icon whose width is not a
// multiple of 8 (every icon of fewer than 32 bits a pixel has one), so the
// first icon of such a file is refused rather than read.
void
CheckIco(const SourceFile& source)
{
    const std::vector<std::byte>& b = source.bytes;
    if (b.size() < 22)
        return;
    uint32_t width  = uint32_t(b[6]) ? uint32_t(b[6]) : 256;
    uint32_t offset = Le16(b, 18) | Le16(b, 20) << 16;
    if (offset > b.size() - 16 || std::memcmp(b.data() + offset, "\x89PNG", 4) == 0)
        return;
    uint32_t bits = Le16(b, offset + 14);
    if (bits < 32 && width % 8 != 0)
        throw ImageError(source.name + ": cannot read: its first icon, " + std::to_string(width)
                         + " pixels wide at " + std::to_string(bits)
                         + " bits a pixel, is one OpenImageIO's ico reader cannot read safely "
                           "(its width is not a multiple of 8)");
}

// SGI: its 512-byte header, then the samples one channel's row after
// another, or (run-length coded) a table of every row's start and length
// and the rows. OpenImageIO's reader allocates for the header's sizes and
// the tables before it reads them, and asserts on a layout it does not
// take, so the header and the tables are checked against the file first.
void
CheckSgi(const SourceFile& source)
{
    const std::vector<std::byte>& b = source.bytes;
    auto fail = [&](const std::string& why) {
        throw ImageError(source.name + ": cannot read: " + why);
    };
    if (b.size() < 512)
        EndsEarly(source, "it holds " + std::to_string(b.size())
                              + " bytes, less than an SGI header's 512");
    unsigned storage = unsigned(b[2]), bpc = unsigned(b[3]), dimension = Be16(b, 4);
    uint64_t x = Be16(b, 6), y = Be16(b, 8), z = Be16(b, 10);
    if (storage > 1)
        fail("its header names storage " + std::to_string(storage) + ", not 0 (verbatim) or 1 (RLE)");
    if (bpc != 1 && bpc != 2)
        fail("its header names " + std::to_string(bpc) + " bytes a sample, not 1 or 2");
    if (dimension < 1 || dimension > 3)
        fail("its header names " + std::to_string(dimension) + " dimensions, not 1 to 3");
    if (dimension < 3)
        z = 1;
    if (dimension < 2)
        y = 1;
    if (x == 0 || y == 0 || z == 0)
        fail("its header declares " + std::to_string(x) + " x " + std::to_string(y) + " pixels in "
             + std::to_string(z) + " channels");
    source.checkDeclaredSize(x, y, z * bpc);
    uint64_t rows = y * z;
    if (storage == 0) {
        if (512 + x * rows * bpc > b.size())
            EndsEarly(source, std::to_string(x) + " x " + std::to_string(y) + " pixels in "
                                  + std::to_string(z) + " channels take "
                                  + FormatBytes(512 + x * rows * bpc) + ", and it holds "
                                  + FormatBytes(b.size()));
        return;
    }
    if (512 + 8 * rows > b.size())
        EndsEarly(source, "its table of " + std::to_string(rows) + " rows does not fit in its "
                              + FormatBytes(b.size()));
    for (uint64_t r = 0; r < rows; ++r) {
        uint64_t start = Be32(b, size_t(512 + 4 * r)), length = Be32(b, size_t(512 + 4 * (rows + r)));
        if (start + length > b.size())
            EndsEarly(source, "row " + std::to_string(r % y) + " of channel "
                                  + std::to_string(r / y) + " lies past its end");
    }
}

// Whether `b`, read by `format`'s reader, is an icon whose first entry is
// 256 pixels wide or high (its directory says 0).
bool
Icon256(const std::string& format, const std::vector<std::byte>& b)
{
    return format == "ico" && b.size() >= 22 && (b[6] == std::byte {0} || b[7] == std::byte {0});
}

// Readers whose sizes must be checked before OpenImageIO opens the file.
void
CheckBeforeOpening(const SourceFile& source)
{
    const std::vector<std::byte>& b = source.bytes;
    auto starts = [&](const char* magic, size_t n) {
        return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
    };
    if ((starts("GIF87a", 6) || starts("GIF89a", 6)) && b.size() >= 13)
        CheckGif(source);
    if (starts("\0\0\0\x0CjP  ", 8) || starts("\xFF\x4F\xFF\x51", 4))
        CheckJpeg2000(source);
    if (starts("\0\0\1\0", 4) && LowerExtension(source.path) == ".ico")
        CheckIco(source);
    if (starts("\x01\xDA", 2))
        CheckSgi(source);
}

// Readers that give what is missing as black (or garbage) rather than
// failing: a file of theirs must hold at least the least its pixels take.
// Cineon and DPX store samples as they are; DDS at least BC1 blocks (8
// bytes for 4 x 4 pixels); IFF runs of at most 128 samples in two bytes.
void
CheckFileHoldsIt(const SourceFile& source, const std::string& format,
                 const OIIO::ImageSpec& imageSpec)
{
    uint64_t width = uint64_t(imageSpec.width), height = uint64_t(imageSpec.height);
    uint64_t channels = uint64_t(imageSpec.nchannels), least = 0;
    if (format == "cineon") {
        int bits = imageSpec.get_int_attribute("oiio:BitsPerSample", 8);
        least    = width * height * channels * uint64_t(bits) / 8;
    } else if (format == "dds") {
        least = (width + 3) / 4 * ((height + 3) / 4) * 8;
    } else if (format == "iff") {
        least = width * height * channels / 64;
    } else if (format == "dpx" && source.bytes.size() >= 8) {
        // The layouts our own DPX codec does not read (10 and 12 bits):
        // the samples, packed at the least, after the header's offset to
        // them. OpenImageIO's reader gives the rows missing as garbage.
        const std::vector<std::byte>& b = source.bytes;
        uint64_t offset = b[0] == std::byte {'S'} ? Be32(b, 4) : Le16(b, 4) | Le16(b, 6) << 16;
        int bits        = imageSpec.get_int_attribute("oiio:BitsPerSample", 8);
        least           = offset + width * height * channels * uint64_t(bits) / 8;
    }
    if (source.bytes.size() < least)
        EndsEarly(source, std::to_string(width) + " x " + std::to_string(height)
                              + " pixels take at least " + FormatBytes(least)
                              + " in this format, and the file holds "
                              + FormatBytes(source.bytes.size()));
}

// Names a channel count means when the reader gives none of its own (FITS
// names all but the first "unknown"), or only OpenImageIO's defaults R, G,
// B, A, which for one or two channels stand for grey and grey with alpha.
void
NameChannels(const OIIO::ImageSpec& imageSpec, ImageData& image)
{
    int n = imageSpec.nchannels;
    static const char* const kDefaults[] = {"R", "G", "B", "A"};
    bool named = int(imageSpec.channelnames.size()) == n;
    bool defaults = named && n <= 4;
    for (int c = 0; named && c < n; ++c) {
        named    = named && !imageSpec.channelnames[c].empty()
                && imageSpec.channelnames[c] != "unknown";
        defaults = defaults && c < 4 && imageSpec.channelnames[c] == kDefaults[c];
    }
    bool given = named && !(defaults && n <= 2);
    if (given) {
        image.channels.assign(imageSpec.channelnames.begin(), imageSpec.channelnames.end());
    } else {
        image.channels = n == 1 ? std::vector<std::string> {"Y"}
                         : n == 2 ? std::vector<std::string> {"Y", "A"}
                                  : std::vector<std::string> {"R", "G", "B", "A"};
        image.channels.resize(size_t(n));
        for (int c = 4; c < n; ++c)
            image.channels[c] = "channel" + std::to_string(c);
    }
    // The alpha channel as the reader places it, if it lies among the
    // channels; else the one named so; else, when the channels have no
    // names of their own, the last of two or four.
    int alpha = imageSpec.alpha_channel;
    if (alpha >= n)
        alpha = -1;
    for (int c = 0; alpha < 0 && c < n; ++c)
        if (strcasecmp(image.channels[c].c_str(), "A") == 0
            || strcasecmp(image.channels[c].c_str(), "alpha") == 0)
            alpha = c;
    if (alpha < 0 && (n == 2 || n == 4) && (!given || defaults))
        alpha = n - 1;
    image.alphaChannel = alpha;
}

// The first image's pixels, in bands of rows (of whole tiles in a tiled
// file): memory is touched only as rows arrive, so a file that ends early
// fails having cost what it holds, not what its header declares. A reader
// that reports an error has failed, whatever it returns.
void
ReadPixels(OIIO::ImageInput& in, const OIIO::ImageSpec& imageSpec, ImageData& image,
           const std::string& name)
{
    constexpr size_t kBandBytes = size_t(16) << 20;
    const OIIO::TypeDesc type   = ToOiio(image.sample);
    const size_t rowBytes       = size_t(imageSpec.width) * image.pixelSize();
    const int height            = imageSpec.height;
    int step  = imageSpec.tile_width > 0 ? std::max(1, imageSpec.tile_height) : 1;
    int band  = int(std::max<size_t>(1, kBandBytes / (rowBytes * size_t(step)))) * step;
    image.pixels.reserve(rowBytes * size_t(height));  // address space only
    for (int y = 0; y < height; y += band) {
        int rows  = std::min(band, height - y);
        size_t at = image.pixels.size();
        image.pixels.resize(at + rowBytes * size_t(rows));
        void* data = image.pixels.data() + at;
        int top    = imageSpec.y + y;
        bool ok    = imageSpec.tile_width > 0
                         ? in.read_tiles(0, 0, imageSpec.x, imageSpec.x + imageSpec.width, top,
                                         top + rows, imageSpec.z, imageSpec.z + 1, 0,
                                         imageSpec.nchannels, type, data)
                         : in.read_scanlines(0, 0, top, top + rows, imageSpec.z, 0,
                                             imageSpec.nchannels, type, data);
        // Some readers (DDS, SGI, IFF) say that the file ends early and
        // give black rows for the rest: that too fails.
        if (!ok || in.has_error()) {
            std::string why = FirstLine(in.geterror());
            throw ImageError(name + ": cannot read: "
                             + (why.empty() ? "the " + std::string(in.format_name())
                                                  + " reader failed"
                                            : why));
        }
    }
}

// Notes on what the file holds besides its first image.
void
NoteOtherImages(OIIO::ImageInput& in, const OIIO::ImageSpec& imageSpec, Notes& notes,
                int counted = 0)
{
    int levels = 1;
    while (in.seek_subimage(0, levels))
        ++levels;
    int images = imageSpec.get_int_attribute("oiio:subimages", 0);
    if (images <= 0) {
        images = 1;
        while (in.seek_subimage(images, 0))
            ++images;
    }
    in.geterror();  // seeking past the last one is no fault
    images = std::max(images, counted);
    if (images > 1) {
        bool movie = imageSpec.get_int_attribute("oiio:Movie", 0) != 0;
        notes.push_back("it holds " + std::to_string(images) + (movie ? " frames" : " images")
                        + ": only the first is rendered, "
                        + (images == 2 ? std::string("the other is left out")
                                       : "the other " + std::to_string(images - 1)
                                             + " are left out"));
    }
    if (levels > 1)
        notes.push_back(std::string("its smaller MIP ") + (levels == 2 ? "level is" : "levels are")
                        + " left out: only the full-size picture is rendered and written");
}

ImageData
OiioDecode(const SourceFile& source, Notes& notes)
{
    const std::string name = source.name;
    // A FIFO's or standard input's bytes, for the readers that open files
    // by name.
    std::optional<ScratchFile> copy;
    if (!source.regular) {
        copy.emplace(name + ": cannot read", source.path.extension().string());
        if (!copy->fill(source.bytes))
            throw ImageError(name + ": cannot read: cannot copy it to " + copy->path() + ": "
                             + std::strerror(errno));
    }
    CheckBeforeOpening(source);
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    // The reader the extension names first, then (as OpenImageIO's own
    // open does) any other that takes the file: each named as it reads.
    const std::string file = copy ? copy->path() : source.path.string();
    std::string ext        = source.path.extension().string();
    source.tell(ext.empty() ? std::string("OpenImageIO") : "OpenImageIO's reader for " + ext + " files");
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(file, false, &config);
    if (in) {
        source.tell("OpenImageIO's " + std::string(in->format_name()) + " reader");
        OIIO::ImageSpec opened;
        if (!in->open(file, opened, config))
            in.reset();
    }
    if (!in) {
        OIIO::geterror();
        source.tell("OpenImageIO, trying its other readers on it,");
        in = OIIO::ImageInput::open(file, &config);
        if (in)
            source.tell("OpenImageIO's " + std::string(in->format_name()) + " reader");
    }
    if (!in) {
        std::string why = FirstLine(OIIO::geterror());
        throw ImageError(name + ": cannot read: "
                         + (why.empty() ? "not an image format this tool reads" : why));
    }
    if (std::string(in->format_name()) == "fits")
        throw ImageError(name + ": cannot read: " + FitsProblem(true));
    if (std::string(in->format_name()) == "null")
        throw ImageError(name + ": cannot read: OpenImageIO's null format holds no pixels, it "
                                "makes them up");
    const OIIO::ImageSpec imageSpec = in->spec();
    if (imageSpec.width <= 0 || imageSpec.height <= 0 || imageSpec.nchannels <= 0)
    {
        // An icon directory writes 256 pixels as 0, which the ico reader
        // takes as it is.
        const auto& b = source.bytes;
        bool wide = Icon256(in->format_name(), b);
        throw ImageError(name + ": cannot read: OpenImageIO's " + in->format_name() + " reader gives "
                         + std::to_string(imageSpec.width) + " x " + std::to_string(imageSpec.height)
                         + " pixels in " + std::to_string(imageSpec.nchannels) + " channels"
                         + (wide ? " (its first icon is 256 pixels wide, which an icon's directory "
                                   "writes as 0, and the reader takes as 0)"
                                 : ""));
    }
    if (imageSpec.depth > 1)
        throw ImageError(name + ": cannot read: it holds a volume of "
                         + std::to_string(imageSpec.depth) + " slices, not a picture");
    if (imageSpec.width > 65535 || imageSpec.height > 65535 || imageSpec.full_width > 65535
        || imageSpec.full_height > 65535)
        throw ImageError(name + ": is larger than 65535 pixels on a side");
    source.checkDeclaredSize(uint64_t(imageSpec.width), uint64_t(imageSpec.height),
                             imageSpec.pixel_bytes(true));
    CheckFileHoldsIt(source, in->format_name(), imageSpec);

    ImageData image;
    image.format        = in->format_name();
    image.dataWindow    = {imageSpec.x, imageSpec.y, imageSpec.width, imageSpec.height};
    image.displayWindow = {imageSpec.full_x, imageSpec.full_y, imageSpec.full_width,
                           imageSpec.full_height};
    NameChannels(imageSpec, image);
    // Asked for straight alpha, readers give it, saying so or not, but for
    // these: OpenEXR stores colour premultiplied, and a TIFF says so when
    // its alpha is unassociated. (WebP, whose reader here premultiplies
    // always, has a codec of its own.)
    bool premultiplies = image.format == "openexr" || image.format == "tiff";
    image.associatedAlpha = image.alphaChannel >= 0 && premultiplies
                            && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;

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
    // 10 and 12 bits held in 16; below 8 bits is the depth of a palette's
    // indices (the ico reader's 2 for a 16-colour icon), its samples 8 bits.
    int bits = imageSpec.get_int_attribute("oiio:BitsPerSample", 0);
    image.bitsPerSample = image.sample == SampleType::UInt16 && bits > 8 && bits < 16
                              ? bits
                              : int(SampleSize(image.sample)) * 8;
    ReadAttributes(imageSpec, image);
    ReadPixels(*in, imageSpec, image, name);
    // What the format's library said in passing, such as a JPEG that ends early.
    for (std::string said : {in->geterror(), OIIO::geterror()})
        if (!(said = FirstLine(said)).empty())
            notes.push_back(said);
    // What OpenImageIO's GIF reader leaves unsaid: the comments, every
    // image of some animations, the screen the first image lies on.
    int counted = 0;
    if (image.format == "gif") {
        GifBlocks gif = WalkGif(source.bytes.data(), source.bytes.size());
        counted       = int(gif.images);
        std::string comment;
        for (const std::string& c : gif.comments)
            comment += (comment.empty() ? "" : "\n") + TextFromBytes(c);
        // The reader gives some comments as the description.
        if (!comment.empty() && image.string("Comment").empty()
            && image.string("ImageDescription") != comment)
            image.setString("Comment", comment);
        if (gif.width && (gif.width != gif.screenWidth || gif.height != gif.screenHeight))
            notes.push_back("its first image is " + std::to_string(gif.width) + " x "
                            + std::to_string(gif.height) + " pixels at " + std::to_string(gif.x)
                            + "," + std::to_string(gif.y) + " on a screen of "
                            + std::to_string(gif.screenWidth) + " x "
                            + std::to_string(gif.screenHeight)
                            + ": the image alone is rendered and written, at its own size");
    }
    // OpenImageIO's TIFF reader (Lab and the other layouts our own does
    // not read) decodes the XMP packet and the IPTC record into attributes
    // of its own: they are carried whole, as the TIFF codec carries them.
    if (image.format == "tiff") {
        TiffBlocks blocks = WalkTiffBlocks(source.bytes.data(), source.bytes.size());
        if (!blocks.xmp.empty() && !image.find("XMPPacket"))
            image.setString("XMPPacket", blocks.xmp);
        if (!blocks.photoshop.empty())
            image.setBytes("PhotoshopResources", blocks.photoshop.data(), blocks.photoshop.size());
        else if (!blocks.iptc.empty()) {
            std::vector<std::byte> resource = IptcAsPhotoshopResource(blocks.iptc);
            image.setBytes("PhotoshopResources", resource.data(), resource.size());
        }
    }
    // Nor do its PNM and JPEG 2000 readers pass on the comments.
    if ((image.format == "pnm" || image.format == "jpeg2000") && image.string("Comment").empty()) {
        std::vector<std::string> comments =
            image.format == "pnm" ? PnmComments(source.bytes.data(), source.bytes.size())
                                  : Jpeg2000Comments(source.bytes.data(), source.bytes.size());
        std::string comment;
        for (const std::string& c : comments)
            comment += (comment.empty() ? "" : "\n") + TextFromBytes(c);
        if (!comment.empty())
            image.setString("Comment", comment);
    }
    // Nor does its PSD reader pass on the IPTC record and the XMP packet
    // whole: they go where the other codecs put them.
    if (image.format == "psd") {
        PsdResources psd = WalkPsdResources(source.bytes.data(), source.bytes.size());
        if (!psd.iptc.empty() && !image.find("PhotoshopResources"))
            image.setBytes("PhotoshopResources", psd.iptc.data(), psd.iptc.size());
        if (!psd.xmp.empty() && !image.find("XMPPacket"))
            image.setString("XMPPacket", psd.xmp);
    }
    // Nor does its BMP reader pass on a version-5 header's profile.
    if (image.format == "bmp" && !image.find("ICCProfile"))
        if (std::vector<std::byte> icc = BmpProfile(source.bytes.data(), source.bytes.size());
            !icc.empty())
            image.setBytes("ICCProfile", icc.data(), icc.size());
    NoteOtherImages(*in, imageSpec, notes, counted);
    in->close();
    OIIO::geterror();
    return image;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, OiioTraits, OiioDecode, OiioEncode};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
