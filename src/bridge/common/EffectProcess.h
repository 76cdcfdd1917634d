// EffectProcess.h: renders through a process of their own, for bridges
// that live inside an application's process.
//
// The module is code we did not write. In GIMP the plug-in is a process of
// its own, but the GEGL operation and the OBS filter are loaded into the
// application, where a module that crashes, hangs or calls exit() would
// take the application with it. An `EffectProcess` starts
// `tintpick-effect-process` (EffectProcessMain.cpp) with the module, hands
// it each frame through shared memory and waits for it within a deadline.
// A child that crashes, ends or misses the deadline is killed; the render
// throws RenderFailed saying so, and the next render starts a new child.
//
// The child loads the module afresh and renders with the values given; the
// application's process keeps its own copy of the module for what it shows
// (names, controls, the About text), so code the module runs when it is
// loaded and started still runs there.

#pragma once

#include "refhost/Controls.h"
#include "refhost/Frame.h"
#include "refhost/Session.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

namespace tintpick::bridge {

inline constexpr char kEffectProcessName[] = "tintpick-effect-process";

class EffectProcess {
public:
    // `program` is tintpick-effect-process, `module` the effect module.
    // A render may take `seconds` plus `secondsPerMegapixel` for each
    // million pixels of the frame; a new child has `startSeconds` to load
    // and start the module, and says when it has.
    EffectProcess(std::filesystem::path program, std::filesystem::path module, double seconds,
                  double secondsPerMegapixel, double startSeconds = 30);
    ~EffectProcess();
    EffectProcess(const EffectProcess&)            = delete;
    EffectProcess& operator=(const EffectProcess&) = delete;

    // As HostedEffect::render; throws RenderFailed with the cause, naming
    // a crash by its signal and a missed deadline by its length. One
    // render at a time; callers on other threads wait.
    void render(const refhost::Frame& input, refhost::Frame& output,
                const refhost::ControlValues& values, refhost::Downsample downsample = {});

    // The child's process id while one runs, else -1 (for tests).
    pid_t child() const;

private:
    void start();
    void stop();
    std::string ended();
    std::byte* mapping(size_t bytes);

    std::filesystem::path m_program, m_module;
    double m_seconds, m_secondsPerMegapixel, m_startSeconds;
    mutable std::mutex m_mutex;
    pid_t m_pid      = -1;
    int m_requests   = -1;  // to the child's standard input
    int m_replies    = -1;  // from its standard output
    int m_memory     = -1;  // the shared frames
    std::byte* m_map = nullptr;
    size_t m_mapped  = 0;
};

// The tintpick-effect-process beside the module the bridge at `bridgeFile`
// was installed with (the tintpick-module-path file), whatever module
// TINTPICK_MODULE names. Throws ModuleNotFound saying where it looked.
std::filesystem::path FindEffectProcess(const std::filesystem::path& bridgeFile);

// A frame's rows into the shared memory's tight rows, and back; on all
// cores.
void FrameToShared(const refhost::Frame& frame, std::byte* to);
void SharedToFrame(const std::byte* from, refhost::Frame& frame);

// The wire between the two, in the machine's own byte order.
namespace effectwire {

inline constexpr uint32_t kRequest = 0x54505251;  // "QRPT"
inline constexpr uint32_t kReply   = 0x54505250;

struct Request {
    uint32_t magic;
    int32_t width, height;
    int32_t downsampleNumerator;
    uint32_t downsampleDenominator;
    uint32_t values;     // Value records that follow
    uint64_t mapBytes;   // the shared memory's size: input rows, then output rows
};

struct Value {
    int32_t index;
    uint32_t kind;  // the ControlValue's alternative
    double first, second;
};

struct Reply {
    uint32_t magic;
    uint32_t ok;
    uint32_t messageBytes;  // the failure's text follows
};

}  // namespace effectwire

}  // namespace tintpick::bridge
