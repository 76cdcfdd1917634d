// RunProcess.cpp: fork, redirect, exec; wait and collect.

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string
Slurp(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace



StartedProcess
StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
             const ProcessOptions& options)
{
    // Per test process and run: ctest runs the tests side by side, and a
    // test may have several processes going at once.
    static std::atomic<int> runs = 0;
    std::string base = testing::TempDir() + "/process." + std::to_string(getpid()) + "."
                       + std::to_string(runs++);
    StartedProcess process {-1, base + ".stdout", base + ".stderr"};
    std::fflush(nullptr);
    process.pid = fork();
    if (process.pid == 0) {
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        for (const auto& [name, value] : options.environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (!std::freopen(process.outFile.c_str(), "w", stdout)
            || !std::freopen(process.errFile.c_str(), "w", stderr))
            _exit(126);
        if (options.prepare)
            options.prepare();
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return process;
}



ProcessResult
FinishProcess(const StartedProcess& process)
{
    int status = 0;
    struct rusage usage {};
    wait4(process.pid, &status, 0, &usage);
    ProcessResult r {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                     Slurp(process.outFile), Slurp(process.errFile), WIFSIGNALED(status),
                     usage.ru_maxrss};
    std::filesystem::remove(process.outFile);
    std::filesystem::remove(process.errFile);
    return r;
}



ProcessResult
RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
           const ProcessOptions& options)
{
    return FinishProcess(StartProcess(program, args, options));
}
