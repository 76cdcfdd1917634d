// EditorFixtures.h: what the tests of the bridges inside GIMP, GEGL and OBS
// share: the pictures they render, the tintpick command's render of the
// same picture as the reference, and pixels read back for comparison.
//
// The translucent fixture is small and holds what a bridge can lose: alpha
// over the whole range, colour under alpha 0 (its left quarter), colour
// that differs in every channel. It comes as RGBA, grey with alpha, and
// opaque RGB.

#pragma once

#include "RunProcess.h"
#include "TextHelpers.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace editortest {

namespace fs = std::filesystem;

inline constexpr int kFixtureWidth  = 64;
inline constexpr int kFixtureHeight = 48;

// A picture's samples, as 16-bit values whatever the file held (8-bit v
// read as v × 257, as OpenImageIO converts), channel by channel.
struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<uint16_t> samples;
    uint16_t at(int x, int y, int c) const
    {
        return samples[(size_t(y) * width + x) * channels + c];
    }
};

inline Picture
ReadPicture(const fs::path& path)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + OIIO::geterror());
    Picture p;
    p.width    = in->spec().width;
    p.height   = in->spec().height;
    p.channels = in->spec().nchannels;
    p.samples.resize(size_t(p.width) * p.height * p.channels);
    if (!in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::UINT16, p.samples.data()))
        throw std::runtime_error("cannot read " + path.string() + ": " + in->geterror());
    return p;
}

inline void
WritePicture(const fs::path& path, int width, int height, int channels,
             const std::vector<uint8_t>& samples)
{
    auto out = OIIO::ImageOutput::create(path.string());
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
    if (channels == 4 || channels == 2)
        spec.alpha_channel = channels - 1;
    else
        spec.alpha_channel = -1;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!out || !out->open(path.string(), spec)
        || !out->write_image(OIIO::TypeDesc::UINT8, samples.data()) || !out->close())
        throw std::runtime_error("cannot write " + path.string());
}

// The translucent fixture with `channels` 4 (RGBA), 2 (grey, alpha), 3
// (RGB, opaque) or 1 (grey, opaque).
inline void
WriteTranslucentFixture(const fs::path& path, int channels)
{
    std::vector<uint8_t> s;
    for (int y = 0; y < kFixtureHeight; ++y)
        for (int x = 0; x < kFixtureWidth; ++x) {
            uint8_t r = uint8_t(x * 4), g = uint8_t(255 - y * 5), b = uint8_t((x * y * 7) % 256);
            uint8_t a = x < kFixtureWidth / 4 ? 0 : uint8_t(std::min(255, (x - 16) * 5 + y * 2));
            if (channels <= 2) {
                s.push_back(uint8_t((r + 2 * g + b) / 4));
                if (channels == 2)
                    s.push_back(a);
            } else {
                s.insert(s.end(), {r, g, b});
                if (channels == 4)
                    s.push_back(a);
            }
        }
    WritePicture(path, kFixtureWidth, kFixtureHeight, channels, s);
}

// Runs `tintpick render IN OUT FLAGS...`; fails the test when it fails.
inline void
TintpickRender(const fs::path& tintpick, const fs::path& in, const fs::path& out,
               const std::vector<std::string>& flags, const fs::path& module = {})
{
    std::vector<std::string> args = {"render", in.string(), out.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    if (!module.empty())
        args.insert(args.end(), {"--module", module.string()});
    ProcessResult r = RunProcess(tintpick, args);
    ASSERT_EQ(r.code, 0) << "tintpick render failed: " << r.err;
}

// Where the two pictures differ, for a message; "" when they hold the same
// samples.
inline std::string
Difference(const Picture& got, const Picture& want)
{
    if (got.width != want.width || got.height != want.height || got.channels != want.channels)
        return "got " + std::to_string(got.width) + "x" + std::to_string(got.height) + " with "
               + std::to_string(got.channels) + " channels, want " + std::to_string(want.width)
               + "x" + std::to_string(want.height) + " with " + std::to_string(want.channels);
    size_t differing = 0;
    std::string first;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            for (int c = 0; c < got.channels; ++c)
                if (got.at(x, y, c) != want.at(x, y, c)) {
                    if (differing++ == 0)
                        first = "at " + std::to_string(x) + "," + std::to_string(y) + " channel "
                                + std::to_string(c) + ": " + std::to_string(got.at(x, y, c))
                                + " against " + std::to_string(want.at(x, y, c));
                }
    return differing == 0 ? "" : std::to_string(differing) + " samples differ, first " + first;
}

// A fresh folder for one test, under the test's temporary folder.
inline fs::path
TestFolder(const std::string& suite)
{
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir     = fs::path(testing::TempDir())
                   / (suite + "-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace editortest
