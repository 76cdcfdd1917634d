// SourceFile.cpp: reading an input once, and the size checks of its header.

#include "SourceFile.h"

#include "ImageError.h"
#include "Parallel.h"

#include "refhost/ZeroedMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

namespace tintpick {

namespace {

// How long a FIFO's writer is waited for before the render says none came.
constexpr int kFifoWriterWaitMs = 5000;

std::atomic<uint64_t> gMaxPixels {ReadLimits {}.maxPixels};
std::atomic<uint64_t> gMaxBytes {ReadLimits {}.maxBytes};

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd > 2)
            ::close(fd);
    }
};

std::string
KindOf(mode_t mode)
{
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string
Thousands(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// A large regular file is read on several threads, each touching its own
// band of the buffer first: on a virtual machine the first touch of new
// memory costs more than the copy (for a 133 MB file, about 0.1 s on one
// thread against 0.04 s in bands on eight).
constexpr size_t kBand      = size_t(1) << 20;
constexpr size_t kBandsFrom = size_t(16) << 20;

// Reads the `size` bytes of `fd` into `bytes`, as many as it holds now when
// it shrank meanwhile. Returns 0, or the errno of a read that failed.
int
ReadInBands(int fd, std::vector<std::byte>& bytes, size_t size, unsigned threads)
{
    // The new pages are touched in bands first; the vector's own zeroing
    // then finds them in place.
    bytes.reserve(size);
    std::byte* at = bytes.data();
    refhost::AdviseHugePages(at, size);
    size_t blocks = (size + kBand - 1) / kBand;
    ForRowBands(blocks, threads, [&](size_t b0, size_t b1) {
        std::memset(at + b0 * kBand, 0, std::min(b1 * kBand, size) - b0 * kBand);
    });
    bytes.resize(size);
    std::atomic<int> failed {0};
    std::atomic<size_t> shortAt {size};
    ForRowBands(blocks, threads, [&](size_t b0, size_t b1) {
        size_t from = b0 * kBand, to = std::min(b1 * kBand, size);
        while (from < to) {
            ssize_t n = ::pread(fd, at + from, to - from, off_t(from));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failed = errno;
                return;
            }
            if (n == 0) {  // the file ends here now
                size_t was = shortAt;
                while (from < was && !shortAt.compare_exchange_weak(was, from)) {
                }
                return;
            }
            from += size_t(n);
        }
    });
    if (failed == 0 && shortAt < size)
        bytes.resize(shortAt);
    return failed;
}

}  // namespace

std::string
FormatBytes(uint64_t bytes)
{
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = double(bytes);
    int unit     = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

void
SourceFile::checkDeclaredSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel) const
{
    // With a share of a memory budget, the share weighs all the frame
    // takes, not its samples alone.
    CheckFrameSize(name, width, height, declared ? 0 : bytesPerPixel, limits);
    if (declared)
        declared(width, height, bytesPerPixel);
}

void
CheckFrameSize(const std::string& name, uint64_t width, uint64_t height, uint64_t bytesPerPixel,
               const ReadLimits& limits)
{
    // Both factors come from a header, so the products are checked for
    // overflow before they are compared.
    bool tooMany = width != 0 && height > limits.maxPixels / width;
    if (tooMany || width * height > limits.maxPixels)
        throw ImageError(name + ": cannot read: it declares " + std::to_string(width) + " x "
                         + std::to_string(height) + " pixels, more than the limit of "
                         + Thousands(limits.maxPixels) + " pixels a frame (--max-pixels)");
    uint64_t pixels = width * height;
    if (bytesPerPixel != 0 && pixels > limits.maxBytes / bytesPerPixel)
        throw ImageError(name + ": cannot read: its " + std::to_string(width) + " x "
                         + std::to_string(height) + " pixels need "
                         + FormatBytes(pixels * bytesPerPixel) + ", more than the limit of "
                         + FormatBytes(limits.maxBytes) + " a frame (--memory-limit)");
}

SourceFile
ReadSource(const std::filesystem::path& path, const ReadLimits& limits, unsigned threads)
{
    SourceFile source;
    source.path   = path;
    source.limits = limits;
    bool standardInput = path == "-";
    source.name        = standardInput ? "standard input" : path.string();
    auto fail = [&](const std::string& why) {
        return ImageError(source.name + ": cannot read: " + why);
    };

    FileDescriptor file;
    if (standardInput) {
        file.fd = 0;
    } else {
        // O_NONBLOCK so that opening a FIFO without a writer, or a device,
        // cannot block before its kind is known; it is cleared for reading.
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (file.fd < 0)
            throw fail(std::strerror(errno));
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
        throw fail(std::strerror(errno));
    source.regular = S_ISREG(st.st_mode);
    bool stream    = S_ISFIFO(st.st_mode) || (standardInput && !source.regular);
    if (S_ISDIR(st.st_mode))
        throw fail("it is a folder, not an image");
    if (!source.regular && !stream)
        throw fail("it is " + KindOf(st.st_mode) + ", not an image file");
    if (stream && !standardInput) {
        // Opened without waiting, a FIFO no program has opened for writing
        // yet reads as empty: its writer, started beside the render, is
        // waited for (the kernel reports no hang-up on a FIFO that never had
        // one, only its data or its writer's close).
        struct pollfd wait {file.fd, POLLIN, 0};
        int left = kFifoWriterWaitMs;
        while (left > 0) {
            int ready = ::poll(&wait, 1, std::min(left, 100));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                throw fail(std::strerror(errno));
            left -= 100;
        }
        if (left <= 0)
            throw fail("it is a FIFO (named pipe) that no program opened for writing within "
                       + std::to_string(kFifoWriterWaitMs / 1000) + " seconds");
    }
    if (!standardInput) {
        int flags = ::fcntl(file.fd, F_GETFL);
        if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            throw fail(std::strerror(errno));
    }
    if (source.regular && uint64_t(st.st_size) > limits.maxBytes)
        throw fail("it holds " + FormatBytes(uint64_t(st.st_size)) + ", more than the limit of "
                   + FormatBytes(limits.maxBytes) + " (--memory-limit)");

    // A regular file is read into a buffer of its size; what a file that
    // grows meanwhile adds, and all of a stream, in chunks.
    auto readInto = [&](std::byte* at, size_t size) -> size_t {
        for (;;) {
            ssize_t n = ::read(file.fd, at, size);
            if (n >= 0)
                return size_t(n);
            if (errno != EINTR)
                throw fail(std::strerror(errno));
        }
    };
    size_t have = 0;
    if (source.regular && threads > 1 && st.st_size >= off_t(kBandsFrom)) {
        if (int error = ReadInBands(file.fd, source.bytes, size_t(st.st_size), threads))
            throw fail(std::strerror(error));
        if (source.bytes.size() < size_t(st.st_size))
            return source;  // it shrank while being read: what it holds now
        // What a file that grows meanwhile adds comes after.
        if (::lseek(file.fd, off_t(source.bytes.size()), SEEK_SET) < 0)
            throw fail(std::strerror(errno));
    } else if (source.regular && st.st_size > 0) {
        source.bytes.resize(size_t(st.st_size));
        while (have < source.bytes.size()) {
            size_t n = readInto(source.bytes.data() + have, source.bytes.size() - have);
            if (n == 0)
                break;
            have += n;
        }
        source.bytes.resize(have);
        if (have < size_t(st.st_size))
            return source;  // it shrank while being read: what it holds now
    }
    std::byte chunk[1 << 16];
    for (;;) {
        size_t n = readInto(chunk, sizeof chunk);
        if (n == 0)
            break;
        if (source.bytes.size() + n > limits.maxBytes)
            throw fail("it carries more than the limit of " + FormatBytes(limits.maxBytes)
                       + " (--memory-limit)");
        source.bytes.insert(source.bytes.end(), chunk, chunk + n);
    }
    if (!source.regular)
        source.bytes.shrink_to_fit();
    return source;
}

void
SetReadLimits(const ReadLimits& limits)
{
    gMaxPixels = limits.maxPixels;
    gMaxBytes  = limits.maxBytes;
}

ReadLimits
CurrentReadLimits()
{
    return {gMaxPixels.load(), gMaxBytes.load()};
}

}  // namespace tintpick
