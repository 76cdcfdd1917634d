// Command.h: what every tintpick subcommand shares.
//
// The exit codes, the options every subcommand takes (--module,
// --localization, --json) and the flags several take. Each subcommand
// lives in a file of its own (InfoCommand.cpp, RenderCommand.cpp, ...) and
// only translates: its arguments into the render library's terms
// (src/render, src/controls), and what comes back into lines and JSON on
// the terminal. main.cpp only wires the command line.

#pragma once

#include "tools/commandline/CommandLine.h"
#include "tools/commandline/ControlFlags.h"

#include "render/LoadedModule.h"
#include "render/MemoryLimit.h"
#include "render/RenderPlan.h"

#include "controls/ControlNames.h"
#include "controls/UsageError.h"
#include "imagefiles/core/SourceFile.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tintpick {

struct CommonOptions {
    std::string module;
    std::string localization;
    bool json = false;
};

// What the host noticed (HostWarnings), each as "tintpick: warning: the
// host noticed: ..." on standard error.
void PrintHostWarnings(const std::vector<std::string>& warnings);

// A four-character code as text, '?' for bytes that do not print.
std::string FourChars(int32_t code);

// A check that refuses an empty value for an option whose absence means
// its default ("--memory-limit ''" is not the default limit): "takes
// `takes`, not an empty value".
CLI::Validator NotEmpty(const std::string& takes);

// --memory-limit, bound to `limit`, and (when `maxPixels` is given)
// --max-pixels, with their defaults in the help.
void AddMemoryFlags(CLI::App* app, std::string& limit, uint64_t* maxPixels);

// The subcommands. With `keys`, info also lists the module's texts with
// their keys.
int RunInfo(const CommonOptions& common, bool keys = false);

struct RenderOptions {
    std::string input, output, frames, chunk;
    std::string depth = "same";  // --depth: 8, 16, half, float or same
    std::string subsampling;     // --subsampling: a JPEG output's; "": the input's or the default
    std::string coordinates = "stored";  // --coordinates: stored or displayed
    std::string part;            // --part: a multi-part OpenEXR's part, by name or index
    std::string memoryLimit;     // --memory-limit; "": TINTPICK_MEMORY_LIMIT or the default
    uint64_t maxPixels = ReadLimits {}.maxPixels;
    unsigned threads = 0;
    double readTimeout = kDefaultReadSeconds;  // --read-timeout
    bool quiet       = false;
    bool noOverwrite = false;
    bool dryRun      = false;
    bool literalNames = false;  // --literal-names
};
int RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags);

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
