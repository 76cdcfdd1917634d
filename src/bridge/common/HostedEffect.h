// HostedEffect.h: the effect module as an application's plug-in holds it.
//
// One `HostedEffect` is the module loaded and started on the reference host:
// global initialisation when it is made, the control definitions read once,
// any number of renders (from many threads at once, as the session allows),
// global release when it goes. What an application shows of the effect
// comes from here: its name and category as the module registered them, its
// About text, its controls.
//
// `SharedEffect` is the process's one: found as ModuleLocation.h says and
// started on first use, then kept, so a filter used on many frames or in
// many instances loads the module once. A failure to find, load or start
// it is kept too, with its reason, and raised again by every later call
// until `ReleaseSharedEffect` (an application unloading the plug-in).

#pragma once

#include "refhost/Controls.h"
#include "refhost/Frame.h"
#include "refhost/Module.h"
#include "refhost/ParamDefinition.h"
#include "refhost/Session.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick::bridge {

// The module cannot be used: not found, not loadable, failed to start.
class EffectUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A render the module failed, or frames the effect cannot take.
class RenderFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest side of a frame: a point's pixel coordinate is a 16.16
// number, so no side may pass 32767 pixels.
inline constexpr int32_t kMaxFrameSide = 32767;

class HostedEffect {
public:
    // Loads and starts the module at `path`; throws EffectUnavailable
    // naming the file and the cause.
    explicit HostedEffect(const std::filesystem::path& path);
    ~HostedEffect();
    HostedEffect(const HostedEffect&)            = delete;
    HostedEffect& operator=(const HostedEffect&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The texts of the module's first registration, key stripped.
    const std::string& name() const { return m_name; }
    const std::string& category() const { return m_category; }
    // The About text with the host's markup carried out; empty if the
    // module gave none.
    const std::string& about() const { return m_about; }
    const std::vector<refhost::ParamDefinition>& definitions() const { return *m_definitions; }
    // The same, shared, as the controls library takes them.
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> sharedDefinitions() const
    {
        return m_definitions;
    }

    // Renders `input` into `output` (the same size); controls not in
    // `values` take their defaults; `downsample` is the resolution the
    // frame has of the full picture. Throws RenderFailed with the cause
    // (the module's code and message). Thread-safe.
    void render(const refhost::Frame& input, refhost::Frame& output,
                const refhost::ControlValues& values, refhost::Downsample downsample = {});

    // Runs global release now and returns what the reference host noticed
    // the module doing wrong over its life (leaked handles, bad string
    // indices, ...), for the application's log. Later calls return nothing.
    std::vector<std::string> close();

private:
    std::filesystem::path m_path;
    std::unique_ptr<refhost::Session> m_session;
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_definitions;
    std::string m_name, m_category, m_about;
};

// The text of a localized-text key: "$$$/Key=Text" -> "Text".
std::string TextOfKey(const std::string& key);

// Throws RenderFailed unless a frame of width x height suits the effect.
void CheckFrameSize(int64_t width, int64_t height);

// The process's one effect for the bridge whose code holds `anchor`;
// throws EffectUnavailable (the same reason each time) while it cannot be
// had.
std::shared_ptr<HostedEffect> SharedEffect(const void* anchor);

// The shared effect if it has been started, else null; starts nothing.
std::shared_ptr<HostedEffect> StartedSharedEffect();

// Lets go of the shared effect (it closes when its last holder lets go)
// and forgets a kept failure, so the next SharedEffect looks again.
void ReleaseSharedEffect();

}  // namespace tintpick::bridge
