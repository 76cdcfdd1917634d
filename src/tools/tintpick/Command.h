// Command.h: what every tintpick subcommand shares.
//
// The exit codes, the options every subcommand takes (--module,
// --localization, --json), loading the module into a reference-host session,
// the control flags and the JSON pieces the reports share. Each subcommand
// lives in a file of its own (InfoCommand.cpp, RenderCommand.cpp, ...);
// main.cpp only wires the command line.

#pragma once

#include "ControlFlags.h"
#include "controls/ControlNames.h"
#include "Json.h"
#include "MemoryLimit.h"
#include "Renderer.h"
#include "imagefiles/core/SourceFile.h"

#include "refhost/Module.h"
#include "refhost/Session.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

enum ExitCode : int {
    ExitOk           = 0,
    ExitFailure      = 1,
    ExitUsage        = 2,
    ExitModuleFailed = 3,
};

// Raised for the module not loading or not starting.
struct ModuleFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommonOptions {
    std::string module;
    std::string localization;
    bool json = false;
};

struct Loaded {
    std::shared_ptr<const refhost::Module> module;
    std::unique_ptr<refhost::Session> session;
};

// The module --module names: a path (anything with a '/'), or a bare name
// found in the current directory, else in the module folders. Without
// --module: the file TINTPICK_MODULE names, else Tintpick.so in the
// installed module folder (../lib/tintpick beside the executable's folder),
// else beside the executable (a build tree). Throws ModuleFailure listing
// every place it looked.
std::filesystem::path FindModule(const std::string& option);

// Loads the module FindModule finds and starts a session. Throws UsageError for a malformed
// localization file and ModuleFailure when the module cannot be used.
Loaded LoadModule(const CommonOptions& common);

// A module's failed command for a message: the command, its code once, the
// code's name where the contract or the host names it, and the module's
// own message: "render failed with code 4 (out of memory)".
std::string ModuleErrorText(const refhost::CommandError& error);

// What the host noticed of the module without failing it (a handle
// disposed of twice, a name without its zero, a wrong paramCount, what
// release left behind, a call from a thread of the module's own), once each,
// oldest first. Runs global release first, so that what release leaves is
// among them: call it when the module's work is done.
std::vector<std::string> HostWarnings(Loaded& loaded);
// Each as "tintpick: warning: the host noticed: ..." on standard error.
void PrintHostWarnings(const std::vector<std::string>& warnings);

// The default text of a "key=default" localized key.
std::string DefaultOf(const std::string& key);

// A four-character code as text, '?' for bytes that do not print.
std::string FourChars(int32_t code);

// Help with each option's default at the end of its description.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

// --memory-limit, bound to `limit`, and (when `maxPixels` is given)
// --max-pixels, with their defaults in the help.
void AddMemoryFlags(CLI::App* app, std::string& limit, uint64_t* maxPixels);

// Frame buffers (megabytes each) are taken from and given back to the
// system directly. Left to itself, the C library raises its mmap threshold
// past a frame's size after the first frees, then keeps the freed frames
// in heaps that fragment, so a long run's memory grew with its length
// rather than with the frames in flight. Called before the first frame.
void KeepFrameMemoryBounded();

// The memory a run's frames share: the limit --memory-limit (`flag`),
// TINTPICK_MEMORY_LIMIT or the default sets, less what the process holds
// now; the read limits follow it. Throws UsageError when the limit is not
// more than the process holds already.
struct RunMemory {
    MemoryLimit limit;
    uint64_t own    = 0;  // held before the first frame
    uint64_t frames = 0;  // what the frames share
    // "--memory-limit 600 MiB", "TINTPICK_MEMORY_LIMIT 2.0 GiB", "the
    // default memory limit of 17 GiB (--memory-limit)".
    std::string text() const;
};
RunMemory PlanMemory(const std::string& flag, uint64_t maxPixels);

void WriteColour(JsonWriter& j, Pixel8 p);
// A control's value: [x, y] for a point, a number, a choice from 1, true
// or false.
void WriteControlValue(JsonWriter& j, const refhost::ControlValue& value);
void WriteControls(JsonWriter& j, const ModuleControls& controls, const ResolvedControls& c);

// The subcommands. With `keys`, info also lists the module's texts with
// their keys.
int RunInfo(const CommonOptions& common, bool keys = false);

struct RenderOptions {
    std::string input, output, frames, chunk;
    std::string depth = "same";  // --depth: 8, 16, half, float or same
    std::string part;            // --part: a multi-part OpenEXR's part, by name or index
    std::string memoryLimit;     // --memory-limit; "": TINTPICK_MEMORY_LIMIT or the default
    uint64_t maxPixels = ReadLimits {}.maxPixels;
    unsigned threads = 0;
    bool quiet       = false;
    bool noOverwrite = false;
    bool dryRun      = false;
};
int RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags);
// The JSON report render --json prints, for these outcomes of `plan`.
std::string RenderReport(const Loaded& loaded, const ModuleControls& controls,
                         const FramePlan& plan, const std::vector<FrameOutcome>& outcomes,
                         ThreadBudget threads, double elapsed, const RunMemory& memory,
                         const MemoryBudget& budget);
// What a render that was killed outright left of the outputs of `plan`:
// each file removed, or left with the reason, is a note of the plan.
void RemoveLeftTemporaries(FramePlan& plan);

struct PreviewOptions {
    std::string input, output;
    std::string memoryLimit;
    uint64_t maxPixels = ReadLimits {}.maxPixels;
    int panelWidth     = 320;
};
int RunPreview(const CommonOptions& common, const PreviewOptions& options,
               const ControlFlags& flags);

struct StreamOptions {
    std::string size;  // WxH
    std::string memoryLimit;
    unsigned threads = 0;
    bool quiet       = false;
};
int RunStream(const CommonOptions& common, const StreamOptions& options, const ControlFlags& flags);
struct ValidateOptions {
    std::string module;
    std::vector<std::string> checks;  // empty: all
    bool quick   = false;
    bool noFork  = false;
    int64_t failCall = -1;
    double timeout      = 0;  // the whole run; 0: the default
    double checkTimeout = 0;  // one check; 0: the default
};
int RunValidate(const CommonOptions& common, const ValidateOptions& options);
// Runs tintpick-studio in place of this process with argv[2...]; returns
// only when it cannot.
int RunStudio(int argc, char** argv);

}  // namespace tintpick
