// FramePattern.h: file names of frame sequences, and frame ranges.
//
// A sequence names its files with one frame-number field: printf style
// ("shot.%04d.exr", "%d") or a run of hashes ("shot.####.exr", padded to
// the run's length). "%%" and "%#" stand for a percent sign and a hash in
// a name; a '%' that no digit or d follows is itself ("50%.png"). Which
// names are patterns at all is PlanFrames's choice (FramePlan.h). A frame range
// is a comma-separated list of single frames and spans, a span optionally
// stepped: "1-240", "1-240x2", "1-10,20,30-40x5". Frames are non-negative.
//
// Ranges let one shot be split across machines: each render-farm task
// renders its own range of the same patterns, or its own chunk of one range
// ("--chunk 2/8": the third of eight contiguous, near-equal parts).

#pragma once

#include "render/FrameList.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

class PatternError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class FramePattern {
public:
    // Parses `path`; a path with no frame field is a single file. Throws
    // PatternError for two frame fields or a malformed one.
    explicit FramePattern(std::string path);

    bool isSequence() const { return m_width.has_value(); }
    const std::string& text() const { return m_text; }

    // The file name of `frame`; the path itself when not a sequence.
    std::string fileFor(long frame) const;

    // The frame whose file name `path` is, spelled exactly as fileFor
    // spells it; none for any other path.
    std::optional<long> frameOf(const std::string& path) const;

    // The frames whose files exist, sorted. Throws PatternError when the
    // frame field is in a folder's name, or the folder cannot be read.
    std::vector<long> framesOnDisk() const;

    // Whether the frame field is in a folder's name ("shot%04d/f.png"),
    // so that a sequence's files are not all in one folder.
    bool frameInFolderName() const;
    // The folder of the files as written ("shot/" of "shot/f.%04d.png",
    // "" for none), and the folder to list (".").
    std::string folderText() const;
    std::filesystem::path folder() const;

private:
    // The error for a second frame field, `second`, after m_field.
    PatternError SecondField(const std::string& second) const;

    std::string m_text;
    std::string m_field;  // the frame field as written: "%04d", "####"
    std::string m_before;
    std::string m_after;
    std::optional<int> m_width;  // zero-padded width; 0: no padding
};

// Parses a frame range, as spans (FrameList.h), whatever its length; throws
// PatternError naming what is wrong, and the limit where one is passed (a
// frame number past 999999999, more than 10000000 frames). A frame named
// twice is listed once, where it first appears.
FrameList ParseFrameRange(const std::string& text);

// The frames as a range text, consecutive frames joined into spans:
// {1, 2, 3, 5, 7, 8} -> "1-3,5,7-8"; a list's stepped spans of three frames
// or more keep their step ("1-9x2"). The inverse of ParseFrameRange.
std::string FormatFrameRange(const FrameList& frames);
std::string FormatFrameRange(const std::vector<long>& frames);

// The I-th (0-based) of N parts of a frame list, as "--chunk I/N" names it.
struct Chunk {
    long index = 0;
    long count = 1;
};

// Parses "I/N" (whole numbers, N at least 1, I below N); throws PatternError.
Chunk ParseChunk(const std::string& text);

// The frames of `chunk`: the list cut into `count` contiguous parts whose
// sizes differ by at most one, the larger ones first. A part is empty only
// when there are fewer frames than parts.
FrameList FramesOfChunk(const FrameList& frames, Chunk chunk);
std::vector<long> FramesOfChunk(const std::vector<long>& frames, Chunk chunk);

}  // namespace tintpick
