// TemporaryFiles.h: the hidden files an output is written to before it is
// renamed into place, tracked so that nothing is left behind.
//
// Every output is first written to a temporary file beside its final name.
// The writer registers that file here while it exists and releases it once
// it has been renamed or removed. When the process is told to stop (a
// signal), RemoveTemporaryFiles() unlinks every file still registered and
// refuses any other from then on; it is async-signal-safe, so a signal
// handler may call it just before the process ends. Other threads may still
// be running then: a file being created as it runs is waited for and
// removed, and none is created after it.
// The registry holds a fixed number of entries (more than any number of
// frames written at once); a file that finds no free entry is refused, so
// nothing can escape the clean-up.

#pragma once

#include <string>

namespace tintpick {

// A registered temporary file; removes the file (if it still exists) and
// its entry when destroyed, unless it was released after a rename.
class TemporaryFile {
public:
    // Registers `path`; throws std::runtime_error when the registry is full.
    explicit TemporaryFile(std::string path);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&)            = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

    // Creates the file: open(path, flags, mode), retried on EINTR. -1 with
    // errno set when it fails, ECANCELED once RemoveTemporaryFiles has run.
    int create(int flags, unsigned mode);

    // The file has been renamed into place: forget it without removing it.
    void release() noexcept;

private:
    std::string path_;
    int slot_ = -1;
};

// Unlinks every registered file, waiting (a few seconds at most) for those
// other threads are creating, and refuses to create any more: for a process
// about to end. Async-signal-safe.
void RemoveTemporaryFiles() noexcept;

// The number of temporary files registered now (for tests and reports).
int CountTemporaryFiles() noexcept;

}  // namespace tintpick
