// StopSignals.h: stopping a render cleanly on SIGINT, SIGTERM and SIGHUP.
//
// While a StopSignals lives, the first of these signals only asks the render
// to stop: no new frame starts, the frames in flight finish (their outputs
// are renamed into place only when complete), and the command prints its
// usual summary and exits 128 + the signal's number (130, 143, 129). A
// second signal ends the process at once: the handler removes every
// temporary file still registered (EndWriting), writes the report
// kept ready for it when there is one (StopReport.h) and calls _exit, so no
// half-written file is left at a final name or beside it, and the report
// names every output that reached its final name (TemporaryFiles.h).
// A signal that was ignored when the command started (nohup's SIGHUP, the
// SIGINT of a shell's background job) stays ignored.
//
// Frames in flight that never finish (a module that hangs) do not keep the
// process alive: once the first signal is StopWait seconds old, a look each
// second (SIGALRM, so that no thread runs for it) ends the process the same
// way as soon as a second goes by in which the process used next to no CPU
// (nothing is being worked on), and at StopLimit seconds whatever it does.

#pragma once

#include <atomic>
#include <csignal>
#include <string>

namespace tintpick {

class StopReport;

// For the whole run of a command, before and after any StopSignals: each of
// SIGINT, SIGTERM and SIGHUP that is not ignored removes the temporary files
// (EndWriting) and then ends the process as that signal would have, so a
// command that writes files without a StopSignals (preview) leaves none.
void EndCleanlyOnSignals();

// Seconds from the first signal before a render that does nothing is ended,
// and before one is ended whatever it does.
inline constexpr double StopWait  = 3;
inline constexpr double StopLimit = 60;

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&)            = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Non-zero, the signal's number, once a stop was asked for.
    static const std::atomic<int>& requested();
    // 128 + the signal, or 0 when none came.
    static int exitCode();
    // "SIGINT", "SIGTERM", "SIGHUP"; "" when none came.
    static std::string name();

    // The report a second signal writes before the process ends; null for
    // none. It must outlive this object, or be taken back first.
    static void setStopReport(const StopReport* report);
    // Every frame is done and the command's own report or summary is being
    // written: signals from now on are ignored, so that it comes out whole.
    static void finishing();

private:
    struct sigaction m_previous[3];
    bool m_kept[3] = {};  // ignored by the caller: left so
    struct sigaction m_previousAlarm;
};

}  // namespace tintpick
