// FileRender.h: the page's Render button: `tintpick render` itself, run as
// a child process with the arguments the page shows (and --json), so the
// output is written by the command's own safe writing, the frames are
// counted as the command reports them, and its report comes back whole.
//
// One render at a time. The child runs in a process group of its own, so a
// Ctrl-C in the studio's terminal reaches the studio alone, which passes
// each stop on to the child once: the first lets the frames in flight
// finish, a second stops it at once, as for the command.

#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tintpick::studio {

class FileRender {
public:
    FileRender() = default;
    ~FileRender();  // stops a render still running and waits for it
    FileRender(const FileRender&)            = delete;
    FileRender& operator=(const FileRender&) = delete;

    // Starts `arguments` (the program first) with --json for `frames`
    // frames. Returns "" when it started, else why not (one is running,
    // the program cannot be started).
    std::string start(std::vector<std::string> arguments, size_t frames);

    // Where it stands, as JSON: "state" ("idle", "running" or "finished"),
    // the frames done and failed of "frames", the command's lines, its
    // exit code and report (the text `tintpick render --json` printed).
    std::string status();

    // Sends the child `signal` (SIGINT: the frames in flight finish).
    // Returns whether a render was running.
    bool stop(int signal);

    // Waits for a running render to end; its exit code, or -1 for none.
    int wait();

private:
    void collect(int outFd, int errFd);

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::thread m_thread;
    pid_t m_child = -1;
    bool m_running = false, m_finished = false;
    std::vector<std::string> m_arguments;
    size_t m_frames = 0, m_done = 0, m_failed = 0;
    std::deque<std::string> m_lines;  // the most recent
    std::string m_report;
    int m_exitCode = -1;
    std::string m_error;
};

}  // namespace tintpick::studio
