// PageAssets.h: the page's files (page/), built into the program so that
// the studio serves exactly the page it was built with and reads no file
// of its own at run time. Made by EmbedPage.cmake.

#pragma once

#include <cstddef>
#include <span>

namespace tintpick::studio {

struct PageAsset {
    const char* name;  // "index.html", "studio.js", ...
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

std::span<const PageAsset> PageAssets();

}  // namespace tintpick::studio
