// EffectProcessBench.cpp: what rendering in a process of its own costs the
// GEGL operation and the OBS filter, on one 1080p frame.
//
//   effect_process_bench [ROUNDS]
//
// In alternating rounds, on all threads: a parallel memcpy of the frame's
// bytes (the least any filter that touches every byte costs), the render in
// this process (HostedEffect, as TINTPICK_IN_PROCESS=1 renders), and the
// same render through tintpick-effect-process (EffectProcess: the frame to
// shared memory and back, the child's copies and the wait), for the default
// controls (one fill) and for including alpha with maintained alpha and a
// blend of 0.3 (the per-pixel path). Prints the medians in ms, each as a
// multiple of the memcpy, the process's extra time, and the whole as a
// share of the 16.7 ms a frame has at 60 frames a second.

#include "bridge/common/EffectProcess.h"
#include "bridge/common/HostedEffect.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;

double
Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double
Milliseconds(F&& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int
main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    namespace tb     = tintpick::bridge;
    tb::HostedEffect effect(TINTPICK_MODULE_PATH);
    tb::EffectProcess process(EFFECT_PROCESS_PATH, TINTPICK_MODULE_PATH, 2, 0.5, 5);

    refhost::Frame in(W, H), out(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            in.at(x, y) = refhost::MakePixel(uint8_t(128 + (x + y) % 128), uint8_t(x * 7), uint8_t(y * 3),
                                             uint8_t(x ^ y));
    const size_t bytes = size_t(W) * H * sizeof(Pixel8);
    std::vector<std::byte> source(bytes, std::byte {1}), copy(bytes);

    refhost::ControlValues fill, blend;
    blend.set(1, refhost::PointControl {960, 540}).set(2, 40.0).set(3, int32_t(4)).set(4, true).set(5, 0.3);

    std::printf("%-8s %9s %11s %11s %9s %9s %9s %10s\n", "controls", "memcpy", "in-process",
                "own process", "x memcpy", "x memcpy", "extra", "of 16.7ms");
    for (auto [name, values] : {std::pair {"fill", &fill}, std::pair {"blend", &blend}}) {
        process.render(in, out, *values);  // starts the child, first touches
        std::vector<double> copied, inside, apart;
        for (int r = 0; r < rounds; ++r) {
            copied.push_back(Milliseconds([&] {
                tbb::parallel_for(tbb::blocked_range<size_t>(0, bytes, 1 << 16), [&](const auto& b) {
                    std::memcpy(copy.data() + b.begin(), source.data() + b.begin(), b.size());
                });
            }));
            inside.push_back(Milliseconds([&] { effect.render(in, out, *values); }));
            apart.push_back(Milliseconds([&] { process.render(in, out, *values); }));
        }
        const double c = Median(copied), i = Median(inside), a = Median(apart);
        std::printf("%-8s %9.3f %11.3f %11.3f %9.1f %9.1f %9.3f %10.2f\n", name, c, i, a, i / c, a / c,
                    a - i, a / 16.667);
    }
    return 0;
}
