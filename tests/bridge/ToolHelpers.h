// ToolHelpers.h: running a video tool as a child process (through the
// tests' RunProcess), and reading the RGBA PNG frames it wrote, for the
// bridge tests that drive real tools.

#pragma once

#include "RunProcess.h"
#include "TextHelpers.h"

#include <OpenImageIO/imageio.h>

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

using Result = ProcessResult;

// Runs `argv` with `env` added to this process's environment.
inline Result
RunCommand(const std::vector<std::string>& argv, const Environment& env = {})
{
    ProcessOptions options;
    for (const auto& [name, value] : env)
        options.environment.emplace_back(name, value);
    return RunProcess(argv.front(), {argv.begin() + 1, argv.end()}, options);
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
