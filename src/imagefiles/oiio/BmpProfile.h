// BmpProfile.h: the ICC profile a BMP of version 5 embeds, which
// OpenImageIO's reader does not pass on.

#pragma once

#include <cstddef>
#include <vector>

namespace tintpick {

// The profile of the BMP `bytes` (its signature checked by the caller):
// empty unless its header is version 5 or later, says the profile is
// embedded, and places a whole profile within the file (its own size and
// signature agreeing). Never reads past the end.
std::vector<std::byte> BmpProfile(const std::byte* bytes, size_t size);

}  // namespace tintpick
