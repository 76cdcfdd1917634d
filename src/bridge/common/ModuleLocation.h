// ModuleLocation.h: where a bridge finds the effect module.
//
// In this order:
//   1. the file the environment variable TINTPICK_MODULE names, when it is
//      set and not empty; nothing else is tried then;
//   2. the file named in `tintpick-module-path`, a one-line text file
//      beside the bridge's own file: a path relative to that folder, or an
//      absolute one. The build writes it beside each bridge in the build
//      tree, and `cmake --install` beside each installed bridge, naming the
//      installed module. So a bridge installed into an application's own
//      folder outside the prefix (a GIMP profile, OBS's per-user plug-ins)
//      still finds the prefix's module, and a prefix that is moved whole
//      keeps working.
// A module that is not found raises ModuleNotFound, saying where the bridge
// looked and what to set.

#pragma once

#include <filesystem>
#include <stdexcept>

namespace tintpick::bridge {

inline constexpr char kModuleVariable[] = "TINTPICK_MODULE";
inline constexpr char kModulePathFile[] = "tintpick-module-path";

class ModuleNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shared object or executable holding `anchor` (an address of the
// bridge's own code), absolute and with links resolved; empty when the
// loader cannot tell.
std::filesystem::path BridgeFile(const void* anchor);

// The module for the bridge at `bridgeFile`, as described above. Throws
// ModuleNotFound.
std::filesystem::path FindModule(const std::filesystem::path& bridgeFile);

// Step 2 alone: the module the tintpick-module-path file beside the bridge
// names, whatever TINTPICK_MODULE says. Throws ModuleNotFound.
std::filesystem::path InstalledModule(const std::filesystem::path& bridgeFile);

}  // namespace tintpick::bridge
