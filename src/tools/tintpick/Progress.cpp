// Progress.cpp: the progress bar and the plain per-frame lines.

#include "Progress.h"

#include <algorithm>
#include <cmath>

namespace tintpick {

// Reports a run's frames as plain lines or, on a terminal, as one bar redrawn in place. Finished
// frames, warnings, notes and the final call all take the same mutex before touching the count or
// the bar's state, and the drawing relies on its caller holding it. Text printed above the bar
// marks it as not shown, so the next finished frame redraws it at once.
std::string
FormatDuration(double seconds)
{
    // Rounding comes before the choice of form, so 3599.6 becomes 3600 and prints as 1:00:00, not
    // 60:00. A negative span prints as 0:00.
    long s = std::lround(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}



Progress::Progress(size_t total, std::FILE* lines, std::FILE* errors, bool terminal, bool quiet)
    : m_total(total)
    , m_lines(lines)
    , m_errors(errors)
    , m_terminal(terminal)
    , m_quiet(quiet)
    , m_start(std::chrono::steady_clock::now())
{
}



void
Progress::drawBar()
{
    constexpr int kWidth = 30;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    double rate    = elapsed > 0 ? m_done / elapsed : 0;
    // Multiplied before the whole-number division: 7 of 40 frames give 210 / 40 = 5 marks, and all
    // 30 appear only with the last frame.
    int filled     = m_total == 0 ? kWidth : int(kWidth * m_done / m_total);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::string left = rate > 0 ? FormatDuration((m_total - m_done) / rate) : "--:--";
    std::fprintf(m_errors, "\r\033[K[%s] %zu/%zu frames  %.1f fps  %s left", bar.c_str(), m_done,
                 m_total, rate, left.c_str());
    std::fflush(m_errors);
    m_barShown = true;
    m_lastDraw = std::chrono::steady_clock::now();
}



void
Progress::frameDone(const std::string& line, bool failed)
{
    std::lock_guard lock(m_mutex);
    ++m_done;
    if (!m_terminal) {
        std::FILE* to = failed ? m_errors : m_lines;
        if (!m_quiet || failed) {
            std::fprintf(to, "%s\n", line.c_str());
            std::fflush(to);
        }
        return;
    }
    if (failed) {
        std::fprintf(m_errors, "\r\033[K%s\n", line.c_str());
        m_barShown = false;
    }
    auto now = std::chrono::steady_clock::now();
    // Redraws are held to about ten a second, but the last frame is drawn regardless, so the bar
    // ends on the full count.
    if (!m_barShown || m_done == m_total || now - m_lastDraw > std::chrono::milliseconds(100))
        drawBar();
}



void
Progress::warn(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (!m_warned.insert(text).second)
        return;
    std::fprintf(m_errors, "%stintpick: warning: %s\n", m_terminal ? "\r\033[K" : "", text.c_str());
    std::fflush(m_errors);
    m_barShown = false;
}



void
Progress::note(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    std::fprintf(m_errors, "%stintpick: %s\n", m_terminal && m_barShown ? "\r\033[K" : "",
                 line.c_str());
    std::fflush(m_errors);
    m_barShown = false;
}



void
Progress::finish()
{
    std::lock_guard lock(m_mutex);
    if (m_terminal && m_barShown) {
        std::fprintf(m_errors, "\n");
        std::fflush(m_errors);
        m_barShown = false;
    }
}

}  // namespace tintpick
