// Streaming into a safely written file: what an encoder writes through the
// sink, with its seeks back to fill in tables, is what the file holds; a
// write the file refuses is reported as that write's failure even when the
// encoder turns the sink's exception into one of its own; an encoder's own
// error leaves the old file and no temporary one.

#include "imagefiles/ImageFiles.h"
#include "imagefiles/safewrite/SafeWrite.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tintpick;

namespace {

constexpr size_t MiB = size_t(1) << 20;

class SafeWrite : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path(testing::TempDir()) / ("tintpick-safewrite-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        out = dir / "out.bin";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::byte> held() const
    {
        std::ifstream in(out, std::ios::binary);
        std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::byte> b(c.size());
        std::memcpy(b.data(), c.data(), c.size());
        return b;
    }
    size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), {})); }
    fs::path dir, out;
};

// Writes and seeks of every size, small ones gathered, large ones past the
// sink's buffer, back into bytes still gathered and into bytes already in
// the file, played on the sink and on a plain vector alike.
TEST_F(SafeWrite, WritesAndSeeksLandWhereAFileWouldPutThem)
{
    std::mt19937 random(11);
    std::vector<std::byte> model;
    size_t at = 0;
    WriteFileSafely(out, [&](ByteSink& sink) {
        for (int op = 0; op < 400; ++op) {
            unsigned kind = random() % 10;
            if (kind < 2 && !model.empty()) {
                at = random() % (model.size() + 1);
                sink.seek(at);
            } else {
                size_t size = kind == 9 ? MiB / 2 + random() % (3 * MiB)
                              : kind == 8 ? random() % 70000
                                          : random() % 40;
                std::vector<std::byte> bytes(size);
                for (size_t i = 0; i < size; ++i)
                    bytes[i] = std::byte(op * 31 + i * 7);
                sink.write(bytes);
                if (at + size > model.size())
                    model.resize(at + size);
                std::copy(bytes.begin(), bytes.end(), model.begin() + ptrdiff_t(at));
                at += size;
            }
            ASSERT_EQ(sink.position(), at) << "after operation " << op;
        }
        // A table at the start, filled in last, as OpenEXR does.
        sink.seek(3);
        const std::byte table[5] = {std::byte(1), std::byte(2), std::byte(3), std::byte(4),
                                    std::byte(5)};
        sink.write(table);
        std::copy(std::begin(table), std::end(table), model.begin() + 3);
    });
    ASSERT_GT(model.size(), 10 * MiB) << "the sequence no longer reaches past the buffer";
    EXPECT_TRUE(held() == model) << "the file holds " << held().size() << " bytes, not the "
                                 << model.size() << " written";
    EXPECT_EQ(entries(), 1u);
}

// An encoder that turns the sink's exception into its own message (as
// OpenEXR does) still fails with the write's reason; the old file stays.
TEST_F(SafeWrite, AWriteRefusedMidwayIsNamedWhateverTheEncoderThrows)
{
    std::ofstream(out) << "old";
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur      = 3 * MiB;
    auto oldHandler     = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        WriteFileSafely(out, [](ByteSink& sink) {
            std::vector<std::byte> chunk(100000, std::byte(7));
            try {
                for (int i = 0; i < 100; ++i)
                    sink.write(chunk);
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("Failed to write pixel data: ") + e.what());
            }
        });
    } catch (const ImageError& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(error, out.string() + ": cannot write: " + std::strerror(EFBIG));
    EXPECT_EQ(held().size(), 3u) << "the old file was replaced";
    EXPECT_EQ(entries(), 1u) << "a temporary file is left";
}

TEST_F(SafeWrite, AnEncodersOwnErrorLeavesTheOldFile)
{
    std::ofstream(out) << "old";
    EXPECT_THROW(WriteFileSafely(out,
                                 [](ByteSink& sink) {
                                     sink.write(std::vector<std::byte>(2 * MiB));
                                     throw ImageError("out.bin: cannot encode: no such thing");
                                 }),
                 ImageError);
    EXPECT_EQ(held().size(), 3u);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
