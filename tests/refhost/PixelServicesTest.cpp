// PixelServicesTest.cpp: fill, copy, blend and iterate on every row
// layout, small frames and frames large enough to be spread over cores,
// and the arguments they refuse.

#include "refhost/Frame.h"
#include "refhost/HostErrors.h"
#include "refhost/PixelServices.h"

#include <gtest/gtest.h>

#include <oneapi/tbb/info.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace refhost;

namespace {

// Runs the four pixel services on frames filled with a known pattern and compares the results with
// values worked out in the test. PatternFrame poisons a frame's storage and then writes the
// pattern, the service is called through ImageBuffer views of the frames, and PaddingIntact tells
// whether a write strayed into the bytes between rows. Different salts keep source and destination
// apart, so that a copy which does nothing is noticed. A buffer only points into its frame, so the
// frame must outlive it.
constexpr std::byte kPoison{0xAB};

struct Layout {
    const char* name;
    FrameLayout layout;
};

// The paddings are whole pixels, 3 and 5 of them, and each direction of rows occurs with and
// without padding.
const Layout kLayouts[] = {
    {"compact", {0, false}},
    {"padded", {12, false}},
    {"bottom-up", {0, true}},
    {"bottom-up padded", {20, true}},
};

struct Size {
    int32_t width;
    int32_t height;
};

// A small frame, and one above the size from which work is parallel.
const Size kSizes[] = {{7, 5}, {640, 480}};

// Channels wrap at 256. The salt shifts the first and third channel, so frames with different
// small salts differ at each pixel. With no salt, red is x and green is y, which lets an iterate
// callback check its coordinates against the source.
Pixel8
Pattern(int32_t x, int32_t y, int salt = 0)
{
    return MakePixel(static_cast<uint8_t>(x * 7 + y + salt), static_cast<uint8_t>(x),
                     static_cast<uint8_t>(y + salt), static_cast<uint8_t>(x ^ y));
}

// A frame whose padding is poisoned and whose pixels hold the pattern.
Frame
PatternFrame(Size size, FrameLayout layout, int salt = 0)
{
    Frame frame(size.width, size.height, layout);
    // Poison goes over the whole storage first and the pixels are written after it, so that it
    // survives only in the padding. The other order would wipe out the pattern.
    for (std::byte& b : frame.storage())
        b = kPoison;
    for (int32_t y = 0; y < size.height; ++y)
        for (int32_t x = 0; x < size.width; ++x)
            frame.at(x, y) = Pattern(x, y, salt);
    return frame;
}

// Walks the storage in memory order, where the padding follows the pixels of each row, so the
// direction of the rows does not matter. For a width of 7 and a padding of 12 the stride is 40,
// and bytes 28 to 39 of each row are checked. Without padding there is nothing to check and the
// answer is true.
bool
PaddingIntact(const Frame& frame)
{
    const std::size_t pixels = 4 * static_cast<std::size_t>(frame.width());
    const std::size_t stride = pixels + static_cast<std::size_t>(frame.layout().rowPaddingBytes);
    std::span<const std::byte> storage = frame.storage();
    for (std::size_t row = 0; row < static_cast<std::size_t>(frame.height()); ++row)
        for (std::size_t i = pixels; i < stride; ++i)
            if (storage[row * stride + i] != kPoison)
                return false;
    return true;
}

std::string
Describe(const Layout& layout, Size size)
{
    return std::string(layout.name) + " " + std::to_string(size.width) + "x"
           + std::to_string(size.height);
}

// The blend as documented, computed apart from the service.
uint8_t
ExpectedBlend(uint32_t first, uint32_t second, uint32_t ratio)
{
    // The weights add up to 65536, and the added 32768 is one half, so halves round up. 0 and 255
    // at 0x8000 give (8355840 + 32768) >> 16 = 128. The largest sum, 255 * 65536 + 32768, fits
    // easily in 32 bits.
    return static_cast<uint8_t>((first * (65536 - ratio) + second * ratio + 32768) >> 16);
}

}  // namespace

TEST(FillPixels, SetsEveryPixelOnEveryLayout)
{
    const Pixel8 colour = MakePixel(1, 2, 3, 4);
    for (const Layout& layout : kLayouts) {
        for (Size size : kSizes) {
            Frame frame     = PatternFrame(size, layout.layout);
            ImageBuffer buf = frame.buffer();
            ASSERT_EQ(FillPixels(&colour, nullptr, &buf), ErrNone);
            // The expected frame has the default layout whatever the tested one is, so the
            // comparison goes by coordinates and not by raw bytes.
            EXPECT_TRUE(frame.samePixels(Frame(size.width, size.height, colour)))
                << Describe(layout, size);
            EXPECT_TRUE(PaddingIntact(frame)) << Describe(layout, size);

            // An area: left and top inclusive, right and bottom exclusive.
            frame = PatternFrame(size, layout.layout);
            // The buffer is taken again because the assignment may have given the frame other
            // storage.
            buf   = frame.buffer();
            // Columns 2 to 4 and rows 1 to 3, which fits inside the smaller frame of 7 x 5 too.
            const HostArea area{2, 1, 5, 4};
            ASSERT_EQ(FillPixels(&colour, &area, &buf), ErrNone);
            for (int32_t y = 0; y < size.height; ++y)
                for (int32_t x = 0; x < size.width; ++x) {
                    bool inside = x >= 2 && x < 5 && y >= 1 && y < 4;
                    ASSERT_EQ(Packed(frame.at(x, y)), Packed(inside ? colour : Pattern(x, y)))
                        << Describe(layout, size) << " at " << x << "," << y;
                }
        }
    }
}

TEST(CopyPixels, CopiesBetweenAnyTwoLayouts)
{
    for (Size size : kSizes) {
        for (const Layout& from : kLayouts) {
            // Sixteen pairs for each size, among them those that turn the order of rows around.
            for (const Layout& to : kLayouts) {
                // The salts differ, so pixels left uncopied show up in the comparison.
                Frame source          = PatternFrame(size, from.layout, 1);
                Frame destination     = PatternFrame(size, to.layout, 2);
                ImageBuffer in        = source.buffer();
                ImageBuffer out       = destination.buffer();
                ASSERT_EQ(CopyPixels(&in, &out, nullptr, nullptr), ErrNone);
                EXPECT_TRUE(destination.samePixels(source))
                    << Describe(from, size) << " to " << to.name;
                EXPECT_TRUE(PaddingIntact(destination)) << Describe(to, size);
            }
        }
    }
}

TEST(CopyPixels, CopiesAnAreaToAnotherPlace)
{
    // The two frames differ in size as well as in layout. That is allowed here because both areas
    // are given and have equal sizes.
    Frame source      = PatternFrame({6, 5}, {8, true}, 1);
    Frame destination = PatternFrame({9, 7}, {}, 2);
    ImageBuffer in    = source.buffer();
    ImageBuffer out   = destination.buffer();
    const HostArea from{1, 2, 4, 5};  // 3 x 3
    const HostArea to{5, 0, 8, 3};
    ASSERT_EQ(CopyPixels(&in, &out, &from, &to), ErrNone);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x) {
            bool inside     = x >= 5 && x < 8 && y < 3;
            // The area moves from (1, 2) to (5, 0), so a destination pixel comes from x - 4, y +
            // 2: (7, 2) is read from (3, 4).
            Pixel8 expected = inside ? Pattern(x - 4, y + 2, 1) : Pattern(x, y, 2);
            ASSERT_EQ(Packed(destination.at(x, y)), Packed(expected)) << x << "," << y;
        }
}

// Source and destination areas overlapping in one frame: the result is as
// if every source pixel had been read first.
TEST(CopyPixels, OverlappingAreasReadBeforeWriting)
{
    for (Size size : kSizes) {
        Frame frame          = PatternFrame(size, {});
        // The expected values need a copy with its own pixels, since the service overwrites part
        // of its own source.
        const Frame original = frame;
        ImageBuffer buf      = frame.buffer();
        // The areas are shifted by one pixel down and right. Copying row by row from the top would
        // write row 0 over row 1 before row 1 had been read for row 2.
        const HostArea from{0, 0, size.width - 1, size.height - 1};
        const HostArea to{1, 1, size.width, size.height};
        ASSERT_EQ(CopyPixels(&buf, &buf, &from, &to), ErrNone);
        for (int32_t y = 1; y < size.height; ++y)
            for (int32_t x = 1; x < size.width; ++x)
                ASSERT_EQ(Packed(frame.at(x, y)), Packed(original.at(x - 1, y - 1)))
                    << size.width << " at " << x << "," << y;
    }
}

// Every pair of channel values, at ratios around the halves and the ends,
// on a frame large enough to be blended in parallel, in place and not.
TEST(BlendPixels, MatchesTheDocumentedRoundingForEveryPair)
{
    const Size size{512, 512};
    Frame first(size.width, size.height);
    Frame second(size.width, size.height);
    // Views the storage as one run of channel bytes. The loops below rely on the default layout
    // having no padding.
    auto channels = [](Frame& f) { return reinterpret_cast<uint8_t*>(f.storage().data()); };
    const std::size_t bytes = 4 * 512 * 512;
    // The first frame counts through 0 to 255 while the second holds each value for 256 bytes, so
    // every 65536 bytes contain each pair once. The 1048576 bytes of the frame repeat that 16
    // times.
    for (std::size_t k = 0; k < bytes; ++k) {
        channels(first)[k]  = static_cast<uint8_t>(k);
        channels(second)[k] = static_cast<uint8_t>(k >> 8);
    }
    // 1 and 0xFFFF are the ratios next to the ends, and the three around 0x8000 straddle the half.
    // The ends themselves are left to the next test.
    for (uint32_t ratio : {1u, 0x7FFFu, 0x8000u, 0x8001u, 12345u, 0xFFFFu}) {
        Frame out(size.width, size.height);
        ImageBuffer a = first.buffer(), b = second.buffer(), d = out.buffer();
        ASSERT_EQ(BlendPixels(&a, &b, static_cast<Fixed16>(ratio), &d), ErrNone);
        for (std::size_t k = 0; k < bytes; ++k)
            ASSERT_EQ(channels(out)[k],
                      ExpectedBlend(channels(first)[k], channels(second)[k], ratio))
                << "ratio " << ratio << " byte " << k;

        // Copies, because blending in place destroys a source that the next ratio still needs.
        Frame intoFirst = first, intoSecond = second;
        ImageBuffer f = intoFirst.buffer(), s = intoSecond.buffer();
        // The output may be the same buffer as either source, and the result must equal the one
        // written to a separate frame.
        ASSERT_EQ(BlendPixels(&f, &b, static_cast<Fixed16>(ratio), &f), ErrNone);
        ASSERT_EQ(BlendPixels(&a, &s, static_cast<Fixed16>(ratio), &s), ErrNone);
        EXPECT_TRUE(intoFirst.samePixels(out)) << ratio;
        EXPECT_TRUE(intoSecond.samePixels(out)) << ratio;
    }
}

TEST(BlendPixels, EndsGiveTheSourcesAndRatiosAreClamped)
{
    // 0x10000 stands for one, the whole second source. Ratios beyond the ends act like the ends:
    // -5 like 0, and 0x20000 like 0x10000. Next to the ends, the smallest step is lost in
    // rounding: at ratio 1, 255 and 0 give (255 * 65535 + 32768) >> 16 = 255.
    struct Case {
        Fixed16 ratio;
        uint8_t first, second, expected;
    } cases[] = {
        {0, 10, 200, 10},         {0x10000, 10, 200, 200},  {-5, 10, 200, 10},
        {0x20000, 10, 200, 200},  {0x8000, 0, 1, 1},  // a half rounds up
        {0x8000, 1, 0, 1},        {0x8000, 0, 255, 128},  {0x8000, 255, 0, 128},
        {1, 255, 0, 255},         {0xFFFF, 0, 255, 255},  {0xFFFF, 255, 0, 0},
    };
    for (const Layout& layout : kLayouts) {
        for (const Case& c : cases) {
            // All four channels hold the same value, so one expected number covers the whole
            // pixel.
            Frame first(3, 2, MakePixel(c.first, c.first, c.first, c.first), layout.layout);
            Frame second(3, 2, MakePixel(c.second, c.second, c.second, c.second), layout.layout);
            Frame out(3, 2, layout.layout);
            ImageBuffer a = first.buffer(), b = second.buffer(), d = out.buffer();
            ASSERT_EQ(BlendPixels(&a, &b, c.ratio, &d), ErrNone);
            const uint8_t e = c.expected;
            EXPECT_TRUE(out.samePixels(Frame(3, 2, MakePixel(e, e, e, e))))
                << layout.name << " ratio " << c.ratio << " of " << int{c.first} << ", "
                << int{c.second} << ": got " << int{out.at(0, 0).red};
        }
    }
}

TEST(IteratePixels, CallsOncePerPixelWithItsSourceAcrossCores)
{
    // What the callback shares between threads. The counters are atomic, and the set of thread ids
    // is touched under the mutex while the walk runs. The flag is set before the walk and only
    // read during it.
    struct Visit {
        Visit(const Frame& s, const Frame& d)
            : source(&s), destination(&d),
              calls(static_cast<std::size_t>(s.width()) * static_cast<std::size_t>(s.height()))
        {
        }
        const Frame* source;
        const Frame* destination;
        // One counter for each pixel, created at full size in the constructor because atomics
        // cannot be moved when a vector grows.
        std::vector<std::atomic<int>> calls;
        std::atomic<int> misplaced{0};
        std::mutex mutex;
        std::set<std::thread::id> threads;
        bool waitForSecondThread = false;
    };
    // The lambda captures nothing and reaches its state through the context pointer.
    auto function = [](void* context, int32_t x, int32_t y, const Pixel8* s, Pixel8* d) {
        auto* v = static_cast<Visit*>(context);
        // Addresses are compared, not colours: the pointers must lead into the frames themselves,
        // at the place that the layout gives to (x, y).
        if (s != &v->source->at(x, y) || d != &v->destination->at(x, y))
            ++v->misplaced;
        ++v->calls[static_cast<std::size_t>(y) * v->source->width() + x];
        d->red = s->red;
        if (x == 0) {
            // Thread ids are noted once per row, which spares the other pixels the lock. The
            // thread of row 0 has entered its own id before it starts to wait below, so a size
            // above 1 means that another thread has come.
            std::lock_guard lock(v->mutex);
            v->threads.insert(std::this_thread::get_id());
        }
        // The first row holds its thread until another thread has taken
        // rows too (or a generous time has passed), so that a busy machine
        // cannot make a parallel walk look serial.
        if (x == 0 && y == 0 && v->waitForSecondThread) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                {
                    // The inner block lets go of the lock before the sleep. Held through it, the
                    // lock would keep other threads from entering their ids for most of the wait.
                    std::lock_guard lock(v->mutex);
                    if (v->threads.size() > 1)
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return ErrorCode{ErrNone};
    };
    for (const Layout& layout : kLayouts) {
        for (Size size : kSizes) {
            Frame source      = PatternFrame(size, layout.layout);
            Frame destination = PatternFrame(size, layout.layout, 3);
            Visit visit(source, destination);
            // 7 x 5 is 35 pixels and stays below the bound, 640 x 480 is 307200 and lies above it.
            // With a single core there is no second thread to wait for, and the first row would
            // sit out its ten seconds.
            bool parallel = size.width * size.height > 100000
                            && oneapi::tbb::info::default_concurrency() > 1;
            visit.waitForSecondThread = parallel;
            ImageBuffer in = source.buffer(), out = destination.buffer();
            ASSERT_EQ(IteratePixels(&in, nullptr, &visit, function, &out), ErrNone);
            EXPECT_EQ(visit.misplaced, 0) << Describe(layout, size);
            // Exactly one: 0 would be a pixel left out, 2 a pixel given to two pieces of the work.
            for (const std::atomic<int>& c : visit.calls)
                ASSERT_EQ(c.load(), 1) << Describe(layout, size);
            EXPECT_TRUE(PaddingIntact(destination));
            // More than one thread is demanded only of the large frame. Nothing is asked about the
            // threads of the small one.
            if (parallel) {
                EXPECT_GT(visit.threads.size(), 1u) << Describe(layout, size);
            }
        }
    }
}

TEST(IteratePixels, VisitsOnlyTheAreaAtItsOwnCoordinates)
{
    Frame source = PatternFrame({8, 6}, {4, true}), destination = PatternFrame({8, 6}, {}, 1);
    // Writes nines only when the source pixel's red and green equal the coordinates passed in.
    // Coordinates counted from the corner of the area would arrive as (0, 0) for pixel (3, 2) and
    // leave zeros, which the comparison below rejects.
    auto function = [](void*, int32_t x, int32_t y, const Pixel8* s, Pixel8* d) {
        *d = (s->red == x && s->green == y) ? MakePixel(9, 9, 9, 9) : MakePixel(0, 0, 0, 0);
        return ErrorCode{ErrNone};
    };
    ImageBuffer in = source.buffer(), out = destination.buffer();
    const HostArea area{3, 2, 6, 5};
    ASSERT_EQ(IteratePixels(&in, &area, nullptr, function, &out), ErrNone);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            bool inside = x >= 3 && x < 6 && y >= 2 && y < 5;
            ASSERT_EQ(Packed(destination.at(x, y)),
                      Packed(inside ? MakePixel(9, 9, 9, 9) : Pattern(x, y, 1)))
                << x << "," << y;
        }
}

TEST(IteratePixels, StopsAtTheFirstFailingCall)
{
    Frame source(1000, 1000), destination(1000, 1000);
    // Atomic, since several threads may be calling at once.
    std::atomic<int64_t> calls{0};
    auto function = [](void* context, int32_t x, int32_t y, const Pixel8*, Pixel8*) {
        ++*static_cast<std::atomic<int64_t>*>(context);
        // One pixel out of a million fails, halfway down the frame.
        return ErrorCode{x == 10 && y == 500 ? 77 : ErrNone};
    };
    ImageBuffer in = source.buffer(), out = destination.buffer();
    // The callback's own code comes back unchanged.
    EXPECT_EQ(IteratePixels(&in, nullptr, &calls, function, &out), 77);
    // Only fewer calls than pixels can be asked for: other threads may be in the middle of their
    // rows when the failure occurs, so the exact number varies.
    EXPECT_LT(calls.load(), 1000 * 1000);
}

TEST(PixelServices, RefuseUnsoundArgumentsAndWriteNothing)
{
    const Pixel8 colour = MakePixel(1, 2, 3, 4);
    // Leaves the pixels alone, so a changed destination cannot be the callback's doing.
    auto keep = [](void*, int32_t, int32_t, const Pixel8*, Pixel8*) { return ErrorCode{ErrNone}; };
    struct Case {
        const char* what;
        ErrorCode expected;
        std::function<ErrorCode(ImageBuffer& source, ImageBuffer& destination)> call;
    };
    // Measured against a frame of 4 x 3: a right edge of 5 is too far, left 3 lies beyond right 2,
    // and top is -1. The last two areas both fit, so together they can only fail for their unequal
    // sizes.
    const HostArea outside{0, 0, 5, 3}, inverted{3, 0, 2, 3}, negative{0, -1, 2, 2},
        small{0, 0, 2, 2}, smaller{0, 0, 1, 2};
    const Case cases[] = {
        {"fill, null colour", ErrHostNullArgument,
         [&](ImageBuffer&, ImageBuffer& d) { return FillPixels(nullptr, nullptr, &d); }},
        {"fill, null buffer", ErrHostNullArgument,
         [&](ImageBuffer&, ImageBuffer&) { return FillPixels(&colour, nullptr, nullptr); }},
        {"fill, null data", ErrHostNullPixels,
         [&](ImageBuffer&, ImageBuffer& d) {
             // Each case spoils a copy of the descriptor. The frame and its pixels stay as they
             // were for the comparison afterwards.
             ImageBuffer b = d;
             b.data        = nullptr;
             return FillPixels(&colour, nullptr, &b);
         }},
        {"fill, negative width", ErrHostBadGeometry,
         [&](ImageBuffer&, ImageBuffer& d) {
             ImageBuffer b = d;
             b.width       = -1;
             return FillPixels(&colour, nullptr, &b);
         }},
        {"fill, short rows", ErrHostBadGeometry,
         [&](ImageBuffer&, ImageBuffer& d) {
             ImageBuffer b = d;
             // Four pixels need 16 bytes, so this is one too few.
             b.rowBytes    = 15;
             return FillPixels(&colour, nullptr, &b);
         }},
        {"fill, short bottom-up rows", ErrHostBadGeometry,
         [&](ImageBuffer&, ImageBuffer& d) {
             ImageBuffer b = d;
             // Negative row bytes mean bottom-up rows. Their magnitude must still cover the 16
             // bytes of a row, and 12 does not.
             b.rowBytes    = -12;
             return FillPixels(&colour, nullptr, &b);
         }},
        {"fill, area outside", ErrHostBadArea,
         [&](ImageBuffer&, ImageBuffer& d) { return FillPixels(&colour, &outside, &d); }},
        {"fill, inverted area", ErrHostBadArea,
         [&](ImageBuffer&, ImageBuffer& d) { return FillPixels(&colour, &inverted, &d); }},
        {"fill, negative area", ErrHostBadArea,
         [&](ImageBuffer&, ImageBuffer& d) { return FillPixels(&colour, &negative, &d); }},
        {"copy, null source", ErrHostNullArgument,
         [&](ImageBuffer&, ImageBuffer& d) { return CopyPixels(nullptr, &d, nullptr, nullptr); }},
        {"copy, sizes differ", ErrHostSizeMismatch,
         [&](ImageBuffer& s, ImageBuffer& d) {
             ImageBuffer b = s;
             // Smaller than the destination, not larger, so the call would stay within both frames
             // and is refused for the mismatch alone.
             b.height      = 2;
             return CopyPixels(&b, &d, nullptr, nullptr);
         }},
        {"copy, areas differ", ErrHostSizeMismatch,
         [&](ImageBuffer& s, ImageBuffer& d) { return CopyPixels(&s, &d, &small, &smaller); }},
        {"copy, source area outside", ErrHostBadArea,
         [&](ImageBuffer& s, ImageBuffer& d) { return CopyPixels(&s, &d, &outside, &small); }},
        {"blend, sizes differ", ErrHostSizeMismatch,
         [&](ImageBuffer& s, ImageBuffer& d) {
             ImageBuffer b = s;
             b.width       = 3;
             return BlendPixels(&s, &b, 0x8000, &d);
         }},
        {"blend, null second", ErrHostNullArgument,
         [&](ImageBuffer& s, ImageBuffer& d) { return BlendPixels(&s, nullptr, 0x8000, &d); }},
        {"iterate, null function", ErrHostNullArgument,
         [&](ImageBuffer& s, ImageBuffer& d) {
             return IteratePixels(&s, nullptr, nullptr, nullptr, &d);
         }},
        {"iterate, sizes differ", ErrHostSizeMismatch,
         [&](ImageBuffer& s, ImageBuffer& d) {
             ImageBuffer b = s;
             b.width       = 3;
             return IteratePixels(&b, nullptr, nullptr, keep, &d);
         }},
        {"iterate, area outside", ErrHostBadArea,
         [&](ImageBuffer& s, ImageBuffer& d) {
             return IteratePixels(&s, &outside, nullptr, keep, &d);
         }},
    };
    for (const Case& c : cases) {
        // New frames for each case, so that one failure cannot spill over into the next.
        Frame source = PatternFrame({4, 3}, {}), destination = PatternFrame({4, 3}, {}, 5);
        const Frame before = destination;
        ImageBuffer in = source.buffer(), out = destination.buffer();
        EXPECT_EQ(c.call(in, out), c.expected) << c.what;
        EXPECT_TRUE(destination.samePixels(before)) << c.what;
    }

    // No pixels is no work, even without data.
    ImageBuffer empty{};
    // One dimension of zero is enough to make the frame empty. Null data was an error for a frame
    // with pixels, so the size has to be considered before the pointer.
    empty.width = 0;
    empty.height = 5;
    EXPECT_EQ(FillPixels(&colour, nullptr, &empty), ErrNone);
    EXPECT_EQ(CopyPixels(&empty, &empty, nullptr, nullptr), ErrNone);
}
