// LoadedModule.h: an effect module found, loaded and started in a
// reference-host session, as every front end of the render library loads
// one.

#pragma once

#include "refhost/Module.h"
#include "refhost/Session.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

// Raised for the module not loading or not starting.
struct ModuleFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LoadedModule {
    std::shared_ptr<const refhost::Module> module;
    std::unique_ptr<refhost::Session> session;
};

// The module `option` names: a path (anything with a '/'), or a bare name
// found in the current directory, else in the module folders. Without
// one: the file TINTPICK_MODULE names, else Tintpick.so in the installed
// module folder (../lib/tintpick beside the executable's folder), else
// beside the executable (a build tree). Throws ModuleFailure listing every
// place it looked.
std::filesystem::path FindModule(const std::string& option);

// Loads the module FindModule finds and starts a session, with the texts
// of `localization` (a file of key=text lines; "" for none). Throws
// UsageError for a malformed localization file and ModuleFailure when the
// module cannot be used.
LoadedModule LoadModule(const std::string& module, const std::string& localization);

// A module's failed command for a message: the command, its code once, the
// code's name where the contract or the host names it, and the module's
// own message: "render failed with code 4 (out of memory)".
std::string ModuleErrorText(const refhost::CommandError& error);

// What the host noticed of the module without failing it (a handle
// disposed of twice, a name without its zero, a wrong paramCount, what
// release left behind, a call from a thread of the module's own), once each,
// oldest first. Runs global release first, so that what release leaves is
// among them: call it when the module's work is done.
std::vector<std::string> HostWarnings(LoadedModule& loaded);

// The default text of a "key=default" localized key.
std::string DefaultOf(const std::string& key);

}  // namespace tintpick
