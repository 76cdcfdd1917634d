// ChildReader.h: a codec we did not write, run in a process of its own.
//
// OpenImageIO's readers are not ours and are not fuzzed here: on files
// published by other projects, some crash (an icon's subimage seek divides
// by zero, an SGI header trips an assertion), and some loop for ever (a
// 131-byte DDS). Run in the process, one such file ended a whole sequence,
// or hung it past any stop. So those reads go to a reader process: the
// small program tintpick_reader, which loads the codec library and decodes
// one file at a time for the thread that started it, over a socket
// (Wire.h). What it can do to a render is fail one frame:
//
// - a crash fails the frame with what crashed and how: "x.ico: cannot
//   read: OpenImageIO's ico reader crashed (SIGFPE)"; the next read starts
//   a new reader process;
// - a read that takes longer than its time limit (the render's
//   --read-timeout, kDefaultReadSeconds when none is set) is killed and
//   fails the frame, naming the limit; time spent waiting for memory in
//   the budget does not count;
// - a stop (the front end's flag turning non-zero) kills a reader at work
//   within a tenth of a second and throws ReadStopped;
// - the reader's memory is held to the frame's share of the memory budget
//   (MemoryBudget.h: it is asked for room as the header declares a size,
//   as a reader in the process would be) plus what the process itself
//   holds once the library is loaded, and kReaderSlack; an allocation past
//   that fails the frame ("ran out of the memory it may use").
//
// Each thread has a reader process of its own, started on its first read
// and kept for the next (so a sequence pays the start, and the library's
// loading, once a thread), killed when the thread ends; it dies with the
// thread that started it should this process be killed outright. It runs
// in its own process group, so a terminal's Ctrl-C reaches only this
// process, which then stops it.
//
// Set TINTPICK_READERS_IN_PROCESS=1 to read in the process instead (under
// a debugger, or to measure what the reader process costs).

#pragma once

#include "imagefiles/core/CodecPlugin.h"
#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"
#include "imagefiles/core/SourceFile.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tintpick {

// The longest one frame's read in a reader process may take, unless the
// reads on a thread are given another (ReadLimitsScope).
inline constexpr double kDefaultReadSeconds = 60;

// Memory a reader process may take beyond its frame's share and what it
// holds once loaded: its threads' stacks and the library's own buffers.
inline constexpr uint64_t kReaderSlack = uint64_t(256) << 20;

// The time limit (seconds; 0 for none) and the stop flag (null for none)
// of the reads on this thread while a scope lives.
class ReadLimitsScope {
public:
    ReadLimitsScope(double seconds, const std::atomic<int>* stop);
    ~ReadLimitsScope();
    ReadLimitsScope(const ReadLimitsScope&)            = delete;
    ReadLimitsScope& operator=(const ReadLimitsScope&) = delete;

private:
    double m_seconds;
    const std::atomic<int>* m_stop;
};

// Whether reads go to reader processes: unless TINTPICK_READERS_IN_PROCESS=1.
bool ReadersIsolated();

// Decodes `source` in this thread's reader process (the executable
// `program`) with the codec library `library`, as that library's decode
// would in this process, on `threads` threads: the same picture, notes and ImageError messages,
// std::domain_error when it declines the file; the sizes the header
// declares go to source.declared here. Throws ImageError naming the file
// for a crash, a time limit or memory exceeded, and a reader that cannot be
// started; ReadStopped for a stop.
ImageData DecodeInChild(const std::string& program, const std::string& library,
                        const SourceFile& source, unsigned threads, Notes& notes);

// The name of a signal a process ended with: "SIGSEGV", "SIGFPE", or
// "signal 42".
std::string SignalName(int signal);

}  // namespace tintpick
