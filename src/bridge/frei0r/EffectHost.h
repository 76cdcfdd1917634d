// EffectHost.h: the Tintpick module, loaded and started once per plug-in
// load, shared by every instance.
//
// The module's lifecycle runs in the order the host contract demands:
// global initialisation once, then any number of renders, global release
// last. One `EffectHost` is that lifecycle: it loads the module file,
// starts a reference-host session on it, reads the control definitions
// into the bridge's parameter model, and closes the session when it goes.
//
// When the module is started is the plug-in's business, and the choice is
// made here: on first use, not at f0r_init. f0r_init has no way to say why
// it failed (a host only sees a number, and ffmpeg answers a negative one
// with a bare "could not init"), and hosts call it merely to list a
// plug-in. So f0r_init only counts, and the first call that needs the
// module (f0r_construct, or f0r_get_param_info for the module's names)
// starts it under a mutex, so it is never started twice at once. A failure
// is kept with its reason, which every later f0r_construct prints, until
// the plug-in is deinitialised. f0r_deinit undoes one f0r_init (ffmpeg
// calls the pair once per filter that names the plug-in, on one loaded
// file); the last one lets go of the shared host, and the session closes
// once no instance holds it any more.
//
// Where the module is: the file named by TINTPICK_MODULE when that is set,
// else Tintpick.so beside the bridge's own file, else in its parent folder
// (the build tree), else in the installed module folder, <libdir>/tintpick/
// as seen from the installed bridge's lib/frei0r-1/.

#pragma once

#include "Parameters.h"

#include "refhost/Module.h"
#include "refhost/Session.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tintpick::frei0r {

// Why the module is not there to use; the message names the cause.
class HostUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EffectHost {
public:
    // Loads and starts the module at `path`; throws HostUnavailable.
    explicit EffectHost(const std::filesystem::path& path);
    // Closes the session (global release) and reports on stderr what the
    // reference host noticed the module doing wrong, if anything.
    ~EffectHost();
    EffectHost(const EffectHost&)            = delete;
    EffectHost& operator=(const EffectHost&) = delete;

    // Thread-safe for renders, as the session is.
    refhost::Session& session() { return *m_session; }
    const ParamModel& params() const { return m_params; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::unique_ptr<refhost::Session> m_session;
    ParamModel m_params;
};

// The bridge's one voice: a line on stderr, "tintpick (frei0r): message".
// frei0r gives a plug-in no other way to tell the user anything.
void
Warn(const std::string& message);

// f0r_init and f0r_deinit.
void
PluginInit();
void
PluginDeinit();

// The shared host, started on first use; throws HostUnavailable with the
// reason, the same one until the next f0r_deinit.
std::shared_ptr<EffectHost>
AcquireHost();

// The name and explanation f0r_get_param_info hands out for parameter
// `index` (0 to ParamCount - 1): the module's own once it has started (this
// starts it if need be), else the bridge's. They stay valid while the
// plug-in is loaded.
struct ParamTexts {
    const char* name;
    const char* explanation;
};
ParamTexts
TextsOf(int index);

}  // namespace tintpick::frei0r
