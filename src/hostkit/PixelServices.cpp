// PixelServices.cpp: blend, copy, fill and iterate over the host's frames,
// and squareRoot. Iterate hands out pixels in rows, backwards, or in a
// shuffled order from several threads.

#include "CheckedServices.h"
#include "FaultMap.h"
#include "FilledMemory.h"
#include "TrapSlots.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace hostkit {

namespace {


#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot start threads in a forked child, where most
// checks run: iterate's shuffled order stays on the calling thread.
constexpr bool kThreadsInIterate = false;
#else
constexpr bool kThreadsInIterate = true;
#endif

}  // namespace





// Writes at most `count` output pixels that `pixel(x, y)` gives, in rows,
// telling the arena.
template<class F>
static void
WriteOutput(CommandHost* host, uint64_t count, F pixel)
{
    // With writing turned off the output stays untouched, and the calling service still returns
    // the code it decided on.
    if (!host->session().options().servicesWrite)
        return;
    const GuardedFrame& frame = host->output();
    const ImageBuffer& b      = frame.buffer;
    // A negative width, cast to uint64_t below, would pass for a huge one, and a zero width leaves
    // nothing to write. A height of zero or less needs no test, as the loop then never starts.
    if (b.width <= 0)
        return;
    for (int32_t y = 0; y < b.height && count > 0; ++y) {
        // The last row may be cut short. With a width of 100 and a count of 250, rows 0 and 1 are
        // written whole and row 2 gets 50 pixels, after which count is 0 and the loop ends.
        int32_t n = b.width;
        if (static_cast<uint64_t>(n) > count)
            n = static_cast<int32_t>(count);
        for (int32_t x = 0; x < n; ++x)
            *frame.at(x, y) = pixel(x, y);
        // The arena copies the bytes as they stand when it is told, so this has to follow the
        // writes. Telling it row by row, and only the n pixels written, keeps any padding between
        // rows watched: a module's write there still shows up as a change.
        host->hostWrote(frame.at(0, y), static_cast<size_t>(n) * 4);
        count -= static_cast<uint64_t>(n);
    }
}



// Mixes two host frames into the output, weighted by a 16.16 ratio: 0 gives the first source and
// 0x10000 the second. A failure that Decide picks still writes its first pixels, so the module
// meets a half-finished frame along with the error code.
ErrorCode
CheckedServices::Blend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
                       Fixed16 ratio, ImageBuffer* destination)
{
    CommandHost* host = t_host;
    // Without a command on this thread there is no CommandHost to hold a violation, so the call
    // goes to Stray instead.
    if (host == nullptr) {
        Stray(Service::Blend);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Blend, effectRef, destination))
        return kRefusedCode;
    // PixelCall is handed only the destination, so the sources are tested here, before frameOf
    // looks them up and their pixels are read.
    if (!host->isHostBuffer(first) || !host->isHostBuffer(second)) {
        host->violation("blend was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    // A ratio out of range is reported but does not end the call; the clamp below brings it back
    // into range, so the weights cannot go negative.
    if (ratio < 0 || ratio > 0x10000)
        host->violation("blend was handed the ratio " + std::to_string(ratio) + ", outside 0 to 1");
    Decision d          = Decide(host, Service::Blend);
    const GuardedFrame* a = host->frameOf(first);
    const GuardedFrame* c = host->frameOf(second);
    int64_t share         = std::clamp<int64_t>(ratio, 0, 0x10000);
    // UINT64_MAX stands for no limit, since WriteOutput stops at the last row anyway. Each pixel
    // is computed from the same place in both sources before it is stored, so a source that is the
    // output itself is not read after being overwritten.
    WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX, [&](int32_t x, int32_t y) {
        // The four channels are handled as consecutive bytes starting at alpha and copied back to
        // the start of a Pixel8, so alpha must stay its first member. The 64-bit share widens the
        // products. The added 32768 rounds to nearest: 0 and 255 at a share of 32768 give 8388608
        // >> 16, which is 128.
        const uint8_t* p = &a->at(x, y)->alpha;
        const uint8_t* q = &c->at(x, y)->alpha;
        uint8_t mixed[4];
        for (int k = 0; k < 4; ++k)
            mixed[k] = static_cast<uint8_t>((p[k] * (65536 - share) + q[k] * share + 32768) >> 16);
        Pixel8 out;
        std::memcpy(&out, mixed, 4);
        return out;
    });
    if (d.code != ErrNone)
        return Refuse(host, Service::Blend, d.code);
    return ErrNone;
}



// Copies between areas of equal size, without scaling; a null area means the whole frame. Only a
// copy of whole frames can fail part of the way through. With an area given, a decided failure
// writes nothing.
ErrorCode
CheckedServices::Copy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
                      const HostArea* sourceArea, const HostArea* destinationArea)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Copy);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Copy, effectRef, destination))
        return kRefusedCode;
    if (!host->isHostBuffer(source)) {
        host->violation("copy was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    if (!host->areaInside(sourceArea, source, "copy") || !host->areaInside(destinationArea, destination, "copy"))
        return kRefusedCode;
    Decision d               = Decide(host, Service::Copy);
    const GuardedFrame* from = host->frameOf(source);
    // Whole-frame rectangles stand in for null areas so that one size test covers every mix. A 10
    // by 10 source area with a null destination area on a 20 by 10 output is refused, as 10
    // columns do not match 20.
    HostArea wholeSource {0, 0, source->width, source->height};
    HostArea wholeDestination {0, 0, destination->width, destination->height};
    const HostArea& a = sourceArea != nullptr ? *sourceArea : wholeSource;
    const HostArea& b = destinationArea != nullptr ? *destinationArea : wholeDestination;
    if (a.right - a.left != b.right - b.left || a.bottom - a.top != b.bottom - b.top) {
        host->violation("copy was handed areas of different sizes");
        return kRefusedCode;
    }
    // Source and destination coordinates are the same here, so pixels can go straight across, even
    // when the source is the output.
    if (sourceArea == nullptr && destinationArea == nullptr) {
        WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX,
                    [&](int32_t x, int32_t y) { return *from->at(x, y); });
    } else if (d.code == ErrNone && host->session().options().servicesWrite) {
        // The source is read whole first: it may be the output itself.
        std::vector<Pixel8> pixels;
        for (int32_t y = a.top; y < a.bottom; ++y)
            for (int32_t x = a.left; x < a.right; ++x)
                pixels.push_back(*from->at(x, y));
        // The pixels are taken back in the row order they were read in. The size test above makes
        // both areas hold the same number, so n cannot run past the vector.
        const GuardedFrame& out = host->m_output;
        size_t n                = 0;
        for (int32_t y = b.top; y < b.bottom; ++y) {
            for (int32_t x = b.left; x < b.right; ++x)
                *out.at(x, y) = pixels[n++];
            // An area of zero width has rows but no pixels, and so no bytes to report.
            if (b.right > b.left)
                host->hostWrote(out.at(b.left, y), static_cast<size_t>(b.right - b.left) * 4);
        }
    }
    if (d.code != ErrNone)
        return Refuse(host, Service::Copy, d.code);
    return ErrNone;
}



// Follows the pattern of Copy: a null area goes through WriteOutput and may stop part of the way,
// while a given area is filled whole or, on a decided failure, not at all.
ErrorCode
CheckedServices::Fill(void* effectRef, const Pixel8* colour, const HostArea* area,
                      ImageBuffer* destination)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Fill);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Fill, effectRef, destination))
        return kRefusedCode;
    if (colour == nullptr) {
        host->violation("fill was handed no colour");
        return kRefusedCode;
    }
    if (!host->areaInside(area, destination, "fill"))
        return kRefusedCode;
    Decision d = Decide(host, Service::Fill);
    // The colour is copied before the first write, because the module's pointer may lead into the
    // frame being filled.
    Pixel8 c   = *colour;
    if (area == nullptr) {
        WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX,
                    [&](int32_t, int32_t) { return c; });
    } else if (d.code == ErrNone && host->session().options().servicesWrite) {
        const GuardedFrame& out = host->m_output;
        for (int32_t y = area->top; y < area->bottom; ++y) {
            for (int32_t x = area->left; x < area->right; ++x)
                *out.at(x, y) = c;
            if (area->right > area->left)
                host->hostWrote(out.at(area->left, y), static_cast<size_t>(area->right - area->left) * 4);
        }
    }
    if (d.code != ErrNone)
        return Refuse(host, Service::Fill, d.code);
    return ErrNone;
}



// Hands the pixels of an area to the module's function, at most `limit` of them, and returns the
// first error code, or ErrNone. It settles the order, runs it on one or more threads through
// guarded slots, then tells the arena what was written once the threads have ended.
ErrorCode
CheckedServices::CallPixels(CommandHost* host, const GuardedFrame& from, const HostArea& a,
                            void* context, PixelFunction function, uint64_t limit)
{
    const HostOptions& options = host->m_session.options();
    const GuardedFrame& out    = host->m_output;
    const int64_t width        = a.right - a.left;
    const uint64_t total       = static_cast<uint64_t>(width) * static_cast<uint64_t>(a.bottom - a.top);
    const uint64_t count       = std::min(total, limit);
    // Covers an empty area as well as a failure before the first pixel, and keeps a zero width
    // away from the divisions in `place`.
    if (count == 0)
        return ErrNone;

    // The pixels in the order they are handed out.
    std::vector<uint64_t> order;
    // The whole area is shuffled before it is cut to count, so a limited run gets pixels from all
    // over the area rather than the first ones mixed. The seed makes the order repeatable, though
    // not how several threads interleave.
    if (options.iterateOrder == IterateOrder::Shuffled) {
        order.resize(total);
        std::iota(order.begin(), order.end(), uint64_t {0});
        std::mt19937_64 random(0x9E3779B97F4A7C15ull ^ options.seed);
        std::shuffle(order.begin(), order.end(), random);
        order.resize(count);
    }
    // Walks the pixels [begin, end) of the order: fn(n, x, y, i), i the
    // pixel's index in the area's rows. Rows and Backwards step from pixel
    // to pixel; only a shuffled order divides.
    const bool shuffled  = options.iterateOrder == IterateOrder::Shuffled;
    const bool backwards = options.iterateOrder == IterateOrder::Backwards;
    auto walk            = [&](uint64_t begin, uint64_t end, auto&& fn) {
        // Turns an index into coordinates: in an area 10 wide, index 23 is column 3 of row 2,
        // counted from the area's left and top.
        auto place = [&](uint64_t i) {
            return std::pair<int32_t, int32_t> {
                a.left + static_cast<int32_t>(i % static_cast<uint64_t>(width)),
                a.top + static_cast<int32_t>(i / static_cast<uint64_t>(width))};
        };
        if (shuffled) {
            for (uint64_t n = begin; n < end; ++n) {
                auto [x, y] = place(order[n]);
                if (!fn(n, x, y, order[n]))
                    return;
            }
            return;
        }
        if (begin >= end)
            return;
        // Backwards counts from the end of the whole area, not of the limited count: with 12
        // pixels and a limit of 5 it hands out 11 down to 7. After the last pixel the position
        // steps on once more, but the loop ends before using it.
        uint64_t i  = backwards ? total - 1 - begin : begin;
        auto [x, y] = place(i);
        for (uint64_t n = begin; n < end; ++n) {
            if (!fn(n, x, y, i))
                return;
            if (backwards) {
                --i;
                if (--x < a.left)
                    x = a.right - 1, --y;
            } else {
                ++i;
                if (++x == a.right)
                    x = a.left, ++y;
            }
        }
    };
    std::atomic<ErrorCode> firstCode {ErrNone};
    std::atomic<bool> stop {false};
    // Indexed by place in the order, not by pixel. Whole bytes let several threads mark
    // neighbouring entries at once, which the packed bits of a vector<bool> would not allow.
    std::vector<uint8_t> written(count, 0);

    // Calls the function for the pixels [begin, end) of the order. Each
    // destination pixel is a slot between four pattern bytes on either
    // side: the function may write the slot and nothing else. The pattern
    // repeats every 256 bytes, so each strip is a piece of one period.
    uint8_t period[256 + 12];
    FillPattern(period, sizeof period, options.seed);
    auto word = [](const uint8_t* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    // GuardedFrame::at, inline: it runs three times a pixel.
    auto pixel = [](const GuardedFrame& f, int32_t x, int32_t y) {
        return reinterpret_cast<Pixel8*>(f.buffer.data + static_cast<ptrdiff_t>(y) * f.buffer.rowBytes
                                         + static_cast<ptrdiff_t>(x) * 4);
    };
    auto run = [&](uint64_t begin, uint64_t end) {
        // Each call of run has its own strip, so threads never share a slot.
        uint8_t strip[12];
        walk(begin, end, [&](uint64_t n, int32_t x, int32_t y, uint64_t i) {
            // Relaxed is enough, as the flag only cuts work short and no other data depends on
            // seeing it. The results are read after the threads are joined.
            if (stop.load(std::memory_order_relaxed))
                return false;
            // The 12 extra bytes in `period` let a strip start near the end without wrapping.
            // Index 21 gives offset 252 and ends at 264, inside the 268 bytes; index 22 gives 264
            // % 256, which is 8.
            const uint8_t* pattern = period + (i * 12) % 256;
            Pixel8* target         = pixel(out, x, y);
            std::memcpy(strip, pattern, sizeof strip);
            // The slot starts out with the output's present pixel, so a function that reads its
            // output pixel, or leaves it alone, sees and keeps what the frame held.
            std::memcpy(strip + 4, target, 4);
            ErrorCode code = function(context, x, y, pixel(from, x, y), reinterpret_cast<Pixel8*>(strip + 4));
            if (word(strip) != word(pattern) || word(strip + 8) != word(pattern + 8)) {
                host->violation("the pixel function at (" + std::to_string(x) + ", " + std::to_string(y)
                                + ") wrote outside the pixel it was handed");
                ErrorCode none = ErrNone;
                // The exchange succeeds only while the code is still ErrNone, so the first failure
                // wins and later ones from other threads are dropped. The slot of an offending
                // call is not copied to the frame.
                firstCode.compare_exchange_strong(none, kRefusedCode);
                stop = true;
                return false;
            }
            // This comes before the test of the code, so the pixel whose call returned an error
            // still reaches the output.
            if (options.servicesWrite) {
                std::memcpy(target, strip + 4, 4);
                written[n] = 1;
            }
            if (code != ErrNone) {
                ErrorCode none = ErrNone;
                firstCode.compare_exchange_strong(none, code);
                stop = true;
                return false;
            }
            return true;
        });
    };
    // Rows and Backwards promise an order, so they stay on the calling thread; only a shuffled
    // order is split. A setting of 0 threads counts as 1, and the cap at count below leaves each
    // thread at least one pixel.
    unsigned threads = options.iterateOrder == IterateOrder::Shuffled && kThreadsInIterate
                           ? std::max(1u, options.iterateThreads)
                           : 1u;
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, count));
    if (threads <= 1) {
        run(0, count);
    } else {
        // Leaving this block destroys the jthreads, which joins them. Everything after it relies
        // on that when it reads `written` and firstCode without a lock.
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Calls from inside the pixel function find the command.
                t_host = host;
                SetTrapHandler(CheckedServices::Trap);
                PrepareThread();
                FillStack(options.seed);
                // The slices meet without gaps or overlap: 10 pixels on 3 threads give 0 to 3, 3
                // to 6 and 6 to 10, each end exclusive.
                run(count * t / threads, count * (t + 1) / threads);
                t_host = nullptr;
            });
    }
    // What the host wrote, told a run of adjoining pixels at a time.
    const uint8_t* runStart = nullptr;
    size_t runSize          = 0;
    // The same walk as in run, so n matches the entries of `written`. An unwritten entry is
    // skipped rather than ending the walk, since another thread's slice further on may hold
    // written pixels. Joining neighbours saves calls: a full row of 1920 pixels becomes one report
    // of 7680 bytes.
    walk(0, count, [&](uint64_t n, int32_t x, int32_t y, uint64_t) {
        if (!written[n])
            return true;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pixel(out, x, y));
        if (runStart != nullptr && p == runStart + runSize) {
            runSize += 4;
        } else if (runStart != nullptr && p + 4 == runStart) {  // handed out backwards
            runStart = p;
            runSize += 4;
        } else {
            if (runStart != nullptr)
                host->hostWrote(runStart, runSize);
            runStart = p;
            runSize  = 4;
        }
        return true;
    });
    // The loop reports a run only when the next one starts, so the last is still open here.
    if (runStart != nullptr)
        host->hostWrote(runStart, runSize);
    return firstCode.load();
}



ErrorCode
CheckedServices::Iterate(HostInput* in, int32_t, int32_t, const ImageBuffer* source,
                         const HostArea* area, void* context, PixelFunction function,
                         ImageBuffer* destination)
{
    // Iterate takes no effectRef: the command's own stands in for the
    // pixel-service checks.
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Iterate);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Iterate, host->m_effectRef->data(), destination))
        return kRefusedCode;
    // Reported but not refused, as nothing below uses the pointer.
    if (in != host->m_in)
        host->violation("iterate was not handed the command's HostInput");
    if (!host->isHostBuffer(source)) {
        host->violation("iterate was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    if (function == nullptr) {
        host->violation("iterate was handed no pixel function");
        return kRefusedCode;
    }
    if (!host->areaInside(area, destination, "iterate"))
        return kRefusedCode;
    Decision d               = Decide(host, Service::Iterate);
    const GuardedFrame* from = host->frameOf(source);
    HostArea whole {0, 0, destination->width, destination->height};
    const HostArea& a = area != nullptr ? *area : whole;
    ErrorCode code    = ErrNone;
    // The area was checked against the destination only. If the source does not reach its right
    // and bottom edges, no pixel is handed out and the code stays ErrNone.
    if (from->buffer.width >= a.right && from->buffer.height >= a.bottom)
        code = CallPixels(host, *from, a, context, function,
                          d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX);
    // A decided failure takes precedence over whatever code the pixel function returned.
    if (d.code != ErrNone)
        return Refuse(host, Service::Iterate, d.code);
    return code;
}



// The result is a bare double with no room for an error code, so a call outside a command still
// gets its root, and one that `enter` turns down gets 0.
double
CheckedServices::SquareRoot(double value)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::SquareRoot);
        return std::sqrt(value);
    }
    if (!host->enter(Service::SquareRoot))
        return 0;
    // NaN and infinities fail isfinite; negative zero passes, as it is not less than 0. The report
    // does not stop the call, so a negative value still yields NaN.
    if (!std::isfinite(value) || value < 0)
        host->violation("squareRoot was handed " + std::to_string(value));
    return std::sqrt(value);
}

}  // namespace hostkit
