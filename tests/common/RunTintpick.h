// RunTintpick.h: the real tintpick executable run from a test, as a user
// runs it, with its exit code and both streams.

#pragma once

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tooltest {

using Result = ProcessResult;

// Runs TINTPICK_EXE with `args`, `env` added to its environment.
inline Result
Tintpick(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
{
    ProcessOptions options;
    for (const auto& [name, value] : env)
        options.environment.emplace_back(name, value);
    return RunProcess(TINTPICK_EXE, args, options);
}

// A new, empty folder named after the running test.
inline std::filesystem::path
FreshFolder(const std::string& prefix)
{
    // A parameterised test's name holds a '/': one folder, not two.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '.');
    auto dir = std::filesystem::path(testing::TempDir())
               / (prefix + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace tooltest
