// SamplerBench.cpp: the disc samplers against their floor.
//
// The module must call the host's squareRoot once per weighed position, so
// those calls alone are the least a sampler can cost. Each benchmark takes
// one sampler, radius and layer, records the squared distances the sampler
// hands squareRoot, and then times, in alternating rounds of the same run:
//   - the module's sampler,
//   - the floor: the same squareRoot calls on the recorded values, through
//     the same pointer, each result stored,
//   - the reference sampler the tests hold the module to (one position at
//     a time, as first written), for comparison.
// The host's squareRoot is std::sqrt behind a pointer. Counters: x_floor
// (median sampler over median floor), ref_x_floor, and the medians in us,
// over 31 rounds.
//
// Modes 2, 3 and 4 all use SampleDiscAll on the same arguments (the render
// command only treats its colour differently), so "All" stands for them.

#include "ReferenceSampler.h"
#include "Sampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth  = 3840;
constexpr int32_t kHeight = 2160;

double
PlainSquareRoot(double value)
{
    return std::sqrt(value);
}

std::vector<double>* g_recording = nullptr;

double
RecordingSquareRoot(double value)
{
    g_recording->push_back(value);
    return std::sqrt(value);
}

// A 4K layer of noise; `transparentShare` of its pixels get alpha 0.
struct Layer {
    std::vector<uint8_t> bytes;
    ImageBuffer buffer{};

    explicit Layer(double transparentShare) : bytes(size_t{4} * kWidth * kHeight)
    {
        std::mt19937 random(7);
        std::bernoulli_distribution transparent(transparentShare);
        for (size_t p = 0; p < bytes.size(); p += 4) {
            uint32_t v = random();
            std::memcpy(&bytes[p], &v, 4);
            bytes[p] = transparent(random) ? 0 : bytes[p] | 1;
        }
        buffer.data     = bytes.data();
        buffer.rowBytes = 4 * kWidth;
        buffer.width    = kWidth;
        buffer.height   = kHeight;
    }
};

const Layer&
Opaque()
{
    static Layer layer(0.0);
    return layer;
}

const Layer&
HalfTransparent()
{
    static Layer layer(0.5);
    return layer;
}

using Sampler = uint32_t (*)(HostInput*, const ImageBuffer*, double, double, double);

using Clock = std::chrono::steady_clock;

template <typename F>
double
Seconds(int repeats, F&& f)
{
    auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
        f();
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

double
Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void
SamplerAgainstFloor(benchmark::State& state, Sampler sampler, Sampler reference,
                    const Layer& layer, double radius, double x, double y)
{
    UtilityTable utilities{};
    HostInput in{};
    in.utilities = &utilities;
    const ImageBuffer* buffer = &layer.buffer;

    std::vector<double> values;
    g_recording            = &values;
    utilities.squareRoot   = &RecordingSquareRoot;
    const uint32_t colour  = sampler(&in, buffer, radius, x, y);
    g_recording            = nullptr;
    utilities.squareRoot   = &PlainSquareRoot;
    if (reference(&in, buffer, radius, x, y) != colour)
        state.SkipWithError("the sampler and the reference disagree");

    std::vector<double> roots(values.size());
    // Each timed block holds enough calls to dwarf the clock's own cost.
    const int repeats = std::max<int>(1, 40000 / std::max<size_t>(1, values.size()));
    std::vector<double> mine, floor, ref;
    for (auto _ : state) {
        double t = Seconds(repeats, [&] {
            benchmark::DoNotOptimize(sampler(&in, buffer, radius, x, y));
        });
        mine.push_back(t);
        state.SetIterationTime(t);
        floor.push_back(Seconds(repeats, [&] {
            SquareRootProc squareRoot = in.utilities->squareRoot;
            benchmark::DoNotOptimize(squareRoot);
            for (size_t k = 0; k < values.size(); ++k)
                roots[k] = squareRoot(values[k]);
            benchmark::ClobberMemory();
        }));
        ref.push_back(Seconds(repeats, [&] {
            benchmark::DoNotOptimize(reference(&in, buffer, radius, x, y));
        }));
    }
    const double m = Median(mine), f = Median(floor), r = Median(ref);
    state.counters["calls"]       = static_cast<double>(values.size());
    state.counters["sampler_us"]  = m * 1e6;
    state.counters["floor_us"]    = f * 1e6;
    state.counters["x_floor"]     = m / f;
    state.counters["ref_x_floor"] = r / f;
}

// Radius 10 (the control's default), 50 and 200 (its largest), each with
// the 0.8-pixel rim the render command adds.
double
Radius(const benchmark::State& state)
{
    return static_cast<double>(state.range(0)) + 0.8;
}

void
BM_SkipEmpty(benchmark::State& state)
{
    SamplerAgainstFloor(state, SampleDiscSkipEmpty, ReferenceSampleDiscSkipEmpty, Opaque(),
                        Radius(state), kWidth / 2, kHeight / 2);
}

void
BM_SkipEmptyHalfTransparent(benchmark::State& state)
{
    SamplerAgainstFloor(state, SampleDiscSkipEmpty, ReferenceSampleDiscSkipEmpty,
                        HalfTransparent(), Radius(state), kWidth / 2, kHeight / 2);
}

void
BM_All(benchmark::State& state)
{
    SamplerAgainstFloor(state, SampleDiscAll, ReferenceSampleDiscAll, Opaque(), Radius(state),
                        kWidth / 2, kHeight / 2);
}

// The disc around a corner point, a quarter of it on the layer: positions
// outside add their weight alone.
void
BM_AllAtCorner(benchmark::State& state)
{
    SamplerAgainstFloor(state, SampleDiscAll, ReferenceSampleDiscAll, Opaque(), Radius(state),
                        0.25, 0.5);
}

// A point between pixels, as a Fixed16 point gives.
void
BM_AllOffGrid(benchmark::State& state)
{
    SamplerAgainstFloor(state, SampleDiscAll, ReferenceSampleDiscAll, Opaque(), Radius(state),
                        1920.3, 1080.7);
}

}  // namespace

#define SAMPLER_BENCHMARK(name)                                                              \
    BENCHMARK(name)->Arg(10)->Arg(50)->Arg(200)->Iterations(31)->UseManualTime()->Unit(      \
        benchmark::kMicrosecond)

SAMPLER_BENCHMARK(BM_SkipEmpty);
SAMPLER_BENCHMARK(BM_SkipEmptyHalfTransparent);
SAMPLER_BENCHMARK(BM_All);
SAMPLER_BENCHMARK(BM_AllAtCorner);
SAMPLER_BENCHMARK(BM_AllOffGrid);

BENCHMARK_MAIN();
