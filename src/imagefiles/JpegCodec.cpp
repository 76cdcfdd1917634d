// JpegCodec.cpp: JPEG files through libjpeg (libjpeg-turbo), into and out
// of memory; the library tintpick_jpeg.so (CodecPlugin.h).
//
// libjpeg reports errors by calling error_exit, which by default ends the
// process: here it records the message and jumps back, so that a damaged
// file fails its frame and nothing else. Its warnings (a file cut short)
// become notes. Grey files stay grey (one channel), everything else is
// RGB; CMYK files are left to the general codec (decode throws
// std::domain_error). Kept: the Exif block (as ExifBlock, the name PNG's
// eXIf shares), the XMP packet (XMPPacket, as PNG and TIFF carry it too),
// the Photoshop resources of APP13 that hold IPTC (PhotoshopResources, as
// TIFF carries them), the ICC profile, the JFIF density as the resolution,
// the comment as ImageDescription. Written at quality 98 with 4:2:0 chroma.

#include "CodecPlugin.h"
#include "ImageFiles.h"

#include <cstdio>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tintpick {

namespace {

// Decodes JPEG bytes into ImageData and encodes them again, with metadata carried in marker
// segments. Both directions follow one pattern: Attach installs the error handlers, setjmp marks
// the place OnError jumps back to, and the libjpeg calls then run in the fixed order the library
// demands. Markers to keep are requested before the header is read, and on writing they go between
// jpeg_start_compress and the first row. The headers below identify the segments on reading and
// are put back in front of the data on writing. C++ exceptions bypass the jump, so code that
// throws must destroy the libjpeg struct first.
constexpr int kQuality = 98;
// Spelled out as characters so that the array has exactly the 6 bytes of the signature, both
// closing zeros included, and no extra terminator; kIccHeader likewise has exactly 12.
const char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
const char kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// Both with their closing NUL.
const char kXmpHeader[]       = "http://ns.adobe.com/xap/1.0/";
const char kPhotoshopHeader[] = "Photoshop 3.0";
// What one marker segment holds after its length.
constexpr size_t kSegment = 65533;

// The size is compared first, so a segment shorter than the header is rejected without reading
// past its end.
bool
Starts(const char* data, size_t size, const char* header, size_t headerSize)
{
    return size >= headerSize && std::memcmp(data, header, headerSize) == 0;
}

// libjpeg knows only the address of base. The handlers cast that pointer back to ErrorManager,
// which works only while base is the first member.
struct ErrorManager {
    jpeg_error_mgr base;
    // Set by setjmp in JpegDecode or JpegEncode, and usable only until that function returns.
    std::jmp_buf jump;
    std::string message;
    // Borrowed from the caller of the codec, not owned.
    Notes* notes;
};

// Formats the text before jumping, as the message parameters live in the libjpeg struct that the
// landing code destroys. It must not return: libjpeg expects error_exit to leave for good.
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
    // libjpeg passes -1 for a warning about corrupt data and goes on decoding, so the picture is
    // still returned, with a note saying what was wrong.
    if (level >= 0)
        return;  // trace messages
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    if (e->notes)
        e->notes->push_back(std::string("libjpeg: ") + text);
}

// The error manager for a (de)compress struct: errors jump back, warnings
// go to `notes`.
jpeg_error_mgr*
Attach(ErrorManager& errors, Notes& notes)
{
    // Fills in the full set of default handlers, so it has to come before the two replacements;
    // called after them, it would restore the handler that ends the process.
    jpeg_std_error(&errors.base);
    errors.base.error_exit   = OnError;
    errors.base.emit_message = OnMessage;
    errors.notes             = &notes;
    return &errors.base;
}

// Only 8-bit samples are offered; everything else, alpha included, stays at the FormatTraits
// defaults.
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
    // Set before jpeg_create_decompress, because creating the struct can already report an error.
    info.err = Attach(errors, notes);
    ImageData image;
    std::vector<std::byte> icc;
    // Returns 0 when first called; after an error in any later libjpeg call, control arrives here
    // again with 1, and the failure becomes an exception outside the library's C code.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        throw ImageError(path.string() + ": cannot read: " + errors.message);
    }
    jpeg_create_decompress(&info);
    // Reads straight from source.bytes without a copy, so these must stay in place until
    // decompression ends.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    // libjpeg discards these segments unless asked to keep them before jpeg_read_header. The limit
    // 0xFFFF is above the 65533 bytes a segment can hold, so each is saved whole.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 13, 0xFFFF);
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    // Checked as soon as the header is known, before any pixel memory is requested. The throw does
    // not pass through the setjmp branch, so the struct is destroyed by hand.
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&info);
        throw std::domain_error("CMYK");
    }
    try {
        // Before libjpeg allocates for it (a progressive file holds every
        // coefficient of the frame at once).
        source.checkDeclaredSize(info.image_width, info.image_height,
                                 info.jpeg_color_space == JCS_GRAYSCALE ? 1 : 3);
    } catch (...) {
        // This too is a C++ exception and not a jump, hence its own cleanup before it goes on.
        jpeg_destroy_decompress(&info);
        throw;
    }
    bool grey            = info.jpeg_color_space == JCS_GRAYSCALE;
    // Must be set before jpeg_start_decompress, which fixes the conversion. Colour files are
    // usually stored as YCbCr and come out as RGB.
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    image.format        = "jpeg";
    image.channels      = grey ? std::vector<std::string> {"Y"}
                               : std::vector<std::string> {"R", "G", "B"};
    image.dataWindow    = {0, 0, int32_t(info.output_width), int32_t(info.output_height)};
    image.displayWindow = image.dataWindow;
    size_t rowBytes     = size_t(info.output_width) * image.channels.size();
    image.pixels.resize(rowBytes * info.output_height);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the row:
    // for a 100-pixel RGB picture, row 7 starts at byte 2100.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(image.pixels.data() + rowBytes * info.output_scanline);
        jpeg_read_scanlines(&info, &row, 1);
    }
    if (info.saw_JFIF_marker && info.X_density > 0 && info.Y_density > 0) {
        // Units 1 and 2 are dots per inch and per cm. With unit 0 the two numbers give only a
        // ratio: X 1 and Y 2 mean pixels twice as wide as high, an aspect ratio of 2.
        if (info.density_unit == 1 || info.density_unit == 2) {
            image.setFloat("XResolution", info.X_density);
            image.setFloat("YResolution", info.Y_density);
            image.setString("ResolutionUnit", info.density_unit == 1 ? "inch" : "cm");
        } else if (info.X_density != info.Y_density) {
            image.setFloat("PixelAspectRatio", float(info.Y_density) / float(info.X_density));
        }
    }
    std::string photoshop;
    // Exif and XMP share APP1, so the marker number alone does not decide: the header at the start
    // of the data does. Segments matching no branch are ignored.
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        const char* d = reinterpret_cast<const char*>(m->data);
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(d, kExifHeader, 6) == 0)
            image.setBytes("ExifBlock", d + 6, m->data_length - 6);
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
            // The 14 bytes skipped are the 12 of kIccHeader, the chunk's number and the chunk
            // count.
            auto* p = reinterpret_cast<const std::byte*>(d + 14);
            icc.insert(icc.end(), p, p + (m->data_length - 14));  // chunks come in order
        } else if (m->marker == JPEG_COM)
            image.setString("ImageDescription", std::string(d, m->data_length));
    }
    // Set only after the loop, since a profile may be spread over several segments; the Photoshop
    // resources wait for the same reason.
    if (!icc.empty())
        image.setBytes("ICCProfile", icc.data(), icc.size());
    if (!photoshop.empty())
        image.setBytes("PhotoshopResources", photoshop.data(), photoshop.size());
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

std::vector<std::byte>
JpegEncode(const std::filesystem::path& path, const ImageData& image, Notes& notes)
{
    int channels = int(image.channels.size());
    // Also protects the row loop below, which assumes one byte a sample and no channels besides
    // these.
    if (image.sample != SampleType::UInt8 || (channels != 1 && channels != 3))
        throw ImageError(path.string() + ": cannot write: JPEG holds 8-bit grey or RGB");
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
    // Because buffer starts out null, libjpeg allocates the memory itself with malloc, which is
    // why it is released with std::free and not delete.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width      = JDIMENSION(image.dataWindow.width);
    info.image_height     = JDIMENSION(image.dataWindow.height);
    info.input_components = channels;
    info.in_color_space   = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Picks its defaults from in_color_space, so that must be set already, and resets quality and
    // density, so those must be set afterwards.
    jpeg_set_defaults(&info);
    // TRUE limits the quantisation values to 8 bits, which keeps the file baseline and readable by
    // every decoder.
    jpeg_set_quality(&info, kQuality, TRUE);
    // Succeeds only for a single 4-byte float; otherwise v keeps its value, so a missing
    // resolution leaves x or y at 0 and libjpeg's default density stands.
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
        // Any unit other than cm or none, and a missing one, is written as inches.
        info.density_unit = u == "cm" || u == "centimeter" ? 2 : u == "none" ? 0 : 1;
        // The field holds a 16-bit integer: adding 0.5 rounds, so 299.7 becomes 300, and the
        // minimum keeps 70000 from wrapping by writing 65535.
        info.X_density    = UINT16(std::min(65535.0f, x + 0.5f));
        info.Y_density    = UINT16(std::min(65535.0f, y + 0.5f));
    }
    // Writes the start of the file, density included, so all settings must be final here. The
    // markers follow because libjpeg refuses them once a row has been written.
    jpeg_start_compress(&info, TRUE);
    // The 6 bytes are the header put back in front, which leaves 65527 for the block itself.
    if (const Attribute* exif = image.find("ExifBlock"); exif && exif->data.size() + 6 <= 65533) {
        std::vector<JOCTET> block(6 + exif->data.size());
        std::memcpy(block.data(), kExifHeader, 6);
        std::memcpy(block.data() + 6, exif->data.data(), exif->data.size());
        jpeg_write_marker(&info, JPEG_APP0 + 1, block.data(), unsigned(block.size()));
    }
    if (const Attribute* xmp = image.find("XMPPacket");
        xmp && xmp->type == "string" && xmp->strings.size() == 1) {
        // With its 29-byte header, a packet of up to 65504 bytes fits into one segment.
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
        // What remains of a segment's 65533 bytes after the 14 of the chunk header.
        constexpr size_t kPer = 65519;
        // Rounds up: a profile of 100000 bytes takes 2 chunks, of 65519 and 34481 bytes.
        size_t count = (icc->data.size() + kPer - 1) / kPer;
        // Number and count are one byte each and numbering starts at 1, so a profile needing more
        // than 255 chunks is not written.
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
        // Cuts by size alone, without regard to where a resource ends: 70000 bytes go out as 65519
        // and 4481. JpegDecode strips each header and appends the pieces, which restores the
        // block.
        for (size_t at = 0; at < irb->data.size(); at += kPer) {
            size_t n = std::min(kPer, irb->data.size() - at);
            std::vector<JOCTET> block(sizeof kPhotoshopHeader + n);
            std::memcpy(block.data(), kPhotoshopHeader, sizeof kPhotoshopHeader);
            std::memcpy(block.data() + sizeof kPhotoshopHeader, irb->data.data() + at, n);
            jpeg_write_marker(&info, JPEG_APP0 + 13, block.data(), unsigned(block.size()));
        }
    }
    // Written without a header or closing NUL, just as JpegDecode takes the whole segment as the
    // text.
    if (const Attribute* text = image.find("ImageDescription");
        text && text->type == "string" && !text->strings.empty()
        && text->strings.front().size() <= 65533)
        jpeg_write_marker(&info, JPEG_COM,
                          reinterpret_cast<const JOCTET*>(text->strings.front().data()),
                          unsigned(text->strings.front().size()));
    size_t rowBytes = size_t(image.dataWindow.width) * size_t(channels);
    while (info.next_scanline < info.image_height) {
        // Rows are handed over in place, next_scanline being advanced by the call below. The
        // const_cast is needed because JSAMPROW is not const; the compressor only reads the row.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(
            const_cast<std::byte*>(image.pixels.data()) + rowBytes * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last data and gives buffer and size their final values, so the copy below must
    // come after it.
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

// Exported under the same plain name as in the OpenEXR codec, so each codec needs a shared library
// of its own. The result points to a constant the caller must not free or use after unloading the
// library.
extern "C" const tintpick::CodecPlugin*
TintpickCodecPlugin()
{
    return &tintpick::kPlugin;
}
