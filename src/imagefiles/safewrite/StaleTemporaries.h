// StaleTemporaries.h: the hidden files a killed writer left beside its
// outputs, found and removed by a later run.
//
// WriteFileSafely (SafeWrite.h) writes each output to ".NAME.tmpPID-RANDOM"
// in the output's folder (NAME the output's file name, cut short when the
// whole would not fit the folder's longest name, PID the writer's process,
// RANDOM twelve random characters, TemporaryFiles.h) and holds an exclusive
// lock (flock) on it from just after creating it until it has been renamed
// into place or removed. A writer that is killed outright (SIGKILL, the OOM
// killer, a node that went down) leaves the file behind, and its lock goes
// with it: the kernel drops it at once, a network file system's server once
// the client's lease runs out.
//
// RemoveStaleTemporaries() looks in the outputs' folders for files of that
// pattern whose NAME is one of the outputs', and removes each one whose
// writer is surely gone:
//   - it is a plain file of this process's user (a file of another user, in
//     a shared folder, is theirs to judge: such files are only counted);
//   - nobody holds its lock;
//   - nothing was written to it for a while: 2 seconds on a local file
//     system (a writer locks its file microseconds after creating it), 10
//     minutes on a network one, where a writer on another machine may not
//     share our locks (NFS mounted with nolock) and its clock ours;
//   - on a local file system, PID is not running, or runs another program
//     than this one. A PID from another machine means nothing, so on a
//     network file system it is not asked.
// A file whose lock is held is a write in progress and is left without a
// word. A file that fails another test, or whose lock cannot be tested (a
// file system without locks), is left and reported with the reason, for the
// user to judge. Symbolic links and anything but plain files are never
// opened or touched.

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tintpick {

// The hidden name an output named `finalName` is written to first, in a
// folder whose names hold at most `nameMax` bytes: ".NAME.tmpPID-RANDOM",
// NAME cut (at a character's boundary) so that the whole fits whatever
// PID and RANDOM (up to 12 characters) are.
std::string TemporaryNameFor(const std::string& finalName, long pid, const std::string& random,
                             size_t nameMax = 255);

// The part of `finalName` its temporary names hold: all of it, or as much
// as fits in a folder whose names hold at most `nameMax` bytes.
std::string TemporaryStem(const std::string& finalName, size_t nameMax = 255);

// The parts of such a name, or none when `name` is not one.
struct TemporaryName {
    std::string finalName;  // the stem: the output's name, or its start
    long pid = 0;
};
std::optional<TemporaryName> ParseTemporaryName(const std::string& name);

// A temporary file of one of the outputs, left by an earlier writer.
struct StaleTemporary {
    std::filesystem::path path;
    bool removed = false;
    // Removed: whose it was ("process 4242, no longer running"); left:
    // why it was left ("process 4242, which runs tintpick, may still be
    // writing it").
    std::string reason;
};

// What a look for them found.
struct StaleTemporaries {
    std::vector<StaleTemporary> found;
    // Files of the pattern that belong to other users: their number, and
    // the first of them.
    size_t ofOthers = 0;
    std::filesystem::path firstOfOthers;
};

// Looks for, and removes, what a killed writer left of `outputs` as
// described above. Call it before this process writes any of them. Files in
// use by a live writer are not in the result.
StaleTemporaries RemoveStaleTemporaries(std::span<const std::filesystem::path> outputs);

// The same for the outputs in `folder` that `isOutput` names: it is given
// the NAME a temporary file's name holds (TemporaryStem: the output's file
// name, or its start when cut to fit `nameMax`, the folder's longest name),
// so that a sequence's outputs need not be listed.
StaleTemporaries RemoveStaleTemporaries(
    const std::filesystem::path& folder,
    const std::function<bool(const std::string& stem, size_t nameMax)>& isOutput);

}  // namespace tintpick
