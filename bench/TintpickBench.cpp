// TintpickBench.cpp: whole renders of a 3840 x 2160 frame through the
// Tintpick module and the reference host, one per render path, each timed
// beside a plain memset or memcpy of the same output buffer in the same
// run. Every render benchmark reports its time as a ratio to the baseline
// ("x_memset", "x_memcpy"), measured right after it.
//
// The sampler is timed through a render as well: mode 2 ("All") on a
// 512 x 512 frame with the disc well inside it, at the control's default
// radius (10.8 pixels with the rim) and its largest (200.8). Beside it the
// same frame is rendered with the point far outside the layer in mode 1,
// where the sampler finds nothing to scan; that render is the fill and the
// command around it, and the difference is the sampler's own time.

#include "refhost/Session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

using namespace refhost;
using tintpick::Controls;

namespace {

constexpr int32_t kWidth  = 3840;
constexpr int32_t kHeight = 2160;

struct Bench {
    std::shared_ptr<const Module> module = std::make_shared<Module>(TINTPICK_MODULE_PATH);
    Session session{module};
    Frame input{kWidth, kHeight};
    Frame output{kWidth, kHeight};

    Bench()
    {
        // A varied input: colour gradients and every alpha, some zero.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                input.at(x, y) = MakePixel(static_cast<uint8_t>(x + y), static_cast<uint8_t>(x),
                                           static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y));
        session.defineParams();
        session.render(input, output, Controls().values());  // threads up, pages in
    }
};

Bench&
Shared()
{
    static Bench bench;
    return bench;
}

using Clock = std::chrono::steady_clock;

template <typename F>
double
MedianSeconds(int runs, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double
MemsetSeconds(Frame& frame)
{
    std::span<std::byte> bytes = frame.storage();
    return MedianSeconds(30, [&] {
        std::memset(bytes.data(), 0x5A, bytes.size());
        benchmark::ClobberMemory();
    });
}

double
MemcpySeconds(const Frame& from, Frame& to)
{
    return MedianSeconds(30, [&] {
        std::memcpy(to.storage().data(), from.storage().data(), to.storage().size());
        benchmark::ClobberMemory();
    });
}

enum class Baseline { Memset, Memcpy };

// Times whole renders with these controls, then the baseline, and reports
// the median render's ratio to it.
void
RenderPath(benchmark::State& state, Controls controls, Baseline baseline)
{
    Bench& b = Shared();
    const ControlValues values = controls.values();
    std::vector<double> times;
    for (auto _ : state) {
        auto start = Clock::now();
        b.session.render(b.input, b.output, values);
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        state.SetIterationTime(times.back());
    }
    std::sort(times.begin(), times.end());
    const double render = times[times.size() / 2];
    if (baseline == Baseline::Memset) {
        double base                = MemsetSeconds(b.output);
        state.counters["memset_ms"] = base * 1e3;
        state.counters["x_memset"]  = render / base;
    } else {
        double base                = MemcpySeconds(b.input, b.output);
        state.counters["memcpy_ms"] = base * 1e3;
        state.counters["x_memcpy"]  = render / base;
    }
    state.counters["render_ms"] = render * 1e3;
    state.SetBytesProcessed(state.iterations() * int64_t{4} * kWidth * kHeight);
}

void
BM_Memset(benchmark::State& state)
{
    Bench& b                   = Shared();
    std::span<std::byte> bytes = b.output.storage();
    for (auto _ : state) {
        std::memset(bytes.data(), 0x5A, bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void
BM_Memcpy(benchmark::State& state)
{
    Bench& b = Shared();
    for (auto _ : state) {
        std::memcpy(b.output.storage().data(), b.input.storage().data(), b.output.storage().size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.output.storage().size()));
}

Controls
Centred()
{
    Controls c;
    c.x = kWidth / 2;
    c.y = kHeight / 2;
    return c;
}

void
BM_RenderFill(benchmark::State& state)
{
    RenderPath(state, Centred(), Baseline::Memset);
}

void
BM_RenderMaintainAlpha(benchmark::State& state)
{
    Controls c      = Centred();
    c.mode          = static_cast<int32_t>(state.range(0));
    c.maintainAlpha = true;
    RenderPath(state, c, Baseline::Memcpy);
}

void
BM_RenderBlendHalf(benchmark::State& state)
{
    Controls c = Centred();
    c.blend    = 0.5;
    RenderPath(state, c, Baseline::Memcpy);
}

void
BM_RenderCopy(benchmark::State& state)
{
    Controls c = Centred();
    c.blend    = 1.0;
    RenderPath(state, c, Baseline::Memcpy);
}

// The sampler through a render of a small frame (see the top of the file).
struct SamplerFrames {
    Frame input{512, 512};
    Frame output{512, 512};
    SamplerFrames()
    {
        for (int32_t y = 0; y < 512; ++y)
            for (int32_t x = 0; x < 512; ++x)
                input.at(x, y) = MakePixel(static_cast<uint8_t>(x | 1), static_cast<uint8_t>(x),
                                           static_cast<uint8_t>(y), static_cast<uint8_t>(x + y));
    }
};

void
SamplerRender(benchmark::State& state, Controls controls)
{
    Bench& b = Shared();
    static SamplerFrames frames;
    const ControlValues values = controls.values();
    for (auto _ : state) {
        b.session.render(frames.input, frames.output, values);
        benchmark::ClobberMemory();
    }
}

void
BM_SamplerMode2(benchmark::State& state)
{
    Controls c;
    c.x      = 256;
    c.y      = 256;
    c.mode   = tintpick::ModeAll;
    c.radius = static_cast<double>(state.range(0));  // 10 -> 10.8, 200 -> 200.8
    SamplerRender(state, c);
}

void
BM_SamplerBaseline(benchmark::State& state)
{
    Controls c;
    c.x    = -30000;  // far outside, within a Fixed16
    c.y    = -30000;
    c.mode = tintpick::ModeSkipEmpty;
    SamplerRender(state, c);
}

}  // namespace

BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderFill)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RenderMaintainAlpha)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RenderBlendHalf)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RenderCopy)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SamplerMode2)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SamplerBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
