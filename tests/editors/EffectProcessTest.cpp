// EffectProcessTest.cpp: renders through tintpick-effect-process, as the
// GEGL operation and the OBS filter make them, in the test's own process:
// the same pixels as the render in this process, at sizes that change
// between renders; a module that fails, crashes or hangs fails the render
// with the cause and within its deadline, and the next render works again
// in a new process.

#include "bridge/common/EffectProcess.h"
#include "bridge/common/HostedEffect.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace {

namespace tb = tintpick::bridge;

refhost::Frame
Picture(int32_t w, int32_t h)
{
    refhost::Frame f(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            f.at(x, y) = refhost::MakePixel(uint8_t((x * 37 + y * 11) % 256), uint8_t(x * 5),
                                            uint8_t(y * 9), uint8_t(x ^ y));
    return f;
}

std::string
Failure(tb::EffectProcess& process, const refhost::Frame& in)
{
    refhost::Frame out(in.width(), in.height());
    try {
        process.render(in, out, {});
    } catch (const tb::RenderFailed& e) {
        return e.what();
    }
    return "";
}

TEST(EffectProcess, RendersWhatTheModuleRendersHereAtEverySize)
{
    tb::HostedEffect here(TINTPICK_MODULE_PATH);
    tb::EffectProcess apart(EFFECT_PROCESS_PATH, TINTPICK_MODULE_PATH, 10, 1);
    refhost::ControlValues fill, blend;
    fill.set(1, refhost::PointControl {5, 7}).set(2, 4.0).set(3, int32_t(2));
    blend.set(1, refhost::PointControl {20, 3}).set(2, 12.5).set(3, int32_t(4)).set(4, true).set(5, 0.3);
    // Growing, shrinking and growing the shared memory again.
    for (auto [w, h] : {std::pair {64, 48}, std::pair {300, 211}, std::pair {1, 1}, std::pair {333, 250}})
        for (const refhost::ControlValues* values : {&fill, &blend}) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
            refhost::Frame in = Picture(w, h), want(w, h), got(w, h);
            here.render(in, want, *values);
            apart.render(in, got, *values);
            EXPECT_TRUE(got.samePixels(want));
        }
    refhost::Frame in = Picture(40, 30), want(40, 30), got(40, 30);
    here.render(in, want, blend, {1, 2});
    apart.render(in, got, blend, {1, 2});
    EXPECT_TRUE(got.samePixels(want)) << "at half resolution";
}

TEST(EffectProcess, AFailingCrashingOrHangingModuleCostsTheRenderOnly)
{
    const refhost::Frame in = Picture(32, 24);

    tb::EffectProcess failing(EFFECT_PROCESS_PATH, BAD_RENDER_MODULE, 10, 1);
    EXPECT_EQ(Failure(failing, in), "the effect module bad_module_render.so failed: render command "
                                    "failed with code -50 (code -50)");
    EXPECT_GT(failing.child(), 0) << "a module that fails keeps its process";

    tb::EffectProcess crashing(EFFECT_PROCESS_PATH, CRASHING_MODULE, 10, 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Failure(crashing, in),
                  "the effect module crashing_module.so crashed (SIGSEGV) during the render");
    EXPECT_EQ(crashing.child(), -1);

    tb::EffectProcess hanging(EFFECT_PROCESS_PATH, HANGING_MODULE, 0.5, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Failure(hanging, in), "the effect module hanging_module.so did not finish the render "
                                    "within 0.5 s; its process was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(hanging.child(), -1);

    tb::EffectProcess missing(EFFECT_PROCESS_PATH, "/nowhere/Nothing.so", 10, 1);
    EXPECT_NE(Failure(missing, in).find("cannot load module /nowhere/Nothing.so"), std::string::npos);

    tb::EffectProcess noProgram("/nowhere/tintpick-effect-process", TINTPICK_MODULE_PATH, 10, 1);
    EXPECT_NE(Failure(noProgram, in).find("cannot be started"), std::string::npos);
}

// In a process with few files open, the shared memory is descriptor 3,
// where the child's socket goes: it must still reach the child as 4.
TEST(EffectProcess, RendersWhenTheSharedMemoryIsDescriptorThree)
{
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    ::close(3);
    std::string failure;
    {
        tb::EffectProcess apart(EFFECT_PROCESS_PATH, TINTPICK_MODULE_PATH, 10, 1);
        failure = Failure(apart, Picture(8, 8));
    }
    if (saved >= 0) {
        ::dup2(saved, 3);
        ::close(saved);
    }
    EXPECT_EQ(failure, "");
}

TEST(EffectProcess, ANewProcessTakesOverFromOneThatWasKilled)
{
    tb::EffectProcess apart(EFFECT_PROCESS_PATH, TINTPICK_MODULE_PATH, 10, 1);
    const refhost::Frame in = Picture(16, 16);
    refhost::Frame out(16, 16);
    apart.render(in, out, {});
    pid_t first = apart.child();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    EXPECT_EQ(Failure(apart, in), "the effect module Tintpick.so crashed (SIGKILL) during the render");
    EXPECT_EQ(Failure(apart, in), "");
    EXPECT_GT(apart.child(), 0);
    EXPECT_NE(apart.child(), first);
}

}  // namespace
