// TemporaryFiles.h: the hidden files an output is written to before it is
// renamed into place, made so that no one can take or predict them, and
// tracked so that nothing is left behind.
//
// Every output is first written to a temporary file beside its final name
// (StaleTemporaries.h has the name's pattern). Its last part is random, so
// another user of a shared folder cannot make the file first or guess it;
// it is created exclusively (O_EXCL), and a name that turns out to be taken
// is tried again with new random bytes, never removed: a file this process
// did not create is never touched. Only once the exclusive open has
// succeeded is the file registered here, for the clean-up of a signal; it
// is released once renamed into place, or removed (if the name still holds
// this very file) when the writer gives up.
//
// Ending the process from a signal handler (EndWriting) must leave neither
// a temporary file nor an output that the program's own records (its
// report) do not know of. So the two moments that touch the folder, the
// exclusive create and its registration, and the rename into place until
// the caller has recorded it (OutputRecord), are closed to signals on their
// thread and counted: EndWriting waits for those in progress on other
// threads, stops new ones, then unlinks every registered file. Everything
// it does is async-signal-safe.
//
// The registry holds a fixed number of entries (more than any number of
// frames written at once); a file that finds no free entry is refused, so
// nothing can escape the clean-up.

#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tintpick {

// A temporary file of this process, created and registered.
class TemporaryFile {
public:
    // Creates the temporary file for the output `finalPath`, open for
    // writing with the permissions 0666 less the umask. Throws ImageError
    // ("out.png: cannot create its temporary file: Permission denied"),
    // also when the registry is full or the process is ending.
    explicit TemporaryFile(const std::filesystem::path& finalPath);
    // Removes the file if it was not renamed into place and its name still
    // holds it; closes the descriptor if it was not taken.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&)            = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd; }
    // Closes the descriptor; 0, or the errno of close().
    int close() noexcept;

    // Renames the file over `finalPath`. Returns 0, or the errno of
    // rename(), or EINTR when the process is ending (the file is left to
    // the end's clean-up). Once renamed, the file is forgotten; within an
    // OutputRecord on this thread, signals stay closed until the record
    // ends.
    int placeAt(const std::filesystem::path& finalPath) noexcept;

private:
    std::filesystem::path m_path;
    int m_fd   = -1;
    int m_slot = -1;
    dev_t m_device = 0;
    ino_t m_inode  = 0;
};

// The span, on one thread, from an output's rename into place to the
// caller's record of it (a frame's entry in the report a signal writes):
// EndWriting waits for it, so that what is on disk and what the record
// says match whenever the process ends. Outside one, the span is the
// rename alone.
class OutputRecord {
public:
    OutputRecord() noexcept;
    ~OutputRecord();
    OutputRecord(const OutputRecord&)            = delete;
    OutputRecord& operator=(const OutputRecord&) = delete;

private:
    friend class TemporaryFile;
    OutputRecord* m_outer;
    int m_holding = 0;     // outputs placed within it: their span ends with it
    sigset_t m_mask {};      // the thread's signals before
};

// For a signal handler that ends the process: waits (a few seconds at
// most) for the creates and placements in progress on other threads, makes
// every later one fail, and unlinks every registered file whose name still
// holds it. Async-signal-safe. Call it from a thread that is not inside
// either span (a handler always is: those spans close signals).
void EndWriting() noexcept;

// From now on a thread that would create or place a file once an end has
// begun waits for the process to end instead of failing: nothing it would
// record (a frame failed) changes after the end began, so the report an end
// writes stays as it stood. For a program in which every EndWriting is
// followed by the process ending (the command); Python's package, which may
// go on after one, leaves it off.
void ParkWritersOnceEnding() noexcept;

// Unlinks every registered file whose name still holds it, without ending
// anything (for a process that ends by itself). Async-signal-safe.
void RemoveTemporaryFiles() noexcept;

// The number of temporary files registered now (for tests and reports).
int CountTemporaryFiles() noexcept;

}  // namespace tintpick
