// FramePlan.h: the frames a render works through, one file or each frame
// of a sequence, each a job of an input and an output.

#pragma once

#include "render/FramePattern.h"

#include <optional>
#include <string>
#include <vector>

namespace tintpick {

struct FrameJob {
    std::optional<long> frame;  // none for a single file
    std::string input;   // as the user named them, for messages
    std::string output;
    // The same made absolute when the plan was made, before the module was
    // loaded: where the frame is read and written, wherever a module moves
    // the working directory.
    std::string inputFile;
    std::string outputFile;
};

// "frame 12", or the input's name for a single file.
std::string FrameName(const FrameJob& job);

// What a render works through: one file, or the frames of a sequence.
struct FramePlan {
    std::string input, output;  // the files or patterns as given
    std::vector<FrameJob> jobs;
    bool sequence = false;
    std::vector<long> sequenceFrames;  // the whole range, before the chunk
    std::optional<Chunk> chunk;        // --chunk: jobs hold this part only
    std::vector<std::string> notes;    // for the user, such as gaps on disk
};

// The jobs of a render: one file, or each frame of the range (cut to
// `chunk` when given) when INPUT and OUTPUT are frame patterns. Without a
// range, the frames of the input pattern found on disk, with a note naming
// any gaps. Throws UsageError or PatternError.
//
// Which names are patterns: with `literal`, neither (both are file names
// as written). Otherwise an input that names an existing file (or "-")
// is that one picture, as written, unless --frames or --chunk ask for a
// sequence; its output is read as a pattern without a frame field, so a
// frame field there is refused, naming the escapes (%# and %% stand for
// '#' and '%'). Any other input is read as a pattern (FramePattern.h).
FramePlan PlanFrames(const std::string& input, const std::string& output,
                     const std::string& frames, const std::string& chunk, bool literal = false);

// Throws UsageError, naming both, when an output of `plan` is the same
// file as any input of its sequence: the same path, or through a symbolic
// or hard link (the same device and inode for files that exist, the same
// canonical path for ones that do not yet).
void RefuseOutputsOverInputs(const FramePlan& plan);

// What a render that was killed outright left of the outputs of `plan`:
// each file removed, or left with the reason, is a note of the plan.
void RemoveLeftTemporaries(FramePlan& plan);

// The frame numbers of `jobs`, in order; none for a single file.
std::vector<long> FramesOf(const std::vector<FrameJob>& jobs);

// "chunk 1/4 (frames 11-20, 10 of 40)", for a plan with a chunk.
std::string ChunkText(const FramePlan& plan);

}  // namespace tintpick
