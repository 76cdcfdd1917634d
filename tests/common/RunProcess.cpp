// RunProcess.cpp: fork, redirect, exec, wait.

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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



ProcessResult
RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
           const ProcessOptions& options)
{
    std::string base    = testing::TempDir() + "/process." + std::to_string(getpid());
    std::string outFile = base + ".stdout", errFile = base + ".stderr";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        for (const auto& [name, value] : options.environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
            _exit(126);
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Slurp(outFile),
            Slurp(errFile)};
}
