// TiffCodec.cpp: TIFF files through libtiff, into and out of memory; the
// library tintpick_tiff.so (CodecPlugin.h).
//
// Reading takes the file's bytes (TiffFile.h) and the first directory's
// samples as TiffPixels.h describes: grey, min-is-white, RGB, palette, CMYK
// and JPEG's YCbCr, 1 to 16-bit integers and 16 to 64-bit floats, any extra
// samples (the first one alpha when the file says so, straight or
// premultiplied), strips or tiles, one plane or a plane per sample. Lab,
// LogLuv, signed integers and the other rare layouts throw
// std::domain_error, so the general codec reads them; the size checks and
// the check that the strips hold what the header declares come first, for
// those too. Writing builds the file in a growable buffer: contiguous
// strips of 1 to 16-bit integers (packed), half or float, grey (min-is-white
// again when the input was) or RGB, the first extra sample alpha (straight
// unless the picture is premultiplied), the rest unspecified.
//
// Attributes take the names the other codecs use: "compression" (none,
// lzw, zip, packbits, zstd, lzma, and the fax schemes for bilevel pictures;
// any other, JPEG and WebP included, is written as zip, the default for
// pictures from other formats, with a note), "tiff:Predictor", Orientation
// (stored as the file says, pixels as they are), XResolution, YResolution
// (each its own), ResolutionUnit (inch, cm, none), ICCProfile (left out,
// with a note, when it describes other colours than those written),
// XMPPacket (the XMP packet, as JPEG and PNG carry it), PhotoshopResources
// (the resources that hold IPTC, as JPEG's APP13 carries them), and the
// strings Artist, ImageDescription, Copyright, Software, DateTime,
// DocumentName, HostComputer, Make, Model, read as UTF-8 (or Latin-1 where
// they are not valid UTF-8) and written as UTF-8. "tiff:Photometric" says
// what the input's colour was when it is not plain grey or RGB
// (min-is-white, palette, cmyk, ycbcr). The Exif and GPS directories, the
// private tags and the pages after the first are TiffTags.h's. libtiff's
// errors and warnings go to the handle's own handlers and become ImageError
// or notes; nothing of libtiff's reaches stderr.

#include "imagefiles/core/CodecPlugin.h"
#include "TiffFile.h"
#include "TiffPixels.h"
#include "TiffTags.h"
#include "imagefiles/core/TiffBlocks.h"

#include "refhost/ZeroedMemory.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <strings.h>

namespace tintpick {

namespace {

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

// A TIFF ASCII field's text as UTF-8. The format says 7-bit ASCII; files
// hold UTF-8 (what this codec writes, and most writers now) or, from older
// software, Latin-1: bytes that are not valid UTF-8 are taken for Latin-1.
std::string
AsUtf8(const char* text)
{
    std::string s(text);
    auto valid = [&] {
        for (size_t i = 0; i < s.size();) {
            uint8_t c = uint8_t(s[i]);
            int more  = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                                    : (c & 0xF8) == 0xF0 ? 3 : -1;
            if (more < 0 || (more == 1 && c < 0xC2) || s.size() - i <= size_t(more))
                return false;
            for (int k = 1; k <= more; ++k)
                if ((uint8_t(s[i + size_t(k)]) & 0xC0) != 0x80)
                    return false;
            i += size_t(more) + 1;
        }
        return true;
    };
    if (valid())
        return s;
    std::string out;
    for (char ch : s) {
        uint8_t c = uint8_t(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

[[noreturn]] void
Unsupported(const std::string& what)
{
    throw std::domain_error(what);
}

void
ReadAttributes(TIFF* tif, ImageData& image)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    image.setString("compression", TiffCompressionName(compression));
    uint16_t predictor = 0;
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
        || compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD
        || compression == COMPRESSION_LZMA) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        int32_t p = predictor;
        image.setBytes("tiff:Predictor", &p, 4);
        image.attributes.back().type = "int";
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation != ORIENTATION_TOPLEFT
        && orientation <= ORIENTATION_LEFTBOT) {
        int32_t o = orientation;
        image.setBytes("Orientation", &o, 4);
        image.attributes.back().type = "int";
    }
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
            image.setString(s.name, AsUtf8(text));
    }
    uint32_t iccSize = 0;
    void* icc        = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
        image.setBytes("ICCProfile", icc, iccSize);
    uint32_t size = 0;
    void* data    = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &size, &data) && data && size > 0)
        image.setString("XMPPacket", std::string(static_cast<const char*>(data), size));
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &size, &data) && data && size > 0)
        image.setBytes("PhotoshopResources", data, size);
}

FormatTraits
TiffTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name          = "tiff";
    t.samples       = {SampleType::UInt8, SampleType::UInt16, SampleType::Half, SampleType::Float};
    t.alpha         = true;
    t.extraChannels = true;
    t.bitsPerSample = true;
    t.subByte       = true;
    return t;
}

// The first extra sample is alpha when the file says so, or when it says
// nothing of a lone extra sample (grey+1, RGB+1, CMYK+1); an extra sample
// declared unspecified is a channel of its own, as written here.
void
NameChannels(TIFF* t, const TiffLayout& L, ImageData& image)
{
    uint16_t extraCount  = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    image.channels = L.pictureColour() == 1 ? std::vector<std::string> {"Y"}
                                            : std::vector<std::string> {"R", "G", "B"};
    for (int c = L.colour; c < L.samples; ++c) {
        int e         = c - L.colour;
        bool declared = e < extraCount && extraKinds;
        uint16_t kind = declared ? extraKinds[e] : EXTRASAMPLE_UNSPECIFIED;
        bool alpha    = c == L.colour
                     && (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA
                         || (!declared && L.samples == L.colour + 1));
        if (alpha) {
            image.alphaChannel    = int(image.channels.size());
            image.associatedAlpha = kind == EXTRASAMPLE_ASSOCALPHA;
            image.channels.push_back("A");
        } else {
            image.channels.push_back("channel" + std::to_string(c));
        }
    }
}

ImageData
TiffDecode(const SourceFile& source, Notes& notes)
{
    const std::string& name            = source.name;
    const std::vector<std::byte>& file = source.bytes;
    TiffStream stream;
    // Opened for reading only ("rm"), so the bytes are never written.
    stream.bytes = const_cast<std::vector<std::byte>*>(&file);
    stream.notes = &notes;
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(name + ": cannot read: " + (stream.error.empty() ? what : stream.error));
    };
    // What libtiff allocates at once (a strip's compressed bytes, the
    // tables of strip offsets) is bounded by what the file holds, with
    // room for the rows of the widest picture.
    TiffPtr tif = OpenTiff(name.c_str(), "rm", stream, uint64_t(file.size()) + (uint64_t(64) << 20));
    if (!tif)
        throw fail("not a TIFF file");
    TIFF* t = tif.get();

    TiffLayout L;
    std::string unsupported = DescribeLayout(t, L);
    if (L.width == 0 || L.height == 0)
        throw ImageError(name + ": holds no pixels");
    if (L.width > 65535 || L.height > 65535)
        throw ImageError(name + ": is larger than 65535 pixels on a side");
    // Checked for every layout: the general codec reads this same file.
    source.checkDeclaredSize(L.width, L.height, 0);
    CheckImageData(t, file.size(), name);
    if (!unsupported.empty()) {
        // The general codec reads what it is given, damage and all, into a
        // picture of the declared size: libtiff decodes it once here first,
        // a strip or tile at a time, which must fit the limits as the
        // picture itself must. No TIFF reader takes samples of more than
        // 64 bits; a header that says so would have a strip of gigabytes.
        uint16_t bits = 1, samples = 1;
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (bits == 0 || bits > 64)
            throw fail("its samples of " + std::to_string(bits) + " bits (no reader takes more than 64)");
        source.checkDeclaredSize(L.width, L.height, (uint64_t(samples) * bits + 7) / 8);
        CheckDecodes(t, stream, fail);
        Unsupported(unsupported);
    }
    int channels = L.pictureColour() + L.samples - L.colour;
    source.checkDeclaredSize(L.width, L.height, uint64_t(channels) * SampleSize(L.type));

    ImageData image;
    image.format        = "tiff";
    image.sample        = L.type;
    image.bitsPerSample = L.pictureBits;
    image.dataWindow = image.displayWindow = {0, 0, int32_t(L.width), int32_t(L.height)};
    NameChannels(t, L, image);
    ReadAttributes(t, image);
    if (L.model == TiffModel::MinIsWhite)
        image.setString("tiff:Photometric", "min-is-white");
    else if (L.model == TiffModel::Palette)
        image.setString("tiff:Photometric", "palette");
    else if (L.model == TiffModel::Cmyk)
        image.setString("tiff:Photometric", "cmyk");
    else if (L.photometric == PHOTOMETRIC_YCBCR)
        image.setString("tiff:Photometric", "ycbcr");
    ReadPrivateTags(t, image, notes);
    // The IPTC-NAA record goes to a TIFF output as its tag, and as
    // Photoshop's resources where only those hold IPTC (OutputLayout.cpp).
    if (!image.find("PhotoshopResources"))
        if (TiffBlocks blocks = WalkTiffBlocks(file.data(), file.size()); !blocks.iptc.empty()) {
            std::vector<std::byte> resource = IptcAsPhotoshopResource(blocks.iptc);
            image.setBytes("tiff:IptcResources", resource.data(), resource.size());
        }
    ReadPixels(t, L, image, stream, fail);
    KeepOtherPages(t, file, image, notes);
    ReadExif(t, image, notes);
    return image;
}

uint16_t
CompressionFor(const ImageData& image, bool bilevel, Notes& notes)
{
    const std::string name = image.string("compression");
    const struct {
        const char* name;
        uint16_t scheme;
    } kept[] = {{"none", COMPRESSION_NONE},           {"lzw", COMPRESSION_LZW},
                {"packbits", COMPRESSION_PACKBITS},   {"zip", COMPRESSION_ADOBE_DEFLATE},
                {"deflate", COMPRESSION_ADOBE_DEFLATE}, {"zstd", COMPRESSION_ZSTD},
                {"lzma", COMPRESSION_LZMA},           {"ccittrle", COMPRESSION_CCITTRLE},
                {"ccittfax3", COMPRESSION_CCITTFAX3}, {"ccittfax4", COMPRESSION_CCITTFAX4}};
    for (const auto& k : kept) {
        if (name != k.name || !TIFFIsCODECConfigured(k.scheme))
            continue;
        bool fax = k.scheme == COMPRESSION_CCITTRLE || k.scheme == COMPRESSION_CCITTFAX3
                   || k.scheme == COMPRESSION_CCITTFAX4;
        if (fax && !bilevel) {
            notes.push_back("TIFF compression '" + name
                            + "' holds only bilevel pictures: written with zip");
            return COMPRESSION_ADOBE_DEFLATE;
        }
        return k.scheme;
    }
    if (!name.empty())
        notes.push_back("TIFF compression '" + name + "' is not written here: written with zip");
    return COMPRESSION_ADOBE_DEFLATE;
}

// The colour space an ICC profile's header names ("RGB ", "GRAY",
// "CMYK", ...), or "" when it is too short to say.
std::string
IccColourSpace(const Attribute& icc)
{
    // Judged only in a profile that says it is one ("acsp" in its
    // header); other bytes are kept as they came.
    const char* bytes = reinterpret_cast<const char*>(icc.data.data());
    if (icc.data.size() < 128 || std::memcmp(bytes + 36, "acsp", 4) != 0)
        return "";
    return std::string(bytes + 16, 4);
}

// The threads one file's strips are compressed on (CodecPlugin.h's
// setThreads), at most kMostStripThreads: each holds two strips of about
// 256 KiB, and a strip more each may wait coded to be written, which the
// memory a frame is reckoned to take (memory/FrameCost.h) counts.
std::atomic<unsigned> gThreadsPerFile {1};
constexpr unsigned kMostStripThreads = 16;

void
SetThreads(unsigned perFile, unsigned)
{
    gThreadsPerFile = std::max(1u, perFile);
}

// Schemes whose coder starts afresh at every strip (libtiff resets LZW's
// table, Deflate's, Zstandard's and LZMA's stream, and the predictor, for
// each), so that a strip coded alone is the strip coded in its file.
bool
StripsStandAlone(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA: return true;
    default: return false;
    }
}

// The strips of `t` (its tags all set) coded on `threads` threads, the
// calling one among them, each through a handle of its own with the same
// layout, and written into `t` in order, as each is done: the bytes of a serial
// TIFFWriteEncodedStrip. `pack(s, strip)` makes strip s's rows. At most a
// few strips a thread are held coded and not yet written.
void
EncodeStripsInParallel(const std::filesystem::path& path, TIFF* t, uint32_t strips,
                       unsigned threads, const std::function<void(uint32_t, std::vector<std::byte>&)>& pack,
                       const std::function<ImageError(const std::string&)>& fail)
{
    // A coded strip: `count` bytes from `offset` in the bytes its handle
    // wrote, taken as they are rather than copied out.
    struct Coded {
        std::vector<std::byte> bytes;
        size_t offset = 0, count = 0;
        bool done = false;
    };
    std::vector<Coded> coded(strips);
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t next = 0, written = 0;
    const uint32_t window = threads + 1;
    std::string failure;
    bool stop = false;

    // What a handle of the same layout as `t` needs to code its strips.
    auto copyLayout = [&](TIFF* w) {
        uint32_t u32;
        uint16_t u16;
        for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP})
            if (TIFFGetField(t, tag, &u32))
                TIFFSetField(w, tag, u32);
        for (ttag_t tag : {TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLEFORMAT,
                           TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG, TIFFTAG_COMPRESSION,
                           TIFFTAG_PREDICTOR})
            if (TIFFGetField(t, tag, &u16))
                TIFFSetField(w, tag, u16);
    };
    // Takes the next strip within the window, or none once the strips
    // are all taken or the encoding stopped; without `wait`, none as well
    // while the window is full.
    auto take = [&](bool wait) -> std::optional<uint32_t> {
        std::unique_lock lock(mutex);
        auto ready = [&] { return stop || next >= strips || next < written + window; };
        if (wait)
            changed.wait(lock, ready);
        if (stop || next >= strips || !ready())
            return std::nullopt;
        return next++;
    };
    auto giveUp = [&](const std::string& why) {
        std::lock_guard lock(mutex);
        if (failure.empty())
            failure = why;
        stop = true;
        changed.notify_all();
    };
    // One thread's coding: a handle of its own, into which each strip is
    // coded after the header alone.
    struct Coder {
        std::vector<std::byte> scratch, strip, header;
        TiffStream stream;
        TiffPtr handle;
    };
    auto start = [&](Coder& c) {
        c.stream.bytes = &c.scratch;
        c.handle       = OpenTiff(path.c_str(), "w", c.stream);
        if (!c.handle) {
            giveUp(c.stream.error.empty() ? "libtiff could not start a file" : c.stream.error);
            return false;
        }
        copyLayout(c.handle.get());
        c.header = c.scratch;
        return true;
    };
    auto code = [&](Coder& c, uint32_t s) {
        pack(s, c.strip);
        c.scratch = c.header;
        uint64_t *offsets = nullptr, *counts = nullptr;
        if (TIFFWriteEncodedStrip(c.handle.get(), s, c.strip.data(), tmsize_t(c.strip.size())) < 0
            || !TIFFGetField(c.handle.get(), TIFFTAG_STRIPOFFSETS, &offsets)
            || !TIFFGetField(c.handle.get(), TIFFTAG_STRIPBYTECOUNTS, &counts)
            || offsets[s] + counts[s] > c.scratch.size()) {
            giveUp(c.stream.error.empty() ? "a strip could not be written" : c.stream.error);
            return false;
        }
        std::lock_guard lock(mutex);
        coded[s].offset = size_t(offsets[s]);
        coded[s].count  = size_t(counts[s]);
        coded[s].bytes  = std::move(c.scratch);
        coded[s].done   = true;
        changed.notify_all();
        return true;
    };
    auto work = [&] {
        try {
            Coder c;
            if (!start(c))
                return;
            while (std::optional<uint32_t> s = take(true))
                if (!code(c, *s))
                    return;
        } catch (const std::bad_alloc&) {
            giveUp("out of memory");
        }
    };
    // This thread is one of the `threads`: it writes the strips in order,
    // and while the next is not done it codes one itself.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    std::optional<Coder> own;
    try {
        for (uint32_t s = 0; s < strips; ++s) {
            Coded done;
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    if (stop || coded[s].done)
                        break;
                }
                std::optional<uint32_t> mine = take(false);
                if (mine) {
                    if (!own && !start(own.emplace()))
                        break;
                    if (!code(*own, *mine))
                        break;
                    continue;
                }
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return stop || coded[s].done || (next < strips && next < written + window);
                });
            }
            {
                std::lock_guard lock(mutex);
                if (stop)
                    break;
                done = std::move(coded[s]);
            }
            bool ok = TIFFWriteRawStrip(t, s, done.bytes.data() + done.offset, tmsize_t(done.count)) >= 0;
            done = {};
            std::lock_guard lock(mutex);
            if (!ok) {
                failure = "a strip could not be written";
                stop    = true;
            }
            written = s + 1;
            changed.notify_all();
        }
    } catch (const std::bad_alloc&) {
        giveUp("out of memory");
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    pool.clear();
    if (!failure.empty())
        throw fail(failure);
}

std::vector<std::byte>
TiffEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    uint16_t bits, format;
    switch (image.sample) {
    case SampleType::UInt8:
        bits   = uint16_t(image.bitsPerSample >= 1 && image.bitsPerSample < 8 ? image.bitsPerSample : 8);
        format = SAMPLEFORMAT_UINT;
        break;
    case SampleType::UInt16:
        bits   = uint16_t(image.bitsPerSample > 8 && image.bitsPerSample < 16 ? image.bitsPerSample : 16);
        format = SAMPLEFORMAT_UINT;
        break;
    case SampleType::Half: bits = 16, format = SAMPLEFORMAT_IEEEFP; break;
    case SampleType::Float: bits = 32, format = SAMPLEFORMAT_IEEEFP; break;
    default: Unsupported("a sample type TIFF does not hold");
    }
    if (!image.channelTypes.empty())
        Unsupported("a sample type a channel");
    auto named = [&](int c, const char* n) { return strcasecmp(image.channels[c].c_str(), n) == 0; };
    bool grey  = !(channels >= 3 && named(0, "R") && named(1, "G") && named(2, "B"));
    int colour = grey ? 1 : 3;
    if (channels < 1 || (image.alphaChannel >= 0 && image.alphaChannel != colour))
        Unsupported("alpha elsewhere than after the colour");
    int width = image.dataWindow.width, height = image.dataWindow.height;
    if (width <= 0 || height <= 0)
        throw ImageError(path.string() + ": cannot write: the picture holds no pixels");

    // Room for the samples as they are, taken once: growing it as libtiff
    // writes would copy the file over and over.
    std::vector<std::byte> bytes;
    bytes.reserve(size_t(height) * PackedRowSize(uint32_t(width), channels, bits) + (64 << 10));
    refhost::AdviseHugePages(bytes.data(), bytes.capacity());
    TiffStream stream;
    stream.bytes = &bytes;
    stream.notes = &notes;
    std::deque<std::string> fieldNames;  // outlives the handle, which refers to them
    auto fail = [&](const std::string& what) -> ImageError {
        return ImageError(path.string() + ": cannot encode: "
                          + (stream.error.empty() ? what : stream.error));
    };
    TiffPtr tif = OpenTiff(path.c_str(), "w", stream);
    if (!tif)
        throw fail("libtiff could not start a file");
    TIFF* t              = tif.get();
    const std::string photometric = image.string("tiff:Photometric");
    bool invert          = grey && format == SAMPLEFORMAT_UINT && photometric == "min-is-white";
    if (!grey && photometric == "palette")
        notes.push_back("written as RGB: the input's colour palette is not kept");
    if (!grey && photometric == "cmyk")
        notes.push_back("written as RGB: the input's CMYK inks are not kept");
    uint16_t compression = CompressionFor(image, bits == 1 && channels == 1, notes);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 !grey ? PHOTOMETRIC_RGB : invert ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    int32_t orientation = ORIENTATION_TOPLEFT;
    if (const Attribute* a = image.find("Orientation"); a && a->type == "int" && a->data.size() == 4)
        std::memcpy(&orientation, a->data.data(), 4);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
        orientation = ORIENTATION_TOPLEFT;
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
    if (channels > colour) {
        std::vector<uint16_t> kinds(size_t(channels - colour), EXTRASAMPLE_UNSPECIFIED);
        if (image.alphaChannel >= 0)
            kinds[0] = image.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(kinds.size()), kinds.data());
    }
    if (!TIFFSetField(t, TIFFTAG_COMPRESSION, compression))
        throw fail("libtiff lacks the compression");
    bool predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
                    || compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA;
    if (predicts && (bits == 8 || bits == 16 || bits == 32)) {
        // The input's predictor (none included) where it fits the samples;
        // from another format, the one that suits them.
        int32_t asked = -1;
        if (const Attribute* a = image.find("tiff:Predictor"); a && a->data.size() == 4)
            std::memcpy(&asked, a->data.data(), 4);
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
    // A comment (JPEG's COM, PNG's Comment) is the description where there is none.
    if (std::string comment = image.string("Comment");
        !comment.empty() && image.string("ImageDescription").empty())
        TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, comment.c_str());
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty()) {
        // A profile for other colours than those written would mislead a
        // colour-managed reader (a CMYK profile on RGB pixels, say).
        std::string space = IccColourSpace(*icc);
        if (space.empty() || space == (grey ? "GRAY" : "RGB "))
            TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc->data.size()), icc->data.data());
        else
            notes.push_back("the ICC profile is left out: it describes " + space
                            + " colour, and the picture is written as " + (grey ? "grey" : "RGB"));
    }
    if (const Attribute* xmp = image.find("XMPPacket");
        xmp && xmp->type == "string" && xmp->strings.size() == 1 && !xmp->strings.front().empty())
        TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(xmp->strings.front().size()),
                     xmp->strings.front().data());
    if (const Attribute* irb = image.find("PhotoshopResources"); irb && !irb->data.empty())
        TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(irb->data.size()), irb->data.data());
    WritePrivateTags(t, image, fieldNames);
    const Attribute* exifBlock = image.find("ExifBlock");
    if (!exifBlock) {
        bool exif = false;
        for (const Attribute& a : image.attributes)
            exif = exif || ((a.name.rfind("Exif:", 0) == 0 || a.name.rfind("GPS:", 0) == 0)
                            && a.name != "Exif:ImageHistory");
        if (exif)
            notes.push_back("Exif attributes without an Exif block are left out");
    }

    // Strips of about 256 KiB: small enough to start writing early, large
    // enough that the per-strip overhead does not show.
    size_t pictureRow = size_t(width) * image.pixelSize();
    size_t rowBytes   = PackedRowSize(uint32_t(width), channels, bits);
    uint32_t rows     = uint32_t(std::clamp<size_t>((256 << 10) / rowBytes, 1, size_t(height)));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    uint32_t strips = (uint32_t(height) + rows - 1) / rows;
    // libtiff may change the buffer it is handed (predictors): rows are
    // packed (or copied) into a strip of its own.
    auto pack = [&](uint32_t s, std::vector<std::byte>& strip) {
        uint32_t y0 = s * rows, n = std::min(rows, uint32_t(height) - y0);
        strip.resize(size_t(n) * rowBytes);
        for (uint32_t r = 0; r < n; ++r)
            PackRow(image, bits, invert, image.pixels.data() + size_t(y0 + r) * pictureRow,
                    strip.data() + size_t(r) * rowBytes);
    };
    unsigned threads = std::min<unsigned>({gThreadsPerFile.load(), strips, kMostStripThreads});
    if (threads > 1 && StripsStandAlone(compression)) {
        EncodeStripsInParallel(path, t, strips, threads, pack, fail);
    } else {
        std::vector<std::byte> strip;
        for (uint32_t s = 0; s < strips; ++s) {
            pack(s, strip);
            if (TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0)
                throw fail("a strip could not be written");
        }
    }
    WriteImageDirectory(t, exifBlock, stream, notes, fail);
    CopyOtherPages(t, image, fieldNames, notes, fail);
    TIFFClose(tif.release());
    if (!stream.error.empty())
        throw fail("");
    return bytes;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, TiffTraits, TiffDecode, TiffEncode, SetThreads};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
