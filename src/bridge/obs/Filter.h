// Filter.h: one Tintpick filter on one OBS source.
//
// OBS hands an asynchronous source's frames to the filter on its video
// thread, one at a time, and changes its settings from the interface's
// thread: the settings are read into control values under a mutex, and
// each frame renders with the values of that moment. Each filter keeps a
// pair of frames in the effect's layout, made anew only when the source's
// frame size changes; the module is the process's one (SharedEffect),
// loaded on first use and kept until OBS unloads the plug-in.
//
// A frame that cannot be rendered (the module cannot be had, the module
// fails the render, a format or size the effect cannot take) comes out
// transparent black (black in a format without alpha) rather than as it
// came in, so that the picture never looks rendered when it was not: the
// first failure goes to OBS's log as an error with its reason, later ones
// are counted and the count logged when the reason changes or the filter
// goes, and the filter's properties show the reason at the top.

#pragma once

#include "Controls.h"

#include "bridge/common/EffectProcess.h"
#include "bridge/common/HostedEffect.h"

#include <obs.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tintpick::obs {

class Filter {
public:
    Filter(obs_source_t* context, obs_data_t* settings);
    ~Filter();
    Filter(const Filter&)            = delete;
    Filter& operator=(const Filter&) = delete;

    void update(obs_data_t* settings);
    obs_properties_t* properties();
    obs_source_frame* filter(obs_source_frame* frame);

private:
    void failed(const std::string& why);

    obs_source_t* m_context;
    std::shared_ptr<bridge::HostedEffect> m_effect;
    // Where frames render: a module that crashes or hangs costs the
    // frames, not OBS. Null with TINTPICK_IN_PROCESS=1, which renders in
    // OBS's process.
    std::unique_ptr<bridge::EffectProcess> m_process;
    std::unique_ptr<ObsControls> m_controls;
    std::string m_unavailable;  // why there is no effect

    std::mutex m_valuesMutex;
    refhost::ControlValues m_values;
    bool m_reportedSettings = false;

    // The video thread's own.
    refhost::Frame m_input, m_output;
    bool m_reportedAlpha = false;

    std::mutex m_failureMutex;
    std::string m_failure;  // the last frame's failure, "" when it rendered
    uint64_t m_frames = 0, m_failedFrames = 0;
    std::atomic<uint32_t> m_width {0}, m_height {0};
};

// OBS's log, "[tintpick] message", at `level` (LOG_ERROR, LOG_WARNING,
// LOG_INFO).
void Log(int level, const std::string& message);

// Whether TINTPICK_IN_PROCESS=1 asks for renders inside OBS's process.
bool InProcess();

}  // namespace tintpick::obs
