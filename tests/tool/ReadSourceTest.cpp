// A large input read in bands on several threads holds the file's bytes,
// every band's edge in place, whatever the file's size against the bands.

#include "imagefiles/core/SourceFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using namespace tintpick;

TEST(ReadSource, ALargeFileReadInBandsHoldsItsBytes)
{
    fs::path file = fs::path(testing::TempDir()) / ("tintpick-bands-" + std::to_string(getpid()));
    constexpr size_t MiB = size_t(1) << 20;
    for (size_t size : {16 * MiB, 16 * MiB + 12345, 37 * MiB + 1}) {
        std::vector<char> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 2654435761u >> 13);
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(size));
        for (unsigned threads : {1u, 3u, 8u}) {
            SourceFile source = ReadSource(file, ReadLimits {}, threads);
            ASSERT_EQ(source.bytes.size(), size) << threads << " threads";
            EXPECT_EQ(std::memcmp(source.bytes.data(), bytes.data(), size), 0)
                << size << " bytes on " << threads << " threads";
        }
    }
    fs::remove(file);
}
