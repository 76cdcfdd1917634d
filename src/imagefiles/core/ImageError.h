// ImageError.h: how every part of the image-file library says that a file
// cannot be read or written, and what changed on the way when it can.
//
// An ImageError's message names the file and the reason
// ("out.png: cannot write: No space left on device"). Notes are the things
// worth telling that are not failures (a channel left out, a depth the
// format does not hold, a library's warning about a damaged chunk); they
// are handed back to the caller, never printed.

#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

// An image file that cannot be read or written; the message names the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A read given up because the render was stopped, not for the file's sake.
class ReadStopped : public ImageError {
public:
    using ImageError::ImageError;
};

using Notes = std::vector<std::string>;

}  // namespace tintpick
