// RunProcess.cpp: fork, redirect, exec; wait and collect.

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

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

    // Everything the child needs is made here, before the fork: in a
    // process with other threads (the image library's, say) the child may
    // make only async-signal-safe calls, since another thread may have held
    // the allocator's lock at the fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool changed          = false;
        for (const auto& [n, value] : options.environment)
            changed = changed || n == name;
        if (!changed)
            environment.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        if (value)
            environment.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv {const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out = open(process.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(process.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(out >= 0 && err >= 0) << "cannot open " << base << ".*: " << std::strerror(errno);

    std::fflush(nullptr);
    process.pid = fork();
    if (process.pid == 0) {
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(126);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        if (options.prepare)
            options.prepare();
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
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
