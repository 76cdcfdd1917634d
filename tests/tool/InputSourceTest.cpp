// Where a picture can come from: a regular file, a FIFO or standard input,
// each read once and giving the same output; anything else refused at once;
// and headers that declare more than the limits refused before the pixels
// are allocated, so a tiny file costs what it holds.

#include "PngBytes.h"
#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Tintpick;

namespace {

const fs::path kSample = fs::path(TINTPICK_SOURCE_DIR) / "samples/sunset.png";

// A PNG whose header declares `width` x `height` and that holds almost
// nothing: an IDAT of a few stored zero bytes.
std::string
LyingPng(uint32_t width, uint32_t height, int depth, int colour)
{
    std::string stored = std::string("\x78\x01\x01\x08\x00\xF7\xFF", 7) + std::string(8, '\0')
                         + std::string("\x00\x00\x00\x00", 4);
    return tooltest::PngHeader(width, height, depth, colour) + tooltest::PngChunk("IDAT", stored)
           + tooltest::PngChunk("IEND", "");
}

class InputSource : public testing::Test {
protected:
    void SetUp() override { dir = tooltest::FreshFolder("tintpick-input-"); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(InputSource, AFifoAndStandardInputGiveWhatTheRegularFileGives)
{
    std::vector<std::string> controls = {"--point", "70,305", "--radius", "40", "--blend", "0.3"};
    auto args = [&](const std::string& in, const fs::path& out) {
        std::vector<std::string> a = {"render", in, out.string()};
        a.insert(a.end(), controls.begin(), controls.end());
        return a;
    };
    auto fromFile = Tintpick(args(kSample.string(), dir / "file.png"));
    ASSERT_EQ(fromFile.code, 0) << fromFile.err;

    // A FIFO: the tool must read it once, so the writer sends it only once.
    // The writer is a process of its own: should the tool fail before it
    // opens the FIFO, the writer, blocked in its open, is killed as the
    // test returns, rather than waited for.
    fs::path fifo = dir / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StartedProcess writer =
        StartProcess("/bin/sh", {"-c", "exec cat -- \"$0\" >\"$1\"", kSample.string(), fifo.string()});
    auto fromFifo = Tintpick(args(fifo.string(), dir / "fifo.png"));
    ASSERT_EQ(fromFifo.code, 0) << fromFifo.err;
    ProcessResult written = FinishProcess(writer);
    EXPECT_EQ(written.code, 0) << written.err;

    // Standard input, named "-".
    ProcessOptions options;
    std::string sample = kSample.string();
    options.prepare    = [&sample] {
        int fd = ::open(sample.c_str(), O_RDONLY);
        ::dup2(fd, 0);
    };
    auto fromStdin = RunProcess(TINTPICK_EXE, args("-", dir / "stdin.png"), options);
    ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;

    std::string expected = ReadFile(dir / "file.png");
    EXPECT_EQ(ReadFile(dir / "fifo.png"), expected);
    EXPECT_EQ(ReadFile(dir / "stdin.png"), expected);
}

// A FIFO whose writer opens it after the tool has: the tool waits for the
// writer's bytes (it read an empty file before, when the writer was slow to
// start); one whose writer closes it having written nothing is refused,
// saying so.
TEST_F(InputSource, AFifoWaitsForAWriterThatComesLate)
{
    ASSERT_EQ(Tintpick({"render", kSample.string(), (dir / "file.png").string()}).code, 0);
    fs::path fifo = dir / "late.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StartedProcess writer = StartProcess(
        "/bin/sh", {"-c", "sleep 0.5; exec cat -- \"$0\" >\"$1\"", kSample.string(), fifo.string()});
    auto late = Tintpick({"render", fifo.string(), (dir / "late-out.png").string()});
    EXPECT_EQ(late.code, 0) << late.err;
    EXPECT_EQ(FinishProcess(writer).code, 0);
    EXPECT_EQ(ReadFile(dir / "late-out.png"), ReadFile(dir / "file.png"));

    StartedProcess silent
        = StartProcess("/bin/sh", {"-c", "sleep 0.5; exec 3>\"$0\"", fifo.string()});
    auto empty = Tintpick({"render", fifo.string(), (dir / "empty-out.png").string()});
    EXPECT_EQ(empty.code, 1);
    EXPECT_NE(empty.err.find("its writer closed it without writing anything"), std::string::npos)
        << empty.err;
    FinishProcess(silent);
}

TEST_F(InputSource, DevicesFoldersEmptyFilesAndSilentFifosAreRefusedAtOnce)
{
    struct Case {
        std::string path, says;
    };
    std::ofstream((dir / "empty.png").string());
    ASSERT_EQ(::mkfifo((dir / "silent.png").c_str(), 0600), 0);  // no program writes to it
    for (const Case& c : {Case {(dir / "empty.png").string(), "the file is empty"},
                          Case {(dir / "silent.png").string(),
                                "it is a FIFO (named pipe) that no program opened for writing "
                                "within 5 seconds"},
                          Case {"/dev/zero", "it is a character device, not an image file"},
                          Case {"/dev/urandom", "it is a character device, not an image file"},
                          Case {"/dev/null", "it is a character device, not an image file"},
                          Case {dir.string(), "it is a folder, not an image"}}) {
        SCOPED_TRACE(c.path);
        auto r = Tintpick({"render", c.path, (dir / "out.png").string()});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.path + ": cannot read: " + c.says), std::string::npos) << r.err;
        // Nothing loaded to find it out: not the general codec's library.
        EXPECT_LT(r.peakKb, 60 * 1024) << c.path;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
}

TEST_F(InputSource, HeadersDeclaringMoreThanTheLimitAreRefusedBeforeAllocating)
{
    struct Case {
        uint32_t width, height;
        int depth, colour;
        std::string says;
    };
    for (const Case& c :
         {Case {40000, 40000, 8, 6, "declares 40000 x 40000 pixels, more than the limit of "
                                    "268,435,456 pixels a frame (--max-pixels)"},
          Case {65535, 65535, 16, 6, "declares 65535 x 65535 pixels"},
          Case {16385, 16384, 8, 0, "declares 16385 x 16384 pixels"}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fs::path in = dir / "lying.png";
        std::ofstream(in, std::ios::binary) << LyingPng(c.width, c.height, c.depth, c.colour);
        auto r = Tintpick({"render", in.string(), (dir / "out.png").string()});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(in.string() + ": cannot read: it " + c.says), std::string::npos)
            << r.err;
        // What the file holds, not what it declares.
        EXPECT_LT(r.peakKb, 100 * 1024);
    }
}

}  // namespace
