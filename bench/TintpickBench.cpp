// TintpickBench.cpp: whole renders through the Tintpick module and the
// reference host, against memset and memcpy of the same frames.
//
// The host's frame services (fill, copy, blend, iterate) run on every
// thread of the task arena they are called in, so each render is measured
// beside two kinds of baseline, in the same run and in alternating rounds:
//   - single-thread memset or memcpy of the output frame;
//   - parallel memset or memcpy, split exactly as the services split a
//     contiguous frame (chunks of kParallelChunkPixels pixels through
//     tbb::parallel_for) and run in the same task arena as the render.
// Counters give the medians in ms and the ratios render / baseline:
// x_par_memset, x_par_memcpy (the honest ones) and x_memset, x_memcpy.
//
// BM_Path/<path>: each render path on a 3840 x 2160 frame, all threads.
// BM_Growth/<size>/<threads>: the default render (the sampler, then one
// fill), a blend at 0.5 and a render keeping each pixel's alpha (iterate),
// on HD, 4K, 8K and 16K frames, on 1, 2, 4, 8 and all threads (0 in the
// name), against parallel memcpy of that frame on those threads.

#include "refhost/PixelServices.h"
#include "refhost/Session.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace refhost;
using tintpick::Controls;

namespace {

struct FrameSize {
    const char* name;
    int32_t width;
    int32_t height;
};

const FrameSize kSizes[] = {
    {"HD", 1920, 1080},
    {"4K", 3840, 2160},
    {"8K", 7680, 4320},
    {"16K", 15360, 8640},  // 531 MB a frame; the bench holds two
};

std::shared_ptr<const Module>
SharedModule()
{
    static auto module = std::make_shared<Module>(TINTPICK_MODULE_PATH);
    return module;
}

// An input and an output frame of one size, with a session to render them.
// One size is held at a time: the 16K pair alone is over 1 GB.
struct Frames {
    Session session{SharedModule()};
    Frame input;
    Frame output;

    Frames(int32_t width, int32_t height) : input(width, height), output(width, height)
    {
        // A varied input: colour gradients and every alpha, some zero.
        for (int32_t y = 0; y < height; ++y) {
            Pixel8* row = input.row(y).data();
            for (int32_t x = 0; x < width; ++x)
                row[x] = MakePixel(static_cast<uint8_t>(x + y), static_cast<uint8_t>(x),
                                   static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y));
        }
        session.defineParams();
        session.render(input, output, Controls().values());  // pages in, threads up
    }
};

Frames&
FramesOf(const FrameSize& size)
{
    static std::unique_ptr<Frames> held;
    if (!held || held->input.width() != size.width || held->input.height() != size.height) {
        held.reset();
        held = std::make_unique<Frames>(size.width, size.height);
    }
    return *held;
}

// The baselines. The parallel ones cut the frame as ForEachRun does.
void
Memset(Frame& frame)
{
    std::span<std::byte> bytes = frame.storage();
    std::memset(bytes.data(), 0x5A, bytes.size());
    benchmark::ClobberMemory();
}

void
Memcpy(const Frame& from, Frame& to)
{
    std::memcpy(to.storage().data(), from.storage().data(), to.storage().size());
    benchmark::ClobberMemory();
}

template <typename Run>
void
InChunks(const Frame& frame, const Run& run)
{
    const int64_t pixels = int64_t{frame.width()} * frame.height();
    if (pixels * 4 < kParallelBytes) {
        run(0, pixels);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, pixels, kParallelChunkPixels),
                      [&](const tbb::blocked_range<int64_t>& r) { run(r.begin(), r.end()); });
}

void
ParallelMemset(Frame& frame)
{
    std::byte* bytes = frame.storage().data();
    InChunks(frame, [&](int64_t begin, int64_t end) {
        std::memset(bytes + 4 * begin, 0x5A, static_cast<size_t>(4 * (end - begin)));
    });
    benchmark::ClobberMemory();
}

void
ParallelMemcpy(const Frame& from, Frame& to)
{
    const std::byte* source = from.storage().data();
    std::byte* destination  = to.storage().data();
    InChunks(to, [&](int64_t begin, int64_t end) {
        std::memcpy(destination + 4 * begin, source + 4 * begin,
                    static_cast<size_t>(4 * (end - begin)));
    });
    benchmark::ClobberMemory();
}

using Clock = std::chrono::steady_clock;

double
Seconds(const std::function<void()>& f)
{
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double
Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Timed side by side, one round per benchmark iteration: the render, then
// each baseline once, so that all of them see the same load.
struct Rounds {
    std::vector<std::pair<const char*, std::function<void()>>> jobs;
    std::vector<std::vector<double>> times;

    void add(const char* name, std::function<void()> job)
    {
        jobs.emplace_back(name, std::move(job));
        times.emplace_back();
    }
    void run(benchmark::State& state)
    {
        for (auto _ : state) {
            for (size_t j = 0; j < jobs.size(); ++j)
                times[j].push_back(Seconds(jobs[j].second));
            state.SetIterationTime(times[0].back());
        }
    }
    double median(size_t j) const { return Median(times[j]); }
};

Controls
Centred(const Frame& frame)
{
    Controls c;
    c.x = frame.width() / 2;
    c.y = frame.height() / 2;
    return c;
}

enum class Base { Memset, Memcpy };

struct Path {
    const char* name;
    Base base;
    void (*set)(Controls&);
};

const Path kPaths[] = {
    {"fill", Base::Memset, [](Controls&) {}},
    {"keep_alpha", Base::Memcpy, [](Controls& c) { c.maintainAlpha = true; }},
    {"scale_alpha", Base::Memcpy,
     [](Controls& c) {
         c.mode          = tintpick::ModeIncludingAlpha;
         c.maintainAlpha = true;
     }},
    {"blend_half", Base::Memcpy, [](Controls& c) { c.blend = 0.5; }},
    {"copy", Base::Memcpy, [](Controls& c) { c.blend = 1.0; }},
};

void
BM_Path(benchmark::State& state, const Path& path)
{
    Frames& f = FramesOf(kSizes[1]);
    Controls c = Centred(f.input);
    path.set(c);
    const ControlValues values = c.values();
    Rounds rounds;
    rounds.add("render", [&] {
        f.session.render(f.input, f.output, values);
        benchmark::ClobberMemory();
    });
    if (path.base == Base::Memset) {
        rounds.add("memset", [&] { Memset(f.output); });
        rounds.add("par_memset", [&] { ParallelMemset(f.output); });
    } else {
        rounds.add("memcpy", [&] { Memcpy(f.input, f.output); });
        rounds.add("par_memcpy", [&] { ParallelMemcpy(f.input, f.output); });
    }
    rounds.run(state);
    const double render = rounds.median(0), single = rounds.median(1),
                 parallel = rounds.median(2);
    const bool set = path.base == Base::Memset;
    state.counters["render_ms"]                          = render * 1e3;
    state.counters[set ? "memset_ms" : "memcpy_ms"]      = single * 1e3;
    state.counters[set ? "par_memset_ms" : "par_memcpy_ms"] = parallel * 1e3;
    state.counters[set ? "x_memset" : "x_memcpy"]          = render / single;
    state.counters[set ? "x_par_memset" : "x_par_memcpy"]  = render / parallel;
    state.counters["threads"] = tbb::this_task_arena::max_concurrency();
}

// Args: index into kSizes, threads (0: all).
void
BM_Growth(benchmark::State& state)
{
    const FrameSize& size = kSizes[state.range(0)];
    const int threads     = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                               : tbb::info::default_concurrency();
    Frames& f = FramesOf(size);
    Controls render = Centred(f.input), blend = Centred(f.input), keep = Centred(f.input);
    blend.blend        = 0.5;
    keep.maintainAlpha = true;
    const ControlValues renderValues = render.values(), blendValues = blend.values(),
                        keepValues = keep.values();
    tbb::task_arena arena(threads);
    Rounds rounds;
    rounds.add("render", [&] {
        arena.execute([&] { f.session.render(f.input, f.output, renderValues); });
        benchmark::ClobberMemory();
    });
    rounds.add("blend", [&] {
        arena.execute([&] { f.session.render(f.input, f.output, blendValues); });
        benchmark::ClobberMemory();
    });
    rounds.add("keep_alpha", [&] {
        arena.execute([&] { f.session.render(f.input, f.output, keepValues); });
        benchmark::ClobberMemory();
    });
    rounds.add("par_memcpy", [&] { arena.execute([&] { ParallelMemcpy(f.input, f.output); }); });
    rounds.add("memcpy", [&] { Memcpy(f.input, f.output); });
    rounds.run(state);
    const double r = rounds.median(0), b = rounds.median(1), k = rounds.median(2),
                 m = rounds.median(3), single = rounds.median(4);
    state.counters["threads"]        = threads;
    state.counters["render_ms"]      = r * 1e3;
    state.counters["blend_ms"]       = b * 1e3;
    state.counters["par_memcpy_ms"]  = m * 1e3;
    state.counters["memcpy_ms"]      = single * 1e3;
    state.counters["x_par_memcpy"]   = r / m;
    state.counters["blend_x_par_memcpy"] = b / m;
    state.counters["keep_alpha_ms"]      = k * 1e3;
    state.counters["keep_alpha_x_par_memcpy"] = k / m;
    state.SetLabel(size.name);
}

void
GrowthArguments(benchmark::internal::Benchmark* b)
{
    for (int64_t size = 0; size < 4; ++size)
        for (int64_t threads : {1, 2, 4, 8, 0})
            b->Args({size, threads});
}

}  // namespace

BENCHMARK_CAPTURE(BM_Path, fill, kPaths[0])->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, keep_alpha, kPaths[1])->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, scale_alpha, kPaths[2])->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, blend_half, kPaths[3])->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Path, copy, kPaths[4])->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth)->Apply(GrowthArguments)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
