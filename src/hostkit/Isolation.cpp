// Isolation.cpp: fork, a pipe of tagged lines, and the child's end.

#include "Isolation.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace hostkit {

namespace {

// One line per message: a tag, the replay options, a tab, the text.
class PipeReporter : public Reporter {
public:
    explicit PipeReporter(int fd) : m_fd(fd) {}
    void finding(const std::string& text, const std::string& replay) override
    {
        send('F', replay + "\t" + text);
    }
    void progress(const std::string& step) override { send('P', "\t" + step); }
    void note(const std::string& text) override { send('N', "\t" + text); }

private:
    void send(char tag, std::string text)
    {
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        std::string line = std::string(1, tag) + text + "\n";
        const char* p    = line.data();
        size_t left      = line.size();
        while (left > 0) {
            ssize_t n = write(m_fd, p, left);
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    int m_fd;
};

void
Dispatch(const std::string& line, Reporter& to, std::string& lastStep)
{
    if (line.empty())
        return;
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return;
    std::string replay = line.substr(1, tab - 1);
    std::string text   = line.substr(tab + 1);
    switch (line[0]) {
    case 'F': to.finding(text, replay); break;
    case 'P':
        lastStep = text;
        to.progress(text);
        break;
    case 'N': to.note(text); break;
    default: break;
    }
}

std::string
SignalName(int sig)
{
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

}  // namespace



bool
RunIsolated(const std::function<void(Reporter&)>& body, Reporter& parent, unsigned timeoutSeconds,
            const std::string& crashReplay)
{
    int fds[2];
    if (pipe(fds) != 0) {
        parent.finding(std::string("the validator could not make a pipe: ") + std::strerror(errno));
        return false;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        parent.finding(std::string("the validator could not fork: ") + std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        PipeReporter reporter(fds[1]);
        body(reporter);
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);

    std::string buffer, lastStep;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;  // the child closed its end: it has ended
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            Dispatch(buffer.substr(0, end), parent, lastStep);
            buffer.erase(0, end + 1);
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string during = lastStep.empty() ? std::string() : " during: " + lastStep;
    if (timedOut) {
        parent.finding("did not finish within " + std::to_string(timeoutSeconds) + " s" + during
                           + " (killed)",
                       crashReplay);
        return false;
    }
    if (WIFSIGNALED(status)) {
        parent.finding("the process crashed with " + SignalName(WTERMSIG(status)) + during,
                       crashReplay);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        parent.finding("the process ended with exit code " + std::to_string(WEXITSTATUS(status))
                           + during + " (a sanitizer report or an exit() in the module)",
                       crashReplay);
        return false;
    }
    return true;
}

}  // namespace hostkit
