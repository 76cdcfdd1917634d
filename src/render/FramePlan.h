// FramePlan.h: the frames a render works through, one file or each frame
// of a sequence, each a job of an input and an output.
//
// A sequence's jobs are not listed: they are its two patterns and its
// frames (FrameList.h), and each job is made when it is asked for, so a
// range of millions of frames costs a few bytes to plan; the checks that
// look at the disk (outputs over inputs, files a killed render left) list
// each folder once rather than asking after every frame.

#pragma once

#include "render/FramePattern.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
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

// The jobs of a plan: one file's, or a job for each frame of a list, made
// of the patterns when it is asked for. Used as a list of FrameJob values.
class FrameJobs {
public:
    FrameJobs() = default;
    // One file, or none.
    FrameJobs(std::initializer_list<FrameJob> one);
    FrameJobs(FramePattern input, FramePattern output, FrameList frames);

    size_t size() const { return m_single ? 1 : m_frames.size(); }
    bool empty() const { return size() == 0; }
    FrameJob operator[](size_t index) const;
    FrameJob front() const { return (*this)[0]; }
    // A sequence's frames (empty for a single file) and its patterns.
    const FrameList& frames() const { return m_frames; }
    bool isSequence() const { return m_input.has_value(); }
    const FramePattern& inputPattern() const { return *m_input; }
    const FramePattern& outputPattern() const { return *m_output; }

    class iterator {
    public:
        using value_type        = FrameJob;
        using difference_type   = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;
        iterator(const FrameJobs* jobs, size_t at) : m_jobs(jobs), m_at(at) {}
        FrameJob operator*() const { return (*m_jobs)[m_at]; }
        iterator& operator++()
        {
            ++m_at;
            return *this;
        }
        bool operator==(const iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const iterator& other) const { return m_at != other.m_at; }

    private:
        const FrameJobs* m_jobs;
        size_t m_at;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

    // From now on each job's inputFile and outputFile are its names made
    // absolute against the working directory of this moment.
    void resolveFiles();

private:
    std::string m_base;  // the working directory resolveFiles saw, or empty
    std::optional<FrameJob> m_single;
    std::optional<FramePattern> m_input, m_output;
    FrameList m_frames;
};

// What a render works through: one file, or the frames of a sequence.
struct FramePlan {
    std::string input, output;  // the files or patterns as given
    FrameJobs jobs;
    bool sequence = false;
    FrameList sequenceFrames;        // the whole range, before the chunk
    std::optional<Chunk> chunk;      // --chunk: jobs hold this part only
    std::vector<std::string> notes;  // for the user, such as gaps on disk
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
const FrameList& FramesOf(const FrameJobs& jobs);

// "chunk 1/4 (frames 11-20, 10 of 40)", for a plan with a chunk.
std::string ChunkText(const FramePlan& plan);

}  // namespace tintpick
