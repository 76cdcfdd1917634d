// Parallel.h: rows of a picture spread over a few threads.
//
// The per-pixel passes of reading and writing (conversion to and from the
// effect's 8-bit frame, a level of a tiled file made from the one above)
// take as many threads as the codecs were given (CodecThreads() in
// ImageCodecs.h): all of the CPUs for a single frame, one for each of many
// frames in flight. Threads are started for the call and joined before it
// returns; the calling thread takes a share too, and the bands of threads
// the system would not start (a limit on threads or on memory).

#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tintpick {

// Calls work(begin, end) over [0, rows) in contiguous bands, on up to
// `threads` threads (fewer for small pictures). `work` must not throw.
template<class Work>
void
ForRowBands(size_t rows, unsigned threads, Work&& work)
{
    constexpr size_t kMinRowsPerBand = 16;
    size_t bands = std::min<size_t>(std::max(1u, threads), (rows + kMinRowsPerBand - 1) / kMinRowsPerBand);
    if (bands <= 1) {
        if (rows)
            work(size_t(0), rows);
        return;
    }
    std::vector<std::jthread> pool;
    pool.reserve(bands - 1);
    size_t started = 1;
    try {
        for (; started < bands; ++started)
            pool.emplace_back(
                [&, b = started] { work(rows * b / bands, rows * (b + 1) / bands); });
    } catch (const std::system_error&) {
    }
    work(size_t(0), rows / bands);
    if (started < bands)
        work(rows * started / bands, rows);
}

}  // namespace tintpick
