// StaleTemporaries.cpp: the temporary-file pattern, and the tests that tell
// a killed writer's file from one still being written.

#include "StaleTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace tintpick {

namespace {

// How long nothing must have been written to a temporary file before it
// counts as left behind. A writer locks its file right after creating it,
// so on a local file system only that instant needs covering; on a network
// file system the lock may not reach other machines, and their clocks may
// differ from ours, so it is a span no single write of one file lasts.
constexpr double kLocalQuietSeconds   = 2;
constexpr double kNetworkQuietSeconds = 10 * 60;

bool
AllDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The random part (lower-case letters and digits; digits alone in the
// names of earlier versions).
bool
AllAlphanumeric(const std::string& s)
{
    return !s.empty() && s.size() <= 12
           && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

// File systems shared between machines, by the magic number statfs gives.
bool
IsNetworkFileSystem(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return true;  // cannot tell: the careful answer
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x00C36400UL:  // CephFS
    case 0x0BD00BD0UL:  // Lustre
    case 0x47504653UL:  // GPFS
    case 0x65735546UL:  // FUSE (GlusterFS, sshfs, ...)
    case AFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case 0x7461636FUL:  // OCFS2
    case 0x01161970UL:  // GFS2
    case 0xAAD7AAEAUL:  // PanFS
    case 0x19830326UL:  // BeeGFS
        return true;
    default: return false;
    }
}

// What a process runs, by its command name; "" when it is not running.
std::string
ProgramOf(const std::string& pid)
{
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name))
        return "";
    return name;
}

std::string
Span(double seconds)
{
    if (seconds < 120)
        return std::to_string(long(seconds)) + " s";
    if (seconds < 2 * 3600)
        return std::to_string(long(seconds / 60)) + " minutes";
    return std::to_string(long(seconds / 3600)) + " hours";
}

// An open folder, listed and then used for the files in it.
struct Folder {
    DIR* list;
    explicit Folder(const std::filesystem::path& path) : list(::opendir(path.c_str())) {}
    ~Folder()
    {
        if (list)
            ::closedir(list);
    }
    Folder(const Folder&)            = delete;
    Folder& operator=(const Folder&) = delete;
};

// Looks at one candidate in an open folder; none when it is in use (or
// gone, or not a plain file).
std::optional<StaleTemporary>
Judge(int folder, const std::filesystem::path& path, const TemporaryName& name)
{
    const std::string file = path.filename().string();
    // Nothing but this user's plain files is opened (a FIFO or a device
    // another user put there is not even looked into); whose the file is
    // was sorted out before.
    struct stat first;
    if (::fstatat(folder, file.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode))
        return std::nullopt;
    int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != first.st_dev
        || st.st_ino != first.st_ino)
        return std::nullopt;

    StaleTemporary t;
    t.path = path;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;  // its writer is at work
        t.reason = "its file system cannot lock files, so whether its writer is gone cannot be "
                   "told";
        return t;
    }

    const bool network = IsNetworkFileSystem(fd);
    using Clock        = std::chrono::system_clock;
    auto written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    double quiet = std::chrono::duration<double>(Clock::now() - written).count();
    if (quiet < (network ? kNetworkQuietSeconds : kLocalQuietSeconds)) {
        t.reason = network ? "it was written to " + Span(std::max(quiet, 0.0))
                                 + " ago, and on a shared file system its writer may be at work "
                                   "on another machine; a run 10 minutes after that removes it"
                           : "it was written to a moment ago";
        return t;
    }

    const std::string pid = std::to_string(name.pid);
    std::string gone = "process " + pid + ", its writer, ";
    if (network) {
        gone = "nothing was written to it for " + Span(quiet) + " and nobody holds it";
    } else if (name.pid == ::getpid()) {
        gone += "was an earlier process with this one's number";
    } else if (std::string program = ProgramOf(pid); program.empty()) {
        gone += "is no longer running";
    } else if (program == ProgramOf("self")) {
        t.reason = "process " + pid + ", which runs " + program + ", may still be writing it";
        return t;
    } else {
        gone += "is gone (that number now runs " + program + ")";
    }

    // Remove the very file that was judged: the name may have been taken
    // since by another.
    struct stat now;
    if (::fstatat(folder, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev
        || now.st_ino != st.st_ino)
        return std::nullopt;
    if (::unlinkat(folder, file.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return std::nullopt;  // another run removed it first
        t.reason = std::string("it cannot be removed: ") + std::strerror(errno);
        return t;
    }
    t.removed = true;
    t.reason  = gone;
    return t;
}

}  // namespace



std::string
TemporaryStem(const std::string& finalName, size_t nameMax)
{
    // "." + stem + ".tmp" + a PID of up to 10 digits + "-" + 12 random
    // characters.
    constexpr size_t kAround = 1 + 4 + 10 + 1 + 12;
    size_t room = nameMax > kAround ? nameMax - kAround : 1;
    if (finalName.size() <= room)
        return finalName;
    // Not within a UTF-8 character: back over its continuation bytes.
    size_t cut = room;
    while (cut > 1 && (static_cast<unsigned char>(finalName[cut]) & 0xC0) == 0x80)
        --cut;
    return finalName.substr(0, cut);
}



std::string
TemporaryNameFor(const std::string& finalName, long pid, const std::string& random,
                 size_t nameMax)
{
    return "." + TemporaryStem(finalName, nameMax) + ".tmp" + std::to_string(pid) + "-"
           + random.substr(0, 12);
}



std::optional<TemporaryName>
ParseTemporaryName(const std::string& name)
{
    size_t tmp = name.rfind(".tmp");
    if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp < 2)
        return std::nullopt;
    std::string tail = name.substr(tmp + 4);
    size_t dash = tail.find('-');
    if (dash == std::string::npos || !AllDigits(tail.substr(0, dash))
        || !AllAlphanumeric(tail.substr(dash + 1)) || dash > 18)
        return std::nullopt;
    return TemporaryName {name.substr(1, tmp - 1), std::stol(tail.substr(0, dash))};
}



StaleTemporaries
RemoveStaleTemporaries(const std::filesystem::path& folder,
                       const std::function<bool(const std::string&, size_t)>& isOutput)
{
    StaleTemporaries result;
    const uid_t self = ::geteuid();
    Folder dir(folder.empty() ? std::filesystem::path(".") : folder);
    if (!dir.list)
        return result;
    long nameMax = ::fpathconf(::dirfd(dir.list), _PC_NAME_MAX);
    std::vector<std::pair<std::string, TemporaryName>> candidates;
    while (const dirent* entry = ::readdir(dir.list)) {
        std::optional<TemporaryName> parsed = ParseTemporaryName(entry->d_name);
        if (parsed && isOutput(parsed->finalName, nameMax > 0 ? size_t(nameMax) : 255))
            candidates.emplace_back(entry->d_name, *parsed);
    }
    for (const auto& [file, parsed] : candidates) {
        struct stat st;
        if (::fstatat(::dirfd(dir.list), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_uid != self) {
            if (result.ofOthers++ == 0)
                result.firstOfOthers = folder / file;
            continue;
        }
        if (std::optional<StaleTemporary> t = Judge(::dirfd(dir.list), folder / file, parsed))
            result.found.push_back(std::move(*t));
    }
    return result;
}

StaleTemporaries
RemoveStaleTemporaries(std::span<const std::filesystem::path> outputs)
{
    std::map<std::filesystem::path, std::set<std::string>> folders;
    for (const std::filesystem::path& output : outputs)
        folders[output.parent_path()].insert(output.filename().string());
    StaleTemporaries result;
    for (const auto& entry : folders) {
        // Named, not a structured binding: the lambda below captures them.
        const std::filesystem::path& folder = entry.first;
        const std::set<std::string>& names  = entry.second;
        std::set<std::string> stems;
        size_t stemsFor = 0;
        StaleTemporaries here = RemoveStaleTemporaries(folder, [&](const std::string& stem,
                                                                   size_t nameMax) {
            if (stemsFor != nameMax) {
                stems.clear();
                for (const std::string& name : names)
                    stems.insert(TemporaryStem(name, nameMax));
                stemsFor = nameMax;
            }
            return stems.count(stem) > 0;
        });
        for (StaleTemporary& t : here.found)
            result.found.push_back(std::move(t));
        if (here.ofOthers > 0 && result.ofOthers == 0)
            result.firstOfOthers = here.firstOfOthers;
        result.ofOthers += here.ofOthers;
    }
    return result;
}

}  // namespace tintpick
