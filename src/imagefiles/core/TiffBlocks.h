// TiffBlocks.h: the metadata blocks of a TIFF's first directory as the
// file stores them (the XMP packet, Photoshop's resources, the IPTC-NAA
// record), for a reader that does not hand them on whole (OpenImageIO's
// decodes them into attributes of its own), and IPTC as Photoshop's
// resources carry it, the form JPEG's APP13 and TIFF's Photoshop tag hold.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tintpick {

struct TiffBlocks {
    std::string xmp;               // tag 700, its bytes
    std::vector<std::byte> photoshop;  // tag 34377
    std::vector<std::byte> iptc;   // tag 33723 (IPTC-NAA), its bytes as stored
};

// Walks the first directory of the classic TIFF `bytes` (little- or
// big-endian; a BigTIFF or anything else gives nothing), within them:
// never reads past the end, whatever the entries declare.
TiffBlocks WalkTiffBlocks(const std::byte* bytes, size_t size);

// An IPTC-NAA record as one Photoshop image resource (8BIM, ID 0x0404).
std::vector<std::byte> IptcAsPhotoshopResource(const std::vector<std::byte>& iptc);

}  // namespace tintpick
