// Streaming into a safely written file: what an encoder writes through the
// sink, with its seeks back to fill in tables, is what the file holds; a
// write the file refuses is reported as that write's failure even when the
// encoder turns the sink's exception into one of its own; an encoder's own
// error leaves the old file and no temporary one. The temporary file: under
// a name no one can guess, within the longest name a folder holds whatever
// the output's length, never removed once its name holds another's file;
// the replaced file's mode and owner kept; what is no file refused.

#include "imagefiles/ImageFiles.h"
#include "imagefiles/safewrite/SafeWrite.h"
#include "imagefiles/safewrite/StaleTemporaries.h"
#include "imagefiles/safewrite/TemporaryFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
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

// The hidden files in the folder, by name.
std::vector<std::string>
Hidden(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            names.push_back(e.path().filename().string());
    return names;
}

// Each write takes a new random name, and the name says which output it is
// for (so a later run finds what a killed writer left).
TEST_F(SafeWrite, TemporaryNamesAreRandomAndNameTheirOutput)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
        WriteFileSafely(out, [&](ByteSink& sink) {
            std::vector<std::string> names = Hidden(dir);
            ASSERT_EQ(names.size(), 1u);
            std::optional<TemporaryName> parsed = ParseTemporaryName(names[0]);
            ASSERT_TRUE(parsed) << names[0];
            EXPECT_EQ(parsed->finalName, "out.bin");
            EXPECT_EQ(parsed->pid, long(getpid()));
            EXPECT_EQ(names[0].size(), std::string(".out.bin.tmp").size()
                                           + std::to_string(getpid()).size() + 1 + 12)
                << names[0];
            seen.insert(names[0]);
            sink.write(std::vector<std::byte>(10));
        });
    EXPECT_EQ(seen.size(), 20u) << "a temporary name came twice";
    EXPECT_EQ(CountTemporaryFiles(), 0);
}

// An output name of any length up to the folder's longest (255 bytes here),
// in ASCII and in two-byte characters: its temporary name fits, and names
// the output's start, cut at a character's boundary.
TEST_F(SafeWrite, OutputNamesUpToTheLongestAFolderHolds)
{
    for (size_t length : {200u, 226u, 227u, 244u, 250u, 254u, 255u})
        for (const std::string unit : {"a", "\xc3\xa9"}) {
            std::string name;
            while (name.size() + unit.size() <= length - 4)
                name += unit;
            name += std::string(length - 4 - name.size(), 'b') + ".bin";
            ASSERT_EQ(name.size(), length);
            const fs::path file = dir / name;
            std::string stem;
            WriteFileSafely(file, [&](ByteSink& sink) {
                std::vector<std::string> names = Hidden(dir);
                ASSERT_EQ(names.size(), 1u);
                EXPECT_LE(names[0].size(), 255u);
                std::optional<TemporaryName> parsed = ParseTemporaryName(names[0]);
                ASSERT_TRUE(parsed) << names[0];
                stem = parsed->finalName;
                sink.write(std::vector<std::byte>(3));
            });
            EXPECT_EQ(fs::file_size(file), 3u) << length;
            EXPECT_EQ(stem, TemporaryStem(name)) << length;
            EXPECT_EQ(name.compare(0, stem.size(), stem), 0) << length;
            // Never the first bytes of a character without the rest.
            EXPECT_NE(static_cast<unsigned char>(name[stem.size()]) & 0xC0, 0x80) << length;
            fs::remove(file);
        }
}

// The writer gives up after its temporary name was taken over (another
// user's file renamed there in a folder all may write to): what is at that
// name now is left as it is.
TEST_F(SafeWrite, AFileThatTookTheTemporaryNameIsNeverRemoved)
{
    fs::path theirs = dir / "theirs";
    std::ofstream(theirs) << "not the writer's";
    fs::path taken;
    EXPECT_THROW(WriteFileSafely(out,
                                 [&](ByteSink& sink) {
                                     sink.write(std::vector<std::byte>(10));
                                     taken = dir / Hidden(dir).at(0);
                                     fs::rename(theirs, taken);
                                     throw ImageError("out.bin: cannot encode: given up");
                                 }),
                 ImageError);
    ASSERT_FALSE(taken.empty());
    EXPECT_TRUE(fs::exists(taken)) << "the writer removed a file it did not create";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(CountTemporaryFiles(), 0);
}

// A replaced file's permissions come to the new one (less set-user-ID),
// and as root its owner and group, before any byte is written.
TEST_F(SafeWrite, AReplacedFileKeepsItsModeAndOwner)
{
    struct Case {
        mode_t mode, kept;
        bool otherOwner;
    };
    const bool root = geteuid() == 0;
    for (Case c : {Case {0600, 0600, false}, Case {0640, 0640, false}, Case {0444, 0444, false},
                   Case {0755, 0755, false}, Case {04755, 0755, false}, Case {0640, 0640, true}}) {
        if (c.otherOwner && !root)
            continue;  // said below
        std::ofstream(out) << "old";
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (c.otherOwner)
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        mode_t modeWhileWriting = 0;
        WriteFileSafely(out, [&](ByteSink& sink) {
            struct stat st;
            ASSERT_EQ(stat((dir / Hidden(dir).at(0)).c_str(), &st), 0);
            modeWhileWriting = st.st_mode & 07777;
            sink.write(std::vector<std::byte>(5));
        });
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.kept) << std::oct << c.mode;
        EXPECT_EQ(modeWhileWriting, c.kept) << std::oct << c.mode;
        EXPECT_EQ(st.st_size, 5);
        if (c.otherOwner) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        fs::remove(out);
    }
    if (!root)
        GTEST_SKIP() << "the owner's case needs root, to give a file to another user";
}

// What is at the output's name and is no file is refused by name, and is
// still there; a symbolic link is replaced by the file, never written
// through.
TEST_F(SafeWrite, WhatIsNoFileIsRefusedByKind)
{
    struct Case {
        const char* kind;
        std::function<bool(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); }},
        {"a FIFO (a named pipe)", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"a socket",
         [](const fs::path& p) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address {};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
             bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             close(fd);
             return made;
         }},
        // Devices need root to make: /dev/null's numbers.
        {"a character device",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    int made = 0;
    for (const Case& c : cases) {
        const fs::path at = dir / "at";
        if (!c.make(at))
            continue;
        ++made;
        const fs::file_type type = fs::symlink_status(at).type();
        std::string error, checked = CheckOutputPath(at);
        try {
            WriteFileSafely(at, std::vector<std::byte>(4));
        } catch (const ImageError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, at.string() + ": cannot write: it is " + c.kind + ", not a file");
        EXPECT_EQ(checked, std::string("it is ") + c.kind + ", not a file");
        EXPECT_EQ(fs::symlink_status(at).type(), type) << c.kind;
        fs::remove_all(at);
    }
    fs::create_symlink(dir / "elsewhere", out);
    std::ofstream(dir / "elsewhere") << "untouched";
    WriteFileSafely(out, std::vector<std::byte>(4));
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(fs::file_size(dir / "elsewhere"), 9u);
    EXPECT_EQ(made, geteuid() == 0 ? 4 : 3) << "a device is made by root only";
}

}  // namespace
