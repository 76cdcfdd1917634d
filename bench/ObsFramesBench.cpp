// ObsFramesBench.cpp: what one 1080p frame costs the OBS filter, by
// format, against copying the frame.
//
//   obs_frames_bench [ROUNDS]
//
// For each format and two sets of controls (the defaults: one fill; and
// including alpha with maintained alpha and a blend of 0.3: the per-pixel
// path), in alternating rounds on all threads: the frame read into the
// effect's layout, the render and the frame written back, each alone and
// together, against a parallel memcpy of the frame's bytes (the least any
// filter that touches every byte costs).
// Prints the medians in ms and the ratio of the whole to the memcpy, and
// the whole as a share of the 16.7 ms a frame has at 60 frames a second.

// TBB before OBS's headers, whose SIMD emulation renames the intrinsics
// TBB's headers pull in.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "bridge/obs/FrameFormats.h"

#include "refhost/Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t W = 1920, H = 1080;

struct Planes {
    std::vector<std::vector<uint8_t>> planes;
    obs_source_frame frame {};
    size_t bytes = 0;
};

// A frame of `format` with OBS's BT.709 limited-range matrix and varied
// samples.
Planes
MakeFrame(video_format format, const std::vector<std::pair<size_t, size_t>>& shapes)
{
    Planes p;
    p.frame.format = format;
    p.frame.width  = W;
    p.frame.height = H;
    video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, format,
                                           p.frame.color_matrix, p.frame.color_range_min,
                                           p.frame.color_range_max);
    for (size_t i = 0; i < shapes.size(); ++i) {
        p.planes.emplace_back(shapes[i].first * shapes[i].second);
        for (size_t b = 0; b < p.planes[i].size(); ++b)
            p.planes[i][b] = uint8_t(b * 7 + b / shapes[i].first * 3);
        p.frame.data[i]     = p.planes[i].data();
        p.frame.linesize[i] = uint32_t(shapes[i].first);
        p.bytes += p.planes[i].size();
    }
    return p;
}

double
Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace



int
main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    auto module = std::make_shared<refhost::Module>(TINTPICK_MODULE_PATH);
    refhost::Session session(module);
    session.defineParams();
    refhost::tintpick::Controls perPixel {960, 540};
    perPixel.mode          = refhost::tintpick::ModeIncludingAlpha;
    perPixel.maintainAlpha = true;
    perPixel.blend         = 0.3;
    const std::pair<const char*, refhost::ControlValues> controlSets[] = {
        {"fill", refhost::tintpick::Controls {960, 540}.values()}, {"blend", perPixel.values()}};

    struct Format {
        const char* name;
        video_format format;
        std::vector<std::pair<size_t, size_t>> shapes;  // row bytes, rows
    };
    const std::vector<Format> formats = {
        {"NV12", VIDEO_FORMAT_NV12, {{W, H}, {W, H / 2}}},
        {"I420", VIDEO_FORMAT_I420, {{W, H}, {W / 2, H / 2}, {W / 2, H / 2}}},
        {"YUY2", VIDEO_FORMAT_YUY2, {{2 * W, H}}},
        {"BGRA", VIDEO_FORMAT_BGRA, {{4 * W, H}}},
    };
    std::printf("1920x1080, median of %d rounds, all threads\n", rounds);
    std::printf("%-12s %8s %8s %8s %8s %10s %9s %10s\n", "format", "read", "render", "write",
                "whole", "memcpy", "x memcpy", "of 16.7ms");
    for (const auto& [controlsName, fill] : controlSets)
    for (const Format& f : formats) {
        Planes p = MakeFrame(f.format, f.shapes);
        std::vector<uint8_t> copy(p.bytes), source(p.bytes, 0x5A);
        refhost::Frame in(W, H), out(W, H);
        auto time = [](const std::function<void()>& work) {
            auto t0 = std::chrono::steady_clock::now();
            work();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        };
        auto memcpyAll = [&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, p.bytes, 1 << 18),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  std::memcpy(copy.data() + r.begin(), source.data() + r.begin(), r.size());
                              });
        };
        std::vector<double> read, render, write, whole, copied;
        for (int i = 0; i < rounds + 2; ++i) {
            double c = time(memcpyAll);
            double r = time([&] { tintpick::obs::ReadFrame(p.frame, in); });
            double s = time([&] { session.render(in, out, fill); });
            double w = time([&] { tintpick::obs::WriteFrame(out, &in, p.frame); });
            if (i < 2)
                continue;  // pages in, threads up
            copied.push_back(c);
            read.push_back(r);
            render.push_back(s);
            write.push_back(w);
            whole.push_back(r + s + w);
        }
        const double all = Median(whole), base = Median(copied);
        std::printf("%-12s %8.3f %8.3f %8.3f %8.3f %10.3f %9.2f %10.2f\n",
                    (std::string(f.name) + " " + controlsName).c_str(), Median(read),
                    Median(render), Median(write), all, base, all / base, all / 16.667);
    }
    return 0;
}
