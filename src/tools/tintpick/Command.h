// Command.h: what every tintpick subcommand shares.
//
// The exit codes, the options every subcommand takes (--module,
// --localization, --json), loading the module into a reference-host session,
// the control flags and the JSON pieces the reports share. Each subcommand
// lives in a file of its own (InfoCommand.cpp, RenderCommand.cpp, ...);
// main.cpp only wires the command line.

#pragma once

#include "ControlFlags.h"
#include "Json.h"

#include "refhost/Module.h"
#include "refhost/Session.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <stdexcept>
#include <string>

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

// Loads the module named by --module (default: Tintpick.so beside this
// executable) and starts a session. Throws UsageError for a malformed
// localization file and ModuleFailure when the module cannot be used.
Loaded LoadModule(const CommonOptions& common);

// The default text of a "key=default" localized key.
std::string DefaultOf(const std::string& key);

// A four-character code as text, '?' for bytes that do not print.
std::string FourChars(int32_t code);

// The effect's controls as flags of `app`, bound to `flags`.
void AddControlFlags(CLI::App* app, ControlFlags& flags);

void WriteColour(JsonWriter& j, Pixel8 p);
void WriteControls(JsonWriter& j, const ResolvedControls& c);

// The subcommands.
int RunInfo(const CommonOptions& common);

struct RenderOptions {
    std::string input, output, frames;
    std::string depth = "same";  // --depth: 8, 16, half, float or same
    unsigned threads = 0;
    bool quiet       = false;
};
int RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags);

struct PreviewOptions {
    std::string input, output;
    int panelWidth = 320;
};
int RunPreview(const CommonOptions& common, const PreviewOptions& options,
               const ControlFlags& flags);

}  // namespace tintpick
