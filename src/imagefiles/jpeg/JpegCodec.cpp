// JpegCodec.cpp: JPEG files through libjpeg (libjpeg-turbo), into and out
// of memory; the library tintpick_jpeg.so (CodecPlugin.h).
//
// libjpeg reports errors by calling error_exit, which by default ends the
// process: here it records the message and jumps back, so that a damaged
// file fails its frame and nothing else. The warnings that mean pixels are
// missing (the file ends early, its compressed data is damaged), after
// which libjpeg would fill the rest with grey, fail the frame the same
// way; the others become notes. A file of more than kMaxScans scans is
// refused (many tiny progressive scans can take hours), and pixel memory
// is touched row by row as rows are decoded. Grey files stay grey (one
// channel), everything else is RGB: CMYK (and YCCK) files are made RGB
// here, as the inks' complements multiplied (inverted first where Adobe's
// marker says the file stores them so), and marked jpeg:ColorSpace so that
// writing says the inks are not kept. Kept: the Exif block (as
// ExifBlock, the name PNG's eXIf shares), the XMP packet (XMPPacket, as
// PNG and TIFF carry it too), the Photoshop resources of APP13 that hold
// IPTC (PhotoshopResources, as TIFF carries them), the ICC profile, the
// JFIF density as the resolution, the comment (COM) as Comment, UTF-8
// (TextEncoding.h), the chroma subsampling as jpeg:subsampling ("4:2:0").
// Written at quality 98 with the chroma subsampling jpeg:subsampling names
// (a JPEG input's own, or the one core/OutputLayout.h chooses); Artist,
// ImageDescription, Copyright, Software, DateTime, Make, Model,
// DocumentName and HostComputer go into the Exif block's first directory
// (added to the one carried, whose every offset stays good), Comment into
// COM, and a note names the texts JPEG has no place for.

#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/core/TextEncoding.h"

#include <cstdio>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tintpick {

namespace {

constexpr int kQuality = 98;
const char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
const char kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// Both with their closing NUL.
const char kXmpHeader[]       = "http://ns.adobe.com/xap/1.0/";
const char kPhotoshopHeader[] = "Photoshop 3.0";
// What one marker segment holds after its length.
constexpr size_t kSegment = 65533;
// The most scans a file may hold. A progressive file needs ten or so; one
// made of thousands of tiny scans makes the decoder go over every block
// for each, for hours. libjpeg-turbo's own fuzzing uses this limit.
constexpr int kMaxScans = 500;

// Chroma subsampling by its usual name, and the luma's sampling factors
// (the chroma's are 1 x 1).
struct Subsampling {
    const char* name;
    int h, v;
};
constexpr Subsampling kSubsamplings[] = {
    {"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:4:0", 1, 2}, {"4:1:1", 4, 1},
};

// The name of a three-component file's subsampling, or "" for a layout
// that has none (chroma sampled other than 1 x 1, or unlike the others).
std::string
SubsamplingName(const jpeg_decompress_struct& info)
{
    if (info.num_components != 3)
        return "";
    const jpeg_component_info* c = info.comp_info;
    if (c[1].h_samp_factor != c[2].h_samp_factor || c[1].v_samp_factor != c[2].v_samp_factor)
        return "";
    for (const Subsampling& s : kSubsamplings)
        if (c[0].h_samp_factor == s.h * c[1].h_samp_factor
            && c[0].v_samp_factor == s.v * c[1].v_samp_factor && c[1].h_samp_factor == 1
            && c[1].v_samp_factor == 1)
            return s.name;
    return "";
}

// The number of pictures a multi-picture file's index (the TIFF-structured
// block after an APP2 segment's "MPF\0") declares, its NumberOfImages
// entry; 0 when it declares none or the block is malformed.
uint32_t
MpfPictures(const char* block, size_t size)
{
    auto b = [&](size_t at) { return uint32_t(uint8_t(block[at])); };
    if (size < 8)
        return 0;
    bool big = block[0] == 'M' && block[1] == 'M';
    if (!big && !(block[0] == 'I' && block[1] == 'I'))
        return 0;
    auto u16 = [&](size_t at) { return big ? b(at) << 8 | b(at + 1) : b(at + 1) << 8 | b(at); };
    auto u32 = [&](size_t at) {
        return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
    };
    uint32_t ifd = u32(4);
    if (ifd < 8 || ifd > size - 2)
        return 0;
    uint32_t count = u16(ifd);
    if (count > (size - ifd - 2) / 12)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = ifd + 2 + 12 * size_t(i);
        if (u16(e) == 0xB001 && u16(e + 2) == 4 && u32(e + 4) == 1)
            return std::min<uint32_t>(u32(e + 8), 1u << 16);
    }
    return 0;
}

bool
Starts(const char* data, size_t size, const char* header, size_t headerSize)
{
    return size >= headerSize && std::memcmp(data, header, headerSize) == 0;
}

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    std::string message;
    Notes* notes;
};

[[noreturn]] void
OnError(j_common_ptr info)
{
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    e->message = text;
    std::longjmp(e->jump, 1);
}

void
OnMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return;  // trace messages
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
        e->message = std::string("the file ends early (libjpeg: ") + text + ")";
        std::longjmp(e->jump, 1);
    case JWRN_HIT_MARKER:
        e->message = std::string("its compressed data ends early (libjpeg: ") + text + ")";
        std::longjmp(e->jump, 1);
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
        e->message = std::string("its compressed data is damaged (libjpeg: ") + text + ")";
        std::longjmp(e->jump, 1);
    default:
        if (e->notes)
            e->notes->push_back(std::string("libjpeg: ") + text);
    }
}

void
OnProgress(j_common_ptr info)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (info->is_decompressor && d->input_scan_number > kMaxScans) {
        auto* e    = reinterpret_cast<ErrorManager*>(info->err);
        e->message = "it holds more than " + std::to_string(kMaxScans)
                     + " scans, the most this reader takes";
        std::longjmp(e->jump, 1);
    }
}

// The bytes libjpeg holds at once for a file that it must take whole
// before the first row comes out (a progressive one, or one in several
// scans): every coefficient of every component.
uint64_t
CoefficientBytes(const jpeg_decompress_struct& info)
{
    if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info)))
        return 0;
    uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& k = info.comp_info[c];
        auto up = [](uint64_t v, uint64_t m) { return (v + m - 1) / m * m; };
        bytes += up(k.width_in_blocks, uint64_t(k.h_samp_factor))
                 * up(k.height_in_blocks, uint64_t(k.v_samp_factor)) * DCTSIZE2 * sizeof(JCOEF);
    }
    return bytes;
}

// The error manager for a (de)compress struct: errors jump back, warnings
// go to `notes`.
jpeg_error_mgr*
Attach(ErrorManager& errors, Notes& notes)
{
    jpeg_std_error(&errors.base);
    errors.base.error_exit   = OnError;
    errors.base.emit_message = OnMessage;
    errors.notes             = &notes;
    return &errors.base;
}

FormatTraits
JpegTraits(const std::filesystem::path&, std::string&)
{
    FormatTraits t;
    t.name    = "jpeg";
    t.samples = {SampleType::UInt8};
    return t;
}

ImageData
JpegDecode(const SourceFile& source, Notes& notes)
{
    const std::filesystem::path path   = source.name;
    const std::vector<std::byte>& file = source.bytes;
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    info.err = Attach(errors, notes);
    jpeg_progress_mgr progress {};
    progress.progress_monitor = OnProgress;
    ImageData image;
    std::vector<std::byte> icc;
    std::map<unsigned, std::vector<std::byte>> iccChunks;
    unsigned iccCount = 0;
    bool iccBad       = false;
    int iccRepeated   = 0;
    int extraExif     = 0;
    std::string comment, photoshop;
    uint32_t pictures = 0;  // a multi-picture file's (MPF), as its index declares
    // A CMYK row's inks. Made here, before the jump point, like every
    // object above: an error in the pixel data jumps back past anything
    // made after it, whose destructor would then never run.
    std::vector<JSAMPLE> inks;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        throw ImageError(path.string() + ": cannot read: " + errors.message);
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 13, 0xFFFF);
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    try {
        // Before libjpeg allocates for it (a progressive file holds every
        // coefficient of the frame at once).
        uint64_t pixels = uint64_t(info.image_width) * info.image_height;
        uint64_t extra  = pixels ? (CoefficientBytes(info) + pixels - 1) / pixels : 0;
        source.checkDeclaredSize(info.image_width, info.image_height,
                                 (info.jpeg_color_space == JCS_GRAYSCALE ? 1 : 3) + extra);
        if (cmyk && info.num_components != 4)
            throw ImageError(path.string() + ": cannot read: its frame header declares CMYK in "
                             + std::to_string(info.num_components) + " components, not 4");
    } catch (...) {
        jpeg_destroy_decompress(&info);
        throw;
    }
    bool grey            = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&info);
    image.format        = "jpeg";
    image.setString("jpeg:subsampling", SubsamplingName(info));
    if (cmyk)
        image.setString("jpeg:ColorSpace", "CMYK");
    // Adobe's writers store each ink inverted (0 for full ink), others as it is.
    const bool inverted = cmyk && info.saw_Adobe_marker;
    inks.resize(cmyk ? size_t(info.output_width) * 4 : 0);
    image.channels      = grey ? std::vector<std::string> {"Y"}
                               : std::vector<std::string> {"R", "G", "B"};
    image.dataWindow    = {0, 0, int32_t(info.output_width), int32_t(info.output_height)};
    image.displayWindow = image.dataWindow;
    size_t rowBytes     = size_t(info.output_width) * image.channels.size();
    // Grown row by row, so that memory is touched as the file's data
    // arrives, not as its header declares.
    image.pixels.reserve(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        image.pixels.resize(rowBytes * (info.output_scanline + 1));
        JSAMPROW row = reinterpret_cast<JSAMPROW>(image.pixels.data() + rowBytes * info.output_scanline);
        if (!cmyk) {
            jpeg_read_scanlines(&info, &row, 1);
            continue;
        }
        JSAMPROW in = inks.data();
        jpeg_read_scanlines(&info, &in, 1);
        for (size_t x = 0; x < info.output_width; ++x) {
            const JSAMPLE* p = &inks[4 * x];
            auto none = [&](int c) { return unsigned(inverted ? p[c] : 255 - p[c]); };
            for (int c = 0; c < 3; ++c)
                row[3 * x + size_t(c)] = JSAMPLE((none(c) * none(3) + 127) / 255);
        }
    }
    if (info.saw_JFIF_marker && info.X_density > 0 && info.Y_density > 0) {
        if (info.density_unit == 1 || info.density_unit == 2) {
            image.setFloat("XResolution", info.X_density);
            image.setFloat("YResolution", info.Y_density);
            image.setString("ResolutionUnit", info.density_unit == 1 ? "inch" : "cm");
        } else if (info.X_density != info.Y_density) {
            image.setFloat("PixelAspectRatio", float(info.Y_density) / float(info.X_density));
        }
    }
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        const char* d = reinterpret_cast<const char*>(m->data);
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6
            && std::memcmp(d, kExifHeader, 6) == 0) {
            // The block is the first segment's: a second one (some cameras
            // carry a copy, or the start of another block) would make it
            // one that no reader can walk.
            if (image.find("ExifBlock"))
                ++extraExif;
            else
                image.setBytes("ExifBlock", d + 6, m->data_length - 6);
        }
        else if (m->marker == JPEG_APP0 + 1
                 && Starts(d, m->data_length, kXmpHeader, sizeof kXmpHeader))
            image.setString("XMPPacket", std::string(d + sizeof kXmpHeader,
                                                     m->data_length - sizeof kXmpHeader));
        else if (m->marker == JPEG_APP0 + 13
                 && Starts(d, m->data_length, kPhotoshopHeader, sizeof kPhotoshopHeader))
            photoshop.append(d + sizeof kPhotoshopHeader,
                             m->data_length - sizeof kPhotoshopHeader);  // in order
        else if (m->marker == JPEG_APP0 + 2 && m->data_length > 14
                 && std::memcmp(d, kIccHeader, 12) == 0) {
            // Chunk N of M, joined in their order; a number seen before
            // (a writer that added a profile to a file that had one) is
            // left out, keeping the first.
            unsigned number = uint8_t(d[12]), count = uint8_t(d[13]);
            if (number == 0 || number > count || (iccCount && count != iccCount)) {
                iccBad = true;
                continue;
            }
            if (iccChunks.count(number)) {
                ++iccRepeated;
                continue;
            }
            iccCount = count;
            iccChunks[number].assign(reinterpret_cast<const std::byte*>(d + 14),
                                     reinterpret_cast<const std::byte*>(d + m->data_length));
        } else if (m->marker == JPEG_APP0 + 2 && m->data_length >= 4
                   && std::memcmp(d, "MPF\0", 4) == 0) {
            pictures = MpfPictures(d + 4, m->data_length - 4);
        } else if (m->marker == JPEG_COM) {
            if (!comment.empty())
                comment += '\n';  // several comments, one after the other
            // Some editors end the comment with the NUL of a C string.
            size_t length = m->data_length;
            while (length > 0 && d[length - 1] == 0)
                --length;
            comment += TextFromBytes({d, length});
        }
    }
    image.setString("Comment", comment);
    // The pictures after the first (a stereo pair's other eye, a preview)
    // follow the first's end, where no JPEG reader looks.
    if (pictures > 1)
        notes.push_back("it holds " + std::to_string(pictures)
                        + " pictures (a multi-picture file): only the first is rendered and "
                          "written, the other"
                        + (pictures > 2 ? "s are" : " is") + " left out");
    if (extraExif)
        notes.push_back("it holds " + std::to_string(extraExif + 1)
                        + " Exif segments: the first is kept, the other"
                        + (extraExif > 1 ? "s are" : " is") + " left out");
    if (!iccChunks.empty() && iccChunks.size() == iccCount && !iccBad) {
        for (auto& [number, chunk] : iccChunks)
            icc.insert(icc.end(), chunk.begin(), chunk.end());
        image.setBytes("ICCProfile", icc.data(), icc.size());
        if (iccRepeated)
            notes.push_back("its ICC profile's segments are repeated: the first of each is kept, "
                            "the " + std::to_string(iccRepeated) + " repeated left out");
    } else if (!iccChunks.empty() || iccBad) {
        notes.push_back("its ICC profile is left out: its segments do not make one whole "
                        "profile (chunks missing or numbered past their count)");
    }
    if (!photoshop.empty())
        image.setBytes("PhotoshopResources", photoshop.data(), photoshop.size());
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

// ---- Texts into the Exif block's first directory (IFD0).

// The IFD0 tags of the text attributes JPEG holds in Exif; Exif's ASCII
// fields are written as UTF-8, as readers take them.
const struct {
    uint16_t tag;
    const char* attribute;
} kExifTexts[] = {
    {0x010D, "DocumentName"}, {0x010E, "ImageDescription"}, {0x010F, "Make"},
    {0x0110, "Model"},        {0x0131, "Software"},         {0x0132, "DateTime"},
    {0x013B, "Artist"},       {0x013C, "HostComputer"},     {0x8298, "Copyright"},
};

// Exif's form of a date: "YYYY:MM:DD HH:MM:SS".
bool
ExifDate(const std::string& text)
{
    const char form[] = "dddd:dd:dd dd:dd:dd";
    if (text.size() != sizeof form - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (form[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i])
            return false;
    return true;
}

// A TIFF-structured block (the Exif block after its "Exif\0\0") in its own
// byte order.
class TiffBlock {
public:
    explicit TiffBlock(std::vector<uint8_t> bytes) : b_(std::move(bytes))
    {
        big_ = b_.size() >= 2 && b_[0] == 'M';
    }
    size_t size() const { return b_.size(); }
    bool valid() const
    {
        return b_.size() >= 8 && (b_[0] == b_[1]) && (b_[0] == 'I' || b_[0] == 'M')
               && get16(2) == 42;
    }
    uint16_t get16(size_t at) const
    {
        return big_ ? uint16_t(b_[at] << 8 | b_[at + 1]) : uint16_t(b_[at + 1] << 8 | b_[at]);
    }
    uint32_t get32(size_t at) const
    {
        return big_ ? uint32_t(get16(at)) << 16 | get16(at + 2)
                    : uint32_t(get16(at + 2)) << 16 | get16(at);
    }
    void put16(uint16_t v)
    {
        uint8_t hi = uint8_t(v >> 8), lo = uint8_t(v);
        b_.insert(b_.end(), big_ ? std::initializer_list<uint8_t> {hi, lo}
                                 : std::initializer_list<uint8_t> {lo, hi});
    }
    void put32(uint32_t v)
    {
        big_ ? (put16(uint16_t(v >> 16)), put16(uint16_t(v))) : (put16(uint16_t(v)), put16(uint16_t(v >> 16)));
    }
    void set32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b_[at + size_t(i)] = uint8_t(v >> (big_ ? 24 - 8 * i : 8 * i));
    }
    const uint8_t* at(size_t offset) const { return b_.data() + offset; }
    std::vector<uint8_t>& bytes() { return b_; }

private:
    std::vector<uint8_t> b_;
    bool big_ = false;
};

struct IfdEntry {
    uint16_t tag = 0;
    uint8_t raw[12] {};    // as it stands in the block
    std::string value;     // a new entry's text, NUL included
};

// `exif` with `texts` (IFD0 tag, UTF-8 text) in its IFD0: the directory is
// written anew at the block's end, its old entries as they were, so that
// every offset in the block, a maker note's included, stays good. A tag
// the block has already keeps the block's value; `differing` names the
// texts whose value there is another. nullopt when the block is
// malformed. An empty `exif` is a new block.
std::optional<std::vector<uint8_t>>
AddToIfd0(const std::vector<uint8_t>& exif,
          const std::vector<std::pair<uint16_t, std::string>>& texts,
          std::vector<std::string>& differing)
{
    TiffBlock block(exif.empty() ? std::vector<uint8_t> {'I', 'I', 42, 0, 8, 0, 0, 0} : exif);
    if (!block.valid())
        return std::nullopt;
    std::vector<IfdEntry> entries;
    uint32_t next = 0;
    if (!exif.empty()) {
        uint64_t ifd = block.get32(4);
        if (ifd + 2 > block.size())
            return std::nullopt;
        uint16_t count = block.get16(size_t(ifd));
        if (ifd + 2 + 12ull * count + 4 > block.size())
            return std::nullopt;
        for (uint16_t i = 0; i < count; ++i) {
            IfdEntry e;
            size_t at = size_t(ifd) + 2 + 12 * size_t(i);
            e.tag     = block.get16(at);
            std::memcpy(e.raw, block.at(at), 12);
            entries.push_back(e);
        }
        next = block.get32(size_t(ifd) + 2 + 12 * size_t(count));
    }
    bool added = false;
    for (const auto& [tagOf, text] : texts) {
        uint16_t tag = tagOf;  // a copy for the lambda: clang 14 cannot capture a structured binding
        auto old = std::find_if(entries.begin(), entries.end(),
                                [&](const IfdEntry& e) { return e.tag == tag; });
        if (old == entries.end()) {
            IfdEntry e;
            e.tag   = tag;
            e.value = text + '\0';
            entries.push_back(e);
            added = true;
            continue;
        }
        // The block's own text, where it is one.
        size_t at       = size_t(old - entries.begin());
        size_t ifd      = block.get32(4);
        size_t entry    = ifd + 2 + 12 * at;
        uint16_t type   = block.get16(entry + 2);
        uint32_t length = block.get32(entry + 4);
        uint64_t offset = length <= 4 ? entry + 8 : block.get32(entry + 8);
        std::string have;
        if (type == 2 && offset + length <= block.size())
            have.assign(reinterpret_cast<const char*>(block.at(size_t(offset))), length);
        while (!have.empty() && have.back() == '\0')
            have.pop_back();
        if (TextFromBytes(have) != text)
            for (const auto& t : kExifTexts)
                if (t.tag == tag)
                    differing.push_back(t.attribute);
    }
    if (!added)
        return exif;
    std::sort(entries.begin(), entries.end(),
              [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
    std::vector<uint8_t>& b = block.bytes();
    if (b.size() % 2)
        b.push_back(0);  // a directory starts on a word boundary
    auto ifd = uint32_t(b.size());
    block.set32(4, ifd);
    block.put16(uint16_t(entries.size()));
    uint32_t values = ifd + 2 + 12 * uint32_t(entries.size()) + 4;
    std::vector<size_t> offsets;
    for (const IfdEntry& e : entries) {
        if (e.value.empty()) {
            b.insert(b.end(), e.raw, e.raw + 12);
            continue;
        }
        block.put16(e.tag);
        block.put16(2);  // ASCII
        block.put32(uint32_t(e.value.size()));
        if (e.value.size() <= 4) {
            b.insert(b.end(), e.value.begin(), e.value.end());
            b.insert(b.end(), 4 - e.value.size(), 0);
        } else {
            block.put32(values);
            values += uint32_t(e.value.size() + e.value.size() % 2);
        }
    }
    block.put32(next);
    for (const IfdEntry& e : entries)
        if (e.value.size() > 4) {
            b.insert(b.end(), e.value.begin(), e.value.end());
            if (e.value.size() % 2)
                b.push_back(0);
        }
    return b;
}

// The Exif block to write, with the picture's texts in it, and the
// comment; notes say what JPEG cannot hold.
struct JpegTexts {
    std::vector<uint8_t> exif;  // after "Exif\0\0"; empty for none
    std::string comment;        // COM; empty for none
};

JpegTexts
TextsFor(const ImageData& image, Notes& notes)
{
    JpegTexts out;
    std::vector<std::pair<uint16_t, std::string>> texts;
    std::vector<std::string> leftOut;
    for (const Attribute& a : image.attributes) {
        if (a.type != "string" || a.strings.size() != 1 || a.name.find(':') != std::string::npos
            || a.name == "ResolutionUnit" || a.name == "compression" || a.name == "planarconfig"
            || a.name == "XMPPacket" || a.name.empty() || a.strings.front().empty())
            continue;
        const std::string& text = a.strings.front();
        if (a.name == "Comment") {
            if (text.size() <= kSegment)
                out.comment = text;
            else
                leftOut.push_back("Comment (larger than a JPEG segment)");
            continue;
        }
        bool placed = false;
        for (const auto& t : kExifTexts)
            if (a.name == t.attribute && (a.name != "DateTime" || ExifDate(text))) {
                texts.emplace_back(t.tag, text);
                placed = true;
            }
        if (!placed)
            leftOut.push_back(a.name == "DateTime" ? "DateTime (not in Exif's form)" : a.name);
    }
    // A PNG's texts under keywords with a colon ("date:create", as
    // ImageMagick writes), which the loop above takes for a library's own
    // attributes. png:texts holds five strings a chunk, the keyword second
    // (PngCodec.cpp).
    if (const Attribute* png = image.find("png:texts"))
        for (size_t i = 1; i < png->strings.size(); i += 5)
            if (png->strings[i].find(':') != std::string::npos && png->strings[i] != "XML:com.adobe.xmp"
                && std::find(leftOut.begin(), leftOut.end(), png->strings[i]) == leftOut.end())
                leftOut.push_back(png->strings[i]);
    std::vector<uint8_t> carried;
    if (const Attribute* exif = image.find("ExifBlock"); exif && !exif->data.empty()) {
        auto* d = reinterpret_cast<const uint8_t*>(exif->data.data());
        carried.assign(d, d + exif->data.size());
    }
    if (carried.size() + sizeof kExifHeader > kSegment) {
        notes.push_back("the Exif block (" + FormatBytes(carried.size())
                        + ") is larger than a JPEG segment holds and is left out");
        carried.clear();
    }
    std::vector<std::string> differing;
    std::optional<std::vector<uint8_t>> merged =
        texts.empty() ? std::optional(carried) : AddToIfd0(carried, texts, differing);
    if (!merged) {
        notes.push_back("the texts are not added to the Exif block, which is malformed");
        merged = carried;
        for (const auto& [tag, text] : texts)
            for (const auto& t : kExifTexts)
                if (t.tag == tag)
                    leftOut.push_back(t.attribute);
    } else if (merged->size() + sizeof kExifHeader > kSegment) {
        notes.push_back("the texts are not added to the Exif block: it would outgrow its "
                        "JPEG segment");
        merged = carried;
    }
    for (const std::string& name : differing)
        notes.push_back(name + " is kept as the Exif block gives it, not as the input's "
                        + name + " attribute does");
    out.exif = std::move(*merged);
    if (!leftOut.empty()) {
        std::string list;
        for (const std::string& name : leftOut)
            list += (list.empty() ? "" : ", ") + name;
        notes.push_back("left out, as JPEG has no place for them: " + list);
    }
    return out;
}

std::vector<std::byte>
JpegEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    if (image.sample != SampleType::UInt8 || (channels != 1 && channels != 3))
        throw ImageError(path.string() + ": cannot write: JPEG holds 8-bit grey or RGB");
    JpegTexts texts = TextsFor(image, notes);
    jpeg_compress_struct info {};
    ErrorManager errors {};
    info.err              = Attach(errors, notes);
    unsigned char* buffer = nullptr;
    unsigned long size    = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        throw ImageError(path.string() + ": cannot encode: " + errors.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width      = JDIMENSION(image.dataWindow.width);
    info.image_height     = JDIMENSION(image.dataWindow.height);
    info.input_components = channels;
    info.in_color_space   = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kQuality, TRUE);
    if (channels == 3) {
        std::string asked = image.string("jpeg:subsampling");
        const Subsampling* chosen = &kSubsamplings[2];  // 4:2:0 when none is named
        for (const Subsampling& s : kSubsamplings)
            if (asked == s.name)
                chosen = &s;
        info.comp_info[0].h_samp_factor = chosen->h;
        info.comp_info[0].v_samp_factor = chosen->v;
        for (int c = 1; c < 3; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    }
    auto floatOf = [&](const char* name, float& v) {
        const Attribute* a = image.find(name);
        if (!a || a->type != "float" || a->data.size() != 4)
            return false;
        std::memcpy(&v, a->data.data(), 4);
        return true;
    };
    float x = 0, y = 0;
    if (floatOf("XResolution", x) && floatOf("YResolution", y) && x > 0 && y > 0) {
        const Attribute* unit = image.find("ResolutionUnit");
        std::string u = unit && !unit->strings.empty() ? unit->strings.front() : "";
        info.density_unit = u == "cm" || u == "centimeter" ? 2 : u == "none" ? 0 : 1;
        info.X_density    = UINT16(std::min(65535.0f, x + 0.5f));
        info.Y_density    = UINT16(std::min(65535.0f, y + 0.5f));
    }
    jpeg_start_compress(&info, TRUE);
    if (!texts.exif.empty()) {
        texts.exif.insert(texts.exif.begin(), kExifHeader, kExifHeader + sizeof kExifHeader);
        jpeg_write_marker(&info, JPEG_APP0 + 1, texts.exif.data(), unsigned(texts.exif.size()));
    }
    if (const Attribute* xmp = image.find("XMPPacket");
        xmp && xmp->type == "string" && xmp->strings.size() == 1) {
        const std::string& packet = xmp->strings.front();
        // The extended form, split over several segments, is not written.
        if (packet.size() + sizeof kXmpHeader > kSegment) {
            notes.push_back("the XMP packet (" + std::to_string(packet.size())
                            + " bytes) is larger than a JPEG segment holds and is not kept");
        } else {
            std::vector<JOCTET> block(sizeof kXmpHeader + packet.size());
            std::memcpy(block.data(), kXmpHeader, sizeof kXmpHeader);
            std::memcpy(block.data() + sizeof kXmpHeader, packet.data(), packet.size());
            jpeg_write_marker(&info, JPEG_APP0 + 1, block.data(), unsigned(block.size()));
        }
    }
    if (const Attribute* icc = image.find("ICCProfile"); icc && !icc->data.empty()) {
        constexpr size_t kPer = 65519;
        size_t count = (icc->data.size() + kPer - 1) / kPer;
        for (size_t i = 0; i < count && count < 256; ++i) {
            size_t n = std::min(kPer, icc->data.size() - i * kPer);
            std::vector<JOCTET> block(14 + n);
            std::memcpy(block.data(), kIccHeader, 12);
            block[12] = JOCTET(i + 1);
            block[13] = JOCTET(count);
            std::memcpy(block.data() + 14, icc->data.data() + i * kPer, n);
            jpeg_write_marker(&info, JPEG_APP0 + 2, block.data(), unsigned(block.size()));
        }
    }
    if (const Attribute* irb = image.find("PhotoshopResources"); irb && !irb->data.empty()) {
        // Readers join the APP13 segments in order.
        constexpr size_t kPer = kSegment - sizeof kPhotoshopHeader;
        for (size_t at = 0; at < irb->data.size(); at += kPer) {
            size_t n = std::min(kPer, irb->data.size() - at);
            std::vector<JOCTET> block(sizeof kPhotoshopHeader + n);
            std::memcpy(block.data(), kPhotoshopHeader, sizeof kPhotoshopHeader);
            std::memcpy(block.data() + sizeof kPhotoshopHeader, irb->data.data() + at, n);
            jpeg_write_marker(&info, JPEG_APP0 + 13, block.data(), unsigned(block.size()));
        }
    }
    if (!texts.comment.empty())
        jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(texts.comment.data()),
                          unsigned(texts.comment.size()));
    size_t rowBytes = size_t(image.dataWindow.width) * size_t(channels);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(
            const_cast<std::byte*>(image.pixels.data()) + rowBytes * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), buffer, size);
    std::free(buffer);
    return out;
}

const CodecPlugin kPlugin = {kCodecPluginVersion, JpegTraits, JpegDecode, JpegEncode};

}  // namespace

}  // namespace tintpick

extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
