// Progress.h: reporting frames as they finish.
//
// On a terminal, one bar that redraws in place: frames done of the total,
// frames per second, time left; failures are printed above it as they come.
// Elsewhere (a log, a pipe, a render-farm task), one plain line per frame.
// Safe to call from the threads that render the frames.

#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace tintpick {

class Progress {
public:
    // Lines go to `lines`, failures to `errors`; on a terminal the bar is
    // drawn on `errors`. `quiet` leaves out all but failures.
    Progress(size_t total, std::FILE* lines, std::FILE* errors, bool terminal, bool quiet);

    // A frame finished: `line` describes it; `failed` marks an error.
    void frameDone(const std::string& line, bool failed);
    // A warning for the user, printed above the bar on a terminal; the same
    // text is printed once however many frames it concerns.
    void warn(const std::string& text);
    // A note or warning, on the error stream above the bar, quiet or not.
    void note(const std::string& line);
    // Clears the bar, leaving the terminal tidy for what follows.
    void finish();

private:
    void drawBar();

    size_t m_total;
    size_t m_done = 0;
    std::FILE* m_lines;
    std::FILE* m_errors;
    bool m_terminal;
    bool m_quiet;
    bool m_barShown = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
    std::set<std::string> m_warned;
    std::mutex m_mutex;
};

// "1:05" or "1:02:03" for a span of seconds.
std::string FormatDuration(double seconds);

}  // namespace tintpick
