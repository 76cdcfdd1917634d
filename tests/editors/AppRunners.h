// AppRunners.h: GIMP, the gegl command and the OBS test host, each run as
// the tests run them: a fresh GIMP profile whose plug-in path holds the
// folder given, GEGL with its plug-in folders, the OBS test host under
// Xvfb. TINTPICK_MODULE is set to `module`, or unset when it is empty, so
// that the bridge finds the module as an installed one does.

#pragma once

#include "RunProcess.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace editortest {

namespace fs = std::filesystem;

inline void
SetModule(ProcessOptions& options, const fs::path& module)
{
    if (module.empty())
        options.environment.emplace_back("TINTPICK_MODULE", std::nullopt);
    else
        options.environment.emplace_back("TINTPICK_MODULE", module.string());
}



// GIMP in batch mode with a profile of its own at `profile` (made afresh)
// whose plug-in path holds `plugins`; each of `batches` is one batch
// command.
inline ProcessResult
RunGimp(const fs::path& gimp, const fs::path& profile, const fs::path& plugins,
        const std::vector<std::string>& batches, const fs::path& module = {})
{
    fs::create_directories(profile / "gradients");  // silences a fresh profile
    std::ofstream(profile / "gimprc") << "(plug-in-path \"${gimp_dir}/plug-ins:" << plugins.string()
                                      << ":${gimp_plug_in_dir}/plug-ins\")\n";
    ProcessOptions options;
    options.environment = {{"GIMP2_DIRECTORY", profile.string()},
                           {"XDG_CONFIG_HOME", (profile / "config").string()},
                           {"XDG_CACHE_HOME", (profile / "cache").string()},
                           {"XDG_DATA_HOME", (profile / "data").string()}};
    SetModule(options, module);
    std::vector<std::string> args = {"-i", "-n", "-d", "-f", "--batch-interpreter",
                                     "plug-in-script-fu-eval"};
    for (const std::string& b : batches)
        args.insert(args.end(), {"-b", b});
    args.insert(args.end(), {"-b", "(gimp-quit 0)"});
    return RunProcess(gimp, args, options);
}



// gegl ARGS with `environment` (XDG_DATA_HOME, GEGL_PATH, ...) added.
inline ProcessResult
RunGegl(const fs::path& gegl, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& environment,
        const fs::path& module = {})
{
    ProcessOptions options;
    for (const auto& [name, value] : environment)
        options.environment.emplace_back(name, value);
    SetModule(options, module);
    return RunProcess(gegl, args, options);
}



// The OBS test host under Xvfb on the job file `job`, loading `plugin`
// with its data folder `data`.
inline ProcessResult
RunObsHost(const fs::path& xvfbRun, const fs::path& host, const fs::path& plugin,
           const fs::path& data, const fs::path& job, const fs::path& home,
           const fs::path& module = {})
{
    ProcessOptions options;
    options.environment = {{"HOME", home.string()}};
    SetModule(options, module);
    return RunProcess(xvfbRun, {"-a", "-s", "-screen 0 640x480x24", host.string(), plugin.string(),
                                data.string(), job.string()},
                      options);
}

}  // namespace editortest
