// FrameCost.cpp: a frame's cost, and each library's own.

#include "FrameCost.h"

#include "AddressSpace.h"

#include <algorithm>
#include <cmath>

namespace tintpick {

namespace {

uint64_t
Times(uint64_t bytes, double share)
{
    return uint64_t(std::ceil(double(bytes) * share));
}

constexpr uint64_t kFrameSlack = uint64_t(2) << 20;

}  // namespace

uint64_t
CappedProduct(uint64_t a, uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}



uint64_t
FrameCost::peak(Moment from) const
{
    using M = Moment;
    uint64_t reading = fileBytes + decodedBytes + reader.bytes(decodedBytes, threads);
    uint64_t making  = decodedBytes + frameBytes;
    uint64_t rendering = keptBytes + uint64_t(framesRendering) * frameBytes;
    uint64_t writing   = keptBytes
                       + std::max(frameBytes + outputBytes,
                                  outputBytes + writer.bytes(outputBytes, threads));
    uint64_t most = writing;
    if (from <= M::Rendering)
        most = std::max(most, rendering);
    if (from <= M::MakingFrame)
        most = std::max(most, making);
    if (from <= M::Reading)
        most = std::max(most, reading);
    // The small change: row buffers, a thread's stack and heap, the
    // libraries' tables.
    return most + kFrameSlack + most / 64;
}



uint64_t
LibraryCost::bytes(uint64_t samples, unsigned t) const
{
    uint64_t most = Times(samples, share) + fixed;
    if (threadShare > 0)
        most = std::min(most,
                        CappedProduct(std::max(1u, t), Times(samples, threadShare) + threadFixed));
    return most;
}



// Measured with bench/peak_memory.sh's formats at 3840 x 2160 (noise, so
// that nothing compresses): the peak resident memory of one frame, less the
// process's own, against the samples each library was given. Rounded up.
//
// OpenEXR's line and tile buffers are two for each of the file's threads
// (our own deflating writer's chunks in flight the same), each a chunk's samples and
// its compressor's work, and no more than the file has chunks. Measured as
// the rise of the peak resident memory over the library's call, on the
// bench plates of every layout at 3840 x 2160, 1920 x 1080 and 1280 x 720
// on 1 to 15 threads: on one thread at most 9.4 MB beside a 7 MB picture
// (720p half dwab, whose chunks hold 256 lines); with every chunk in
// flight, 2.17 times the picture reading and 2.33 writing (4K half dwab),
// and more on small pictures, where the compressors' tables tell (720p
// half piz: 29 MB beside a 7 MB picture, writing on 15 threads). A
// thread's share is 0.8 of the picture: on two threads a 1080p dwab frame
// (five chunks of 256 lines, four of them in flight) took 0.7 of it a
// thread, reading and writing, and 12 MiB more for the compressors.
constexpr LibraryCost kOpenExrReader {2.2, 24 << 20, 0.8, 12 << 20};
constexpr LibraryCost kOpenExrWriter {2.4, 24 << 20, 0.8, 12 << 20};

LibraryCost
ReaderCost(std::string_view reader)
{
    if (reader == "png")
        return {0.1, 1 << 20};  // rows go straight into the samples
    if (reader == "jpeg")
        return {1.0, 1 << 20};  // a progressive file's coefficients
    if (reader == "openexr")
        return kOpenExrReader;
    if (reader == "dpx")
        return {0.5, 4 << 20};  // line buffers, per thread
    if (reader == "tiff")
        return {1.0, 4 << 20};  // strips, tiles and planes rearranged
    if (reader == "webp")
        return {1.3, 1 << 20};  // libwebp's picture and its lossless decoder's rows
    // OpenImageIO reads through buffers of its own, some of them a whole
    // frame, besides a chunk of up to 64 MiB.
    return {2.0, 64 << 20};
}

LibraryCost
WriterCost(std::string_view format)
{
    if (format == "png")
        return {2.0, 0};  // the filtered rows and the compressed stream
    if (format == "jpeg")
        return {0.5, 0};
    if (format == "dpx")
        return {1.0, 0};
    // The file goes out as it is encoded: what is held is the buffers.
    if (format == "openexr")
        return kOpenExrWriter;
    // The file, and the strips being coded: two of about 256 KiB on
    // each of up to 16 threads, one more each waiting to be written.
    if (format == "tiff")
        return {1.5, 14 << 20};
    // libwebp's lossless encoder: its own ARGB copy of the picture, hash
    // chains and backward references. Measured on noise (the most) and
    // gradients from 640 x 360 to 7680 x 4320: 8.0 times the picture at 4K
    // and 8K, more at small sizes, where a part of it is fixed (23.7 MiB
    // for a 0.9 MiB picture).
    if (format == "webp")
        return {8.0, 32 << 20};
    return {3.0, 0};
}

uint64_t
LibraryFootprint(std::string_view codec)
{
    // OpenImageIO, loaded for the formats the focused codecs leave to it:
    // its tables and thread pool, measured on a 16 x 16 picture. Under a
    // limit on the address space, what it maps counts instead: a budget
    // bounded by that limit (render/RunBudget.h) loses that much.
    if (codec == "general")
        return AddressSpaceLeft() ? std::max(uint64_t(160) << 20, LibraryAddressSpace(codec))
                                  : uint64_t(160) << 20;
    return 0;
}

uint64_t
LibraryAddressSpace(std::string_view codec)
{
    // Measured as VmSize after loading each library alone (Debian 12,
    // OpenImageIO 2.4, 2027-01-03): OpenImageIO's with everything it links
    // and the four threads it starts 409 MiB with the 2 MiB stacks and two
    // heaps of the C library a limited process gets (AddressSpace.h), the
    // focused codecs 6 to 10 MiB; with some room to spare for other builds.
    if (codec == "general")
        return uint64_t(480) << 20;
    return uint64_t(16) << 20;
}

}  // namespace tintpick
