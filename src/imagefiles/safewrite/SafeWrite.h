// SafeWrite.h: putting a file's bytes at its final name, all or nothing.
//
// Every output goes through here, encoded in memory or streamed as it is
// encoded. The bytes are written to a hidden temporary file beside the
// final name, under a random name no one else can take (TemporaryFiles.h,
// which also sees that a signal cannot leave it behind; locked while it
// exists, so that a later run can tell whether a killed writer left it,
// StaleTemporaries.h), in pieces of 1 MiB with every
// write checked and retried on interruption or a short count, the disk's
// write-back started as they go; then the file is synced to disk and
// closed, checking both; only then is it renamed over the final name, and
// the folder synced so that the rename itself is on disk.
// A file it replaces gives the new one its permissions (less the set-ID
// and sticky bits), and its owner and group as far as this process may set
// them (all as root, the group when this user is in it); a symbolic link
// at the name is replaced, never written through; a folder, FIFO, device
// or socket there is refused, naming what it is.
// When any step fails the temporary file is removed and the final name
// holds what it held before; the error names the final file, the step and
// the operating system's reason, never the temporary name:
//   "out.png: cannot write: No space left on device"

#pragma once

#include "imagefiles/core/ByteSink.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace tintpick {

// Throws ImageError (core/ImageError.h) as described above.
void WriteFileSafely(const std::filesystem::path& path, std::span<const std::byte> bytes);

// The same for bytes that `produce` writes into the sink it is given, which
// puts them into the temporary file as they come. When a write fails, the
// error is the write's ("out.exr: cannot write: No space left on device"),
// whatever `produce` makes of the sink's exception; any other exception
// from `produce` is let through, the temporary file removed.
void WriteFileSafely(const std::filesystem::path& path,
                     const std::function<void(ByteSink&)>& produce);

// Why `path` cannot be an output file ("" when it can be): a folder that
// does not exist or cannot be written to (its permissions, a read-only
// file system), a folder, FIFO, device or socket at that name, or another
// user's file there in a sticky folder such as /tmp. What a render checks
// first, and all that a dry run can check without writing.
std::string CheckOutputPath(const std::filesystem::path& path);

}  // namespace tintpick
