// FrameCost.h: how much memory a frame takes on its way from file to file,
// and what each codec's library takes beside it.
//
// A frame's pixels exist in several forms on their way from file to file:
// the file's bytes, the samples its reader decodes, the 8-bit frame the
// effect reads and the one it renders, the picture built for the writer
// and the bytes the writer encodes, besides what the reading and writing
// libraries keep for themselves. They are let go as soon as the next form
// is made (ImageFiles.h), so a frame never holds them all: FrameCost gives
// the most it holds at once, from sizes known before any pixel is
// allocated. The libraries' figures are measured, codec by codec.

#pragma once

#include <cstdint>
#include <string_view>

namespace tintpick {

// The most one frame holds at once, the greatest of these moments:
//   reading:   its file's bytes, the decoded samples and the reader's own
//   making the frame:  the samples and the 8-bit frame
//   rendering: `framesRendering` 8-bit frames and the kept samples
//   writing:   the rendered frame and the picture to encode, then that
//              picture and the writer's own work
// The kept samples are those of channels beyond colour and alpha, which
// writing copies from the file (0 when there are none). A little is added
// for the small buffers around them.
//
// What a library takes beyond the samples it is given: `share` of them
// and `fixed` bytes; where its buffers are a thread's each (OpenEXR's), no
// more than `threadShare` of them and `threadFixed` bytes for each of the
// file's threads.
struct LibraryCost {
    double share          = 0;
    uint64_t fixed        = 0;
    double threadShare    = 0;  // 0: not bounded by the threads
    uint64_t threadFixed  = 0;
    uint64_t bytes(uint64_t samples, unsigned threads) const;
};

struct FrameCost {
    uint64_t fileBytes    = 0;
    uint64_t decodedBytes = 0;
    uint64_t keptBytes    = 0;
    uint64_t frameBytes   = 0;  // one 8-bit frame: 4 bytes a pixel
    uint64_t outputBytes  = 0;  // the picture built for the writer
    // The libraries' own memory, for the decoded samples (the reader) and
    // the picture to encode (the writer), with the threads a file is given.
    LibraryCost reader, writer;
    unsigned threads         = 1;
    unsigned framesRendering = 2;  // input and output; a preview holds more

    enum class Moment { Reading, MakingFrame, Rendering, Writing };
    // The most held from `from` on.
    uint64_t peak(Moment from = Moment::Reading) const;
};

// What the reading library of `reader` ("png", "jpeg", "openexr", "tiff",
// "dpx", or "" for the general one) and the writing library of `format`
// (the output's FormatTraits::name) take, as measured on frames of every
// layout each reads and writes.
LibraryCost ReaderCost(std::string_view reader);
LibraryCost WriterCost(std::string_view format);

// Memory that a library takes once, the first time it is used: the
// general codec's (OpenImageIO) is large.
uint64_t LibraryFootprint(std::string_view codec);

// The address space a codec's library maps as it is loaded, with the
// threads it starts then: what an address-space limit must leave for it
// (AddressSpace.h).
uint64_t LibraryAddressSpace(std::string_view codec);

// a * b, or UINT64_MAX where that does not fit.
uint64_t CappedProduct(uint64_t a, uint64_t b);

}  // namespace tintpick
