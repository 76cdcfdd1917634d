// PixelServices.h: fill, copy, blend and iterate over frames of Pixel8.
//
// These are the host's frame services as a production host runs them:
// straight loops the compiler vectorises, spread over all cores with oneTBB
// once a frame is large enough for that to pay. Every service takes the
// frames as ImageBuffer records: pixel (x, y) lies at data + y * rowBytes +
// 4 * x, with rowBytes positive, padded beyond 4 * width, or negative for
// rows stored bottom-up; bytes between rows are never touched. An optional
// HostArea (left and top inclusive, right and bottom exclusive) limits the
// work to a rectangle; null means the whole buffer.
//
// Nothing is written unless the arguments are sound. A null record, colour
// or function gives ErrHostNullArgument; null data for a buffer with pixels
// ErrHostNullPixels; a negative size or a stride shorter than the row
// ErrHostBadGeometry; buffers (or areas) of different sizes
// ErrHostSizeMismatch; an inverted area or one outside its buffer
// ErrHostBadArea. A buffer with no pixels is valid and makes the call do
// nothing.
//
// A destination may be the very same pixels as a source (same data and
// rowBytes), as when the module blends its output with the input into the
// output; each pixel is then read before it is written. A source that
// overlaps the destination in any other way is first copied aside, so the
// result is always that of reading every source pixel before writing.

#pragma once

#include "HostInterface.h"

namespace refhost {

// How fill, copy and blend split a frame: work of fewer destination bytes
// than kParallelBytes runs on the calling thread; larger frames stored as
// one contiguous run are cut into chunks of kParallelChunkPixels pixels,
// handed out with tbb::parallel_for in the caller's task arena (other
// frames by rows). Published so that benchmarks can split their baselines
// the same way.
inline constexpr int64_t kParallelBytes       = int64_t{1} << 20;
inline constexpr int64_t kParallelChunkPixels = int64_t{1} << 16;

// Sets every pixel of the area to `colour`.
ErrorCode
FillPixels(const Pixel8* colour, const HostArea* area, ImageBuffer* destination);

// Copies the source area onto the destination area; both areas must have
// the same size (null for both: the whole buffers, of the same size).
ErrorCode
CopyPixels(const ImageBuffer* source, ImageBuffer* destination,
           const HostArea* sourceArea, const HostArea* destinationArea);

// Mixes two frames of one size into a third, per channel (alpha included),
// the ratio r being the second source's share in 16.16 fixed point:
//     out = (first * (65536 - r) + second * r + 32768) >> 16
// so r = 0 gives the first source exactly and r = 0x10000 the second, each
// other ratio rounding to nearest (halves upward). A ratio below 0 acts as
// 0 and one above 0x10000 as 0x10000.
ErrorCode
BlendPixels(const ImageBuffer* first, const ImageBuffer* second, Fixed16 ratio,
            ImageBuffer* destination);

// Calls `function` once for every destination pixel of the area, with its
// x and y, the source pixel at the same position and the context as given.
// Source and destination must have the same size. Rows are handed out to
// all cores in no fixed order, so the function must be safe to call
// concurrently for different pixels. The first non-zero code a call
// returns stops the work (calls already running finish) and is returned.
ErrorCode
IteratePixels(const ImageBuffer* source, const HostArea* area, void* context,
              PixelFunction function, ImageBuffer* destination);

// The non-negative square root; NaN for a negative value.
double
SquareRoot(double value);

}  // namespace refhost
