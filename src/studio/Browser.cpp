// Browser.cpp: the forwarding page and the browser started on it.

#include "Browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace tintpick::studio {

namespace fs = std::filesystem;

std::string
ToolBeside(const char* argv0)
{
    std::error_code ec;
    // The link names the running executable however it was started; argv0, made absolute against
    // the current folder, stands in when the link cannot be read.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = fs::absolute(argv0, ec);
    for (const fs::path& candidate :
         {self.parent_path() / "tintpick",
          (self.parent_path() / TINTPICK_BIN_FROM_STUDIO / "tintpick").lexically_normal()})
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    return "tintpick";
}

namespace {

bool
Executable(const std::string& name)
{
    // A name with a slash is a path and is not looked for on PATH, which is how posix_spawnp()
    // treats it too.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // For "/usr/bin:/bin" the pieces start at 0 and 9; the last has no colon after it and ends the
    // loop. Empty entries are passed over.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

// A folder of this user's alone: $XDG_RUNTIME_DIR when it is one, else a
// new one (mode 0700) in the temporary folder.
std::string
PrivateFolder(std::string& made)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // No permission bit for group or others may be set: 0700 & 077 is 0, while 0755 & 077 is 055
    // and the folder is not used.
    if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        return runtime;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tintpick-studio-XXXXXX";
    // mkdtemp() puts the name it chose in place of the X's, in pattern itself.
    if (!::mkdtemp(pattern.data()))
        return "";
    // Set just for a folder made here, so that the destructor removes that one and leaves
    // $XDG_RUNTIME_DIR be.
    made = pattern;
    return pattern;
}

}  // namespace

bool
BrowserPage::open(const std::string& address)
{
    const char* browser = std::getenv("BROWSER");
    std::string program;
    if (browser && *browser)
        program = browser;
    else if ((std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && Executable("xdg-open"))
        program = "xdg-open";
    else
        return false;
    // Looked for before the page is written, so a wrong name leaves no file holding the address.
    if (!Executable(program)) {
        std::fprintf(stderr, "tintpick studio: $BROWSER names '%s', which is not a program; "
                             "open the address yourself\n", program.c_str());
        return false;
    }

    std::string folder = PrivateFolder(m_folder);
    if (folder.empty()) {
        std::fprintf(stderr, "tintpick studio: cannot make a private folder for the page that "
                             "opens the browser (%s); open the address yourself\n",
                     std::strerror(errno));
        return false;
    }
    m_file = folder + "/tintpick-studio-" + std::to_string(::getpid()) + ".html";
    // O_EXCL fails when the name exists already, even as a link, so the address goes into a file
    // created here with mode 0600.
    int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "tintpick studio: cannot write %s (%s); open the address yourself\n",
                     m_file.c_str(), std::strerror(errno));
        // No file was made here, so the destructor must not unlink whatever has that name.
        m_file.clear();
        return false;
    }
    std::string page = "<!DOCTYPE html><meta charset=\"utf-8\"><title>tintpick studio</title>"
                       "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"
                       "<a href=\"" + address + "\">tintpick studio</a>\n";
    // A short write counts as a failure; m_file stays set, so the destructor still removes the
    // partial page.
    bool written = ::write(fd, page.data(), page.size()) == ssize_t(page.size());
    ::close(fd);
    if (!written)
        return false;

    std::string url = "file://" + m_file;
    std::vector<char*> argv = {program.data(), url.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes descriptors 3 and up in the child, which may outlive the studio and would otherwise
    // hold on to those it inherits.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session, away from the terminal's Ctrl-C, and the signals the
    // studio blocks unblocked again.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the mask set above is ignored and no new session is made.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    // posix_spawnp() returns the error number itself, so the message below uses `failed` and not
    // errno.
    int failed  = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        std::fprintf(stderr, "tintpick studio: cannot start %s (%s); open the address yourself\n",
                     program.c_str(), std::strerror(failed));
        return false;
    }
    // xdg-open returns once the browser is asked; a browser run directly
    // stays, and is left to run.
    std::fprintf(stderr, "tintpick studio: opened the page with %s\n", program.c_str());
    return true;
}

BrowserPage::~BrowserPage()
{
    // The file goes first, since rmdir() removes only an empty folder.
    if (!m_file.empty())
        ::unlink(m_file.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
}

}  // namespace tintpick::studio
