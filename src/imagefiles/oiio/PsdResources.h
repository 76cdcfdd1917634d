// PsdResources.h: the IPTC record and the XMP packet of a Photoshop file's
// image resources, which OpenImageIO's PSD reader decodes into attributes
// of its own that no writer takes.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tintpick {

struct PsdResources {
    // The IPTC-NAA resource (ID 0x0404) whole, as Photoshop's resources
    // carry it in JPEG's APP13 and TIFF's Photoshop tag.
    std::vector<std::byte> iptc;
    std::string xmp;  // the XMP resource (0x0424), its bytes
};

// Walks the image resources of the PSD or PSB `bytes` (its signature
// checked by the caller), within them: never reads past the end,
// whatever the sections declare.
PsdResources WalkPsdResources(const std::byte* bytes, size_t size);

}  // namespace tintpick
