// SafeWrite.cpp: temporary file, checked writes, fsync, rename, folder sync.

#include "SafeWrite.h"

#include "ImageFiles.h"
#include "StaleTemporaries.h"
#include "TemporaryFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tintpick {

namespace {

std::atomic<unsigned> gCounter {0};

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

std::filesystem::path
FolderOf(const std::filesystem::path& path)
{
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace



std::string
CheckOutputPath(const std::filesystem::path& path)
{
    struct stat st;
    std::filesystem::path folder = FolderOf(path);
    if (::stat(folder.c_str(), &st) != 0)
        return "the folder '" + folder.string() + "' does not exist";
    if (!S_ISDIR(st.st_mode))
        return "'" + folder.string() + "' is not a folder";
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "it is a folder, not a file";
    return "";
}



void
WriteFileSafely(const std::filesystem::path& path, std::span<const std::byte> bytes)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ImageError(path.string() + ": cannot write: it is a folder, not a file");

    std::filesystem::path temp = path;
    temp.replace_filename(TemporaryNameFor(path.filename().string(), ::getpid(), gCounter++));
    // Registered before it exists, so that no signal finds it unregistered.
    TemporaryFile pending(temp.string());

    Descriptor file;
    do
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0)
        Fail(path, "cannot create", errno);
    // Locked while it is written and synced, so that a later run can tell
    // a file still being written from one a killed writer left
    // (StaleTemporaries.h); the close lets go of it. Only a writer of this
    // same output could find it unlocked before the rename, and it does not
    // look at files younger than a few seconds. A file system without locks
    // only loses that test.
    (void)::flock(file.fd, LOCK_EX | LOCK_NB);
    if (int error = WriteAll(file.fd, bytes))
        Fail(path, "cannot write", error);
    if (::fsync(file.fd) != 0)
        Fail(path, "cannot write to disk", errno);
    if (::close(file.take()) != 0)
        Fail(path, "cannot close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        Fail(path, "cannot replace", errno);
    pending.release();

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
