// BridgeUnitTest.cpp: the bridges' own code without the applications, so
// that the sanitizer builds go through it too: where a bridge finds the
// module, and the OBS filter's frame conversions on frames of odd sizes,
// stored bottom-up, with rows padded and the padding watched.

#include "bridge/common/ModuleLocation.h"
#include "bridge/obs/FrameFormats.h"

#include "ObsFormats.h"
#include "ObsPlanes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tb = tintpick::bridge;

class ModuleLocationTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::path(testing::TempDir()) / ("location-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "plugins/bridge");
        fs::create_directories(m_dir / "lib/tintpick");
        std::ofstream(m_dir / "lib/tintpick/Tintpick.so") << "";
        m_bridge = m_dir / "plugins/bridge/bridge.so";
        unsetenv(tb::kModuleVariable);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void writePathFile(const std::string& text)
    {
        std::ofstream(m_bridge.parent_path() / tb::kModulePathFile) << text;
    }

    fs::path m_dir, m_bridge;
};

TEST_F(ModuleLocationTest, PathFileNamesTheModuleRelativeOrAbsolute)
{
    writePathFile("../../lib/tintpick/Tintpick.so\n");
    EXPECT_EQ(tb::FindModule(m_bridge), m_dir / "lib/tintpick/Tintpick.so");
    writePathFile((m_dir / "lib/tintpick/Tintpick.so").string() + "  \r\n");
    EXPECT_EQ(tb::FindModule(m_bridge), m_dir / "lib/tintpick/Tintpick.so");
}

TEST_F(ModuleLocationTest, VariableWinsAndAMissingModuleSaysWhereItLooked)
{
    setenv(tb::kModuleVariable, "/somewhere/Other.so", 1);
    EXPECT_EQ(tb::FindModule(m_bridge), "/somewhere/Other.so");
    unsetenv(tb::kModuleVariable);

    auto message = [&] {
        try {
            tb::FindModule(m_bridge);
        } catch (const tb::ModuleNotFound& e) {
            return std::string(e.what());
        }
        return std::string("found");
    };
    EXPECT_NE(message().find("tintpick-module-path"), std::string::npos) << message();
    writePathFile("");
    EXPECT_NE(message().find("names no file"), std::string::npos) << message();
    writePathFile("../../lib/tintpick/Gone.so\n");
    EXPECT_NE(message().find("no effect module at " + (m_dir / "lib/tintpick/Gone.so").string()),
              std::string::npos)
        << message();
    EXPECT_NE(message().find("set TINTPICK_MODULE"), std::string::npos) << message();
}



// OBS frames of every format, of odd sizes, rows padded with guard bytes.
struct TestFrame {
    obs_source_frame frame {};
    std::vector<std::vector<uint8_t>> planes;
    std::vector<obstest::PlaneShape> shapes;
    static constexpr size_t kPadding = 13;
    static constexpr uint8_t kGuard = 0xC3;

    TestFrame(const std::string& name, video_format format, uint32_t w, uint32_t h, bool flip,
              uint32_t seed)
    {
        frame.format = format;
        frame.width  = w;
        frame.height = h;
        frame.flip   = flip;
        video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, format,
                                               frame.color_matrix, frame.color_range_min,
                                               frame.color_range_max);
        shapes = obstest::PlanesOf(name, w, h);
        std::mt19937 random(seed);
        for (size_t p = 0; p < shapes.size(); ++p) {
            const size_t linesize = shapes[p].rowBytes + kPadding;
            planes.emplace_back(linesize * shapes[p].rows, kGuard);
            for (size_t row = 0; row < shapes[p].rows; ++row)
                for (size_t b = 0; b < shapes[p].rowBytes; ++b)
                    planes[p][row * linesize + b] = uint8_t(random());
            frame.data[p]     = planes[p].data();
            frame.linesize[p] = uint32_t(linesize);
        }
    }

    bool guardsIntact() const
    {
        for (size_t p = 0; p < shapes.size(); ++p)
            for (size_t row = 0; row < shapes[p].rows; ++row)
                for (size_t b = shapes[p].rowBytes; b < shapes[p].rowBytes + kPadding; ++b)
                    if (planes[p][row * (shapes[p].rowBytes + kPadding) + b] != kGuard)
                        return false;
        return true;
    }
};

// A frame read and written back with the same pixels keeps every sample;
// rewritten whole, a 4:4:4 or RGB frame reads back as it was written, to
// within the rounding of its samples; and no write touches a byte past a
// row. Sizes odd in both directions, so that chroma blocks are cut at the
// edges; stored top-down and bottom-up.
TEST(FrameFormatsTest, EveryFormatRoundTripsWithinItsRowsAtOddSizes)
{
    for (const auto& f : obstest::kObsFormats)
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (flip ? " bottom-up" : ""));
            const uint32_t w = 33, h = 17;
            TestFrame t(f.name, f.format, w, h, flip, 7);
            const std::vector<std::vector<uint8_t>> before = t.planes;
            refhost::Frame read {int32_t(w), int32_t(h)};
            tintpick::obs::ReadFrame(t.frame, read);
            tintpick::obs::WriteFrame(read, &read, t.frame);
            EXPECT_TRUE(t.planes == before) << "unchanged pixels were rewritten";

            // Every pixel written: a picture of its own, read back.
            refhost::Frame picture {int32_t(w), int32_t(h)};
            std::mt19937 random(11);
            for (int32_t y = 0; y < int32_t(h); ++y)
                for (Pixel8& p : picture.row(y))
                    p = refhost::MakePixel(uint8_t(random()), uint8_t(40 + random() % 170),
                                           uint8_t(40 + random() % 170), uint8_t(40 + random() % 170));
            tintpick::obs::WriteFrame(picture, nullptr, t.frame);
            EXPECT_TRUE(t.guardsIntact());
            refhost::Frame back {int32_t(w), int32_t(h)};
            tintpick::obs::ReadFrame(t.frame, back);
            const std::string name = f.name;
            const bool full = name == "RGBA" || name == "BGRA" || name == "BGRX" || name == "BGR3"
                              || name == "I444" || name == "YUVA" || name == "AYUV"
                              || name == "I412" || name == "YA2L";
            const bool alpha = tintpick::obs::HasAlpha(f.format);
            int worst = 0, worstAlpha = 0;
            for (int32_t y = 0; y < int32_t(h); ++y)
                for (int32_t x = 0; x < int32_t(w); ++x) {
                    const Pixel8 &a = picture.at(x, y), &b = back.at(x, y);
                    if (full)
                        for (auto [u, v] : {std::pair {a.red, b.red}, std::pair {a.green, b.green},
                                            std::pair {a.blue, b.blue}})
                            worst = std::max(worst, std::abs(int(u) - int(v)));
                    worstAlpha = std::max(worstAlpha, std::abs(int(alpha ? a.alpha : 255) - int(b.alpha)));
                }
            // RGB exactly; YUV within the rounding of 8-bit samples.
            const bool rgb = name == "RGBA" || name == "BGRA" || name == "BGRX" || name == "BGR3";
            EXPECT_LE(worst, rgb ? 0 : 2);
            EXPECT_EQ(worstAlpha, 0);
        }
}

}  // namespace
