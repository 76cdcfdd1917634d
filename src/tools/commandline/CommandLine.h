// CommandLine.h: what the tintpick command line means in every program
// that takes it: the exit codes and the help's layout (the control flags
// are ControlFlags.h).

#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace tintpick {

enum ExitCode : int {
    ExitOk           = 0,
    ExitFailure      = 1,
    ExitUsage        = 2,
    ExitModuleFailed = 3,
};

// Help with each option's default at the end of its description.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

}  // namespace tintpick
