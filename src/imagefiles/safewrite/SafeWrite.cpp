// SafeWrite.cpp: temporary file, checked writes, fsync, rename, folder sync.
//
// Bytes reach the file in pieces of kPiece: on a virtual machine one
// write() of a whole 4K float frame (133 MB) took anything from 0.03 to
// 0.4 s, most of it the kernel finding page cache, the same bytes in 1 MiB
// pieces 0.035 to 0.05 s. Every kWriteBack
// bytes the disk is told to start writing what came before
// (sync_file_range), so that the closing fsync() finds most of it done.

#include "SafeWrite.h"

#include "StaleTemporaries.h"
#include "TemporaryFiles.h"
#include "imagefiles/core/ImageError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tintpick {

namespace {

[[noreturn]] void
Fail(const std::filesystem::path& path, const char* step, int error)
{
    throw ImageError(path.string() + ": " + step + ": " + std::strerror(error));
}

// Closes on every path out; close() itself is checked by the writer.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int take()
    {
        int f = fd;
        fd    = -1;
        return f;
    }
};

// Writes all of `bytes`, retrying after a signal and after a short count.
// Returns 0, or the errno of the write that failed.
int
WriteAll(int fd, std::span<const std::byte> bytes)
{
    const std::byte* p = bytes.data();
    size_t left        = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;  // no progress and no reason: the device took nothing
        p += n;
        left -= size_t(n);
    }
    return 0;
}

constexpr size_t kPiece       = size_t(1) << 20;
constexpr uint64_t kWriteBack = uint64_t(8) << 20;

// What the sink throws when the file refuses its bytes.
class SinkFailure : public std::runtime_error {
public:
    explicit SinkFailure(int error)
        : std::runtime_error(std::string("cannot write: ") + std::strerror(error))
    {
    }
};

// A ByteSink over the temporary file: the bytes gather in a buffer of
// kPiece, which goes out whole; a write that replaces bytes already in the
// file (after seek()) goes out at its place. After the first failure every
// call throws again, so the writer's own clean-up cannot hide it.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : m_fd(fd) { m_buffer.reserve(kPiece); }

    void write(std::span<const std::byte> bytes) override
    {
        check();
        // The buffer holds [m_start, m_start + size): a write elsewhere
        // sends it out first.
        if (m_position < m_start || m_position > m_start + m_buffer.size()) {
            flush();
            m_start = m_position;
        }
        size_t at = size_t(m_position - m_start);
        if (at + bytes.size() > kPiece) {
            // Too large to gather: what is gathered goes out, then these
            // bytes in pieces (over whatever they replace).
            flush();
            put(m_position, bytes);
            m_position += bytes.size();
            m_start = m_position;
            return;
        }
        if (at + bytes.size() > m_buffer.size())
            m_buffer.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), m_buffer.begin() + ptrdiff_t(at));
        m_position += bytes.size();
        if (m_buffer.size() == kPiece && m_position == m_start + kPiece) {
            flush();
            m_start = m_position;
        }
    }

    void seek(uint64_t position) override
    {
        check();
        m_position = std::min(position, std::max(m_end, m_start + m_buffer.size()));
    }

    uint64_t position() const override { return m_position; }

    // Sends out what is gathered; 0, or the errno that stopped it.
    int finish()
    {
        if (m_error == 0) {
            try {
                flush();
            } catch (const SinkFailure&) {
            }
        }
        return m_error;
    }

    int error() const { return m_error; }

private:
    void check() const
    {
        if (m_error)
            throw SinkFailure(m_error);
    }

    void flush()
    {
        if (!m_buffer.empty())
            put(m_start, m_buffer);
        m_start += m_buffer.size();
        m_buffer.clear();
    }

    // Writes `bytes` at `at` in the file, in pieces of kPiece.
    void put(uint64_t at, std::span<const std::byte> bytes)
    {
        if (at != m_filePosition) {
            if (::lseek(m_fd, off_t(at), SEEK_SET) < 0)
                fail(errno);
            m_filePosition = at;
        }
        while (!bytes.empty()) {
            std::span<const std::byte> piece = bytes.first(std::min(bytes.size(), kPiece));
            if (int error = WriteAll(m_fd, piece))
                fail(error);
            m_filePosition += piece.size();
            bytes = bytes.subspan(piece.size());
            m_end = std::max(m_end, m_filePosition);
            // Advice only: a failure to write back shows in fsync().
            if (m_end - m_writtenBack >= kWriteBack) {
                ::sync_file_range(m_fd, off_t(m_writtenBack), off_t(m_end - m_writtenBack),
                                  SYNC_FILE_RANGE_WRITE);
                m_writtenBack = m_end;
            }
        }
    }

    [[noreturn]] void fail(int error)
    {
        m_error = error;
        throw SinkFailure(error);
    }

    int m_fd;
    std::vector<std::byte> m_buffer;
    uint64_t m_start = 0;         // where the buffer's bytes go
    uint64_t m_position = 0;      // where the next write goes
    uint64_t m_filePosition = 0;  // the descriptor's offset
    uint64_t m_end = 0;           // the end of what is in the file
    uint64_t m_writtenBack = 0;   // the end of what write-back was started for
    int m_error = 0;
};

std::filesystem::path
FolderOf(const std::filesystem::path& path)
{
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace



// What a name that is there but no file holds, for messages: "a FIFO (a
// named pipe)"; null for a plain file or a symbolic link (which an output
// replaces).
const char*
NotAFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO (a named pipe)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return nullptr;
}

std::string
CheckOutputPath(const std::filesystem::path& path)
{
    struct stat st;
    std::filesystem::path folder = FolderOf(path);
    if (::stat(folder.c_str(), &st) != 0)
        return "the folder '" + folder.string() + "' does not exist";
    if (!S_ISDIR(st.st_mode))
        return "'" + folder.string() + "' is not a folder";
    const struct stat inFolder = st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (const char* kind = NotAFile(st.st_mode))
            return std::string("it is ") + kind + ", not a file";
        struct stat target;
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return "it is a folder, not a file";
    }
    // A new file is made in the folder, then renamed over the name.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "its folder '" + folder.string() + "' cannot be written to: "
               + std::strerror(errno);
    const bool present = ::lstat(path.c_str(), &st) == 0;
    const uid_t self   = ::geteuid();
    if (present && (inFolder.st_mode & S_ISVTX) && self != 0 && st.st_uid != self
        && inFolder.st_uid != self)
        return "it belongs to another user, and in its folder '" + folder.string()
               + "' (sticky, as /tmp is) only a file's owner may replace it";
    return "";
}



namespace {

// The replaced file's permissions go to its replacement, and its owner and
// group as far as this process may give them: all of them as root, the
// group where this user is in it. The set-user-ID, set-group-ID and sticky
// bits are not carried over (a picture has no use for them, and new
// contents should not run with another's rights). Failures leave the new
// file's own.
void
KeepOwnerAndMode(int fd, const struct stat& old)
{
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        uid_t owner = ::geteuid() == 0 ? old.st_uid : uid_t(-1);
        if (::fchown(fd, owner, old.st_gid) != 0 && owner != uid_t(-1))
            (void)!::fchown(fd, uid_t(-1), old.st_gid);
    }
    (void)::fchmod(fd, old.st_mode & 0777);
}

}  // namespace



void
WriteFileSafely(const std::filesystem::path& path, std::span<const std::byte> bytes)
{
    WriteFileSafely(path, [bytes](ByteSink& sink) { sink.write(bytes); });
}



void
WriteFileSafely(const std::filesystem::path& path, const std::function<void(ByteSink&)>& produce)
{
    // What is at the name now: a plain file gives its mode and owner to
    // the new one; a symbolic link is replaced, never written through; a
    // folder, FIFO, device or socket is refused.
    struct stat old;
    bool replacing = false;
    if (::lstat(path.c_str(), &old) == 0) {
        if (const char* kind = NotAFile(old.st_mode))
            throw ImageError(path.string() + ": cannot write: it is " + kind + ", not a file");
        struct stat target;
        if (S_ISLNK(old.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            throw ImageError(path.string() + ": cannot write: it is a folder, not a file");
        replacing = S_ISREG(old.st_mode);
    }

    TemporaryFile temp(path);
    // Locked while it is written and synced, so that a later run can tell
    // a file still being written from one a killed writer left
    // (StaleTemporaries.h); the close lets go of it. Only a writer of this
    // same output could find it unlocked before the rename, and it does not
    // look at files younger than a few seconds. A file system without locks
    // only loses that test.
    (void)::flock(temp.fd(), LOCK_EX | LOCK_NB);
    // Before any byte: a private file's new contents are never readable
    // by more users than its old ones were.
    if (replacing)
        KeepOwnerAndMode(temp.fd(), old);
    FileSink sink(temp.fd());
    try {
        produce(sink);
    } catch (...) {
        if (sink.error())
            Fail(path, "cannot write", sink.error());
        throw;
    }
    if (int error = sink.finish())
        Fail(path, "cannot write", error);
    if (::fsync(temp.fd()) != 0)
        Fail(path, "cannot write to disk", errno);
    if (int error = temp.close())
        Fail(path, "cannot close", error);
    if (int error = temp.placeAt(path)) {
        if (error == EINTR)
            throw ImageError(path.string() + ": not written: the process is ending");
        Fail(path, "cannot replace", error);
    }

    // The rename is on disk only once its folder is.
    Descriptor folder;
    folder.fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0)
        Fail(path, "written, but its folder cannot be opened to sync it", errno);
    // Some file systems cannot sync a folder (EINVAL): nothing more to do there.
    if (::fsync(folder.fd) != 0 && errno != EINVAL)
        Fail(path, "written, but its folder cannot be synced to disk", errno);
    if (::close(folder.take()) != 0)
        Fail(path, "written, but its folder cannot be closed", errno);
}

}  // namespace tintpick
