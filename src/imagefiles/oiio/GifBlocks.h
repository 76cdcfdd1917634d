// GifBlocks.h: what a GIF holds beside its first image, which OpenImageIO's
// reader does not say: how many images there are (it misses those after
// some extensions), the comments, and the first image's place on the
// screen.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tintpick {

struct GifBlocks {
    uint32_t screenWidth = 0, screenHeight = 0;
    // The first image's place and size; zero when there is none.
    uint32_t x = 0, y = 0, width = 0, height = 0;
    size_t images = 0;
    std::vector<std::string> comments;  // each as its bytes, Latin-1 or UTF-8
    bool cut = false;                   // the blocks stop before the trailer
};

// Walks the blocks of the GIF `bytes` (its signature checked by the
// caller), within them: never reads past the end, whatever they declare.
GifBlocks WalkGif(const std::byte* bytes, size_t size);

}  // namespace tintpick
