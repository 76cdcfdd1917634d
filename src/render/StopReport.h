// StopReport.h: the --json report of a render that a second signal ends
// at once.
//
// A second signal ends the process from its handler (StopSignals.h), where
// nothing may be allocated or locked, so the report is kept ready while the
// frames render: its head (the module, the notes, the chunk) is written
// when the render starts, every frame's entry as "not started" with it, and
// each frame's own entry as the frame finishes. The handler writes, with
// write() alone, the head, each frame's entry as it stands then (a frame in
// flight counts as not started: its output was not written), and the counts
// it saw, the first signal's name, "stoppedAtOnce": true, the threads and
// the time spent. So standard output holds one whole JSON document, with
// the same keys as the report of a run that ends by itself.

#pragma once

#include "render/Renderer.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace tintpick {

class StopReport {
public:
    // `head`: the report up to and including its frames' array's opening
    // bracket; `notStarted[i]`: job i's entry before it finishes (each an
    // object as the array holds it, without separators).
    StopReport(std::string head, std::vector<std::string> notStarted, unsigned threads);
    StopReport(const StopReport&)            = delete;
    StopReport& operator=(const StopReport&) = delete;

    // Job `index` finished with `entry`. Thread-safe for different jobs;
    // once per job.
    void finished(size_t index, std::string entry, FrameStatus status);

    // The report as it stands, to standard output. Async-signal-safe.
    void write(const char* signalName) const noexcept;

    // What ended the process when the module crashed.
    struct Crash {
        const char* signal = "";  // "SIGSEGV"
        const char* module = "";  // the module's path
        const char* during = "";  // "render", "global init"
        const char* frame  = nullptr;  // the frame, when known
        bool inModule      = false;    // the faulting instruction lies in the module
    };
    // The report as it stands with "crashed" in place of the stop's keys.
    // Async-signal-safe.
    void writeCrash(const Crash& crash) const noexcept;

private:
    // The frames and their counts; then the keys of how it ended.
    void writeFrames() const noexcept;
    void writeEnd() const noexcept;

    std::string m_head;
    std::vector<std::string> m_notStarted;
    std::vector<std::string> m_entries;
    // Per job: 0 until its entry is in m_entries, then 1 + its status.
    std::unique_ptr<std::atomic<int>[]> m_state;
    unsigned m_threads;
    timespec m_start {};
};

// Re-indents one JSON value written at the top level so that it reads as
// an element of the report's frames array.
std::string AsFrameEntry(const std::string& json);

}  // namespace tintpick
