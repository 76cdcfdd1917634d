// RunTintpick.h: the real tintpick executable run from a test, as a user
// runs it, with its exit code and both streams.

#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

struct Result {
    int code;
    std::string out, err;
};

inline std::string
Slurp(const std::filesystem::path& f)
{
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs TINTPICK_EXE with `args`, `env` added to its environment.
inline Result
Tintpick(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
{
    // Per test process: ctest runs the tests side by side.
    std::string base = testing::TempDir() + "/tintpick-run." + std::to_string(getpid());
    pid_t pid        = fork();
    if (pid == 0) {
        std::freopen((base + ".out").c_str(), "w", stdout);
        std::freopen((base + ".err").c_str(), "w", stderr);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv {const_cast<char*>(TINTPICK_EXE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TINTPICK_EXE, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
              Slurp(base + ".out"), Slurp(base + ".err")};
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    return r;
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
