// tintpick_io_baseline: what `tintpick render` does, without the effect.
//
//   tintpick_io_baseline INPUT OUTPUT [--frames RANGE]
//
// Reads each picture into the same 8-bit frame and writes it back, through
// the same image-file code and the same worker threads as the render
// command, so that timing both shows what the effect adds to file I/O.

#include "render/CpuCount.h"
#include "render/FramePlan.h"
#include "render/Renderer.h"
#include "render/RunBudget.h"
#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/ImageFiles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

int
main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--frames") == 0)) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT [--frames RANGE]\n", argv[0]);
        return 2;
    }
    std::atomic<bool> failed {false};
    try {
        auto jobs = tintpick::PlanFrames(argv[1], argv[2], argc == 5 ? argv[4] : "", "").jobs;
        tintpick::ThreadBudget budget = tintpick::SplitThreads(jobs.size(), 0, tintpick::UsableCpus());
        tintpick::SetCodecThreads(budget.codecThreads, budget.frames * budget.codecThreads);
        tintpick::ForEachInParallel(jobs.size(), budget.frames, [&](size_t i) {
            try {
                tintpick::InputImage in = tintpick::ReadImage(jobs[i].input);
                tintpick::WriteImage(jobs[i].output, in.frame, in);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                failed = true;
            }
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return failed ? 1 : 0;
}
