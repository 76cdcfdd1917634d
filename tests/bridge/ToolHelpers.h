// ToolHelpers.h: running a video tool as a child process, and reading the
// RGBA PNG frames it wrote, for the bridge tests that drive real tools.

#pragma once

#include "TextHelpers.h"

#include <OpenImageIO/imageio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int code = -1;
    std::string err;
};

// Runs `argv` with `env` added to this process's environment; standard
// output is dropped, standard error kept.
inline Result
RunCommand(const std::vector<std::string>& argv, const Environment& env, const fs::path& errFile)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = ReadText(errFile);
    return r;
}

// A PNG's pixels as 8-bit RGBA bytes, alpha straight as stored.
inline std::vector<uint8_t>
ReadRgba(const fs::path& path)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + OIIO::geterror());
    const OIIO::ImageSpec& imageSpec = in->spec();
    if (imageSpec.nchannels != 4)
        throw std::runtime_error(path.string() + " has " + std::to_string(imageSpec.nchannels)
                                 + " channels, not RGBA");
    std::vector<uint8_t> bytes(size_t(imageSpec.width) * imageSpec.height * 4);
    if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, bytes.data()))
        throw std::runtime_error("cannot read " + path.string() + ": " + in->geterror());
    return bytes;
}

}  // namespace tooltest
