// FramePlan.cpp: the frames of a render, and its outputs checked against
// its inputs.

#include "render/FramePlan.h"

#include "controls/UsageError.h"
#include "imagefiles/safewrite/StaleTemporaries.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace tintpick {

namespace {

// Gaps on disk named in a note, at most.
constexpr size_t kMaxFramesNamed = 1000;

}  // namespace



std::string
FrameName(const FrameJob& job)
{
    return job.frame ? "frame " + std::to_string(*job.frame) : job.input;
}



FramePlan
PlanFrames(const std::string& input, const std::string& output, const std::string& frames,
           const std::string& chunk, bool literal)
{
    FramePlan plan;
    plan.input  = input;
    plan.output = output;
    auto single = [&](const std::string& in, const std::string& out) {
        if (!frames.empty())
            throw UsageError("--frames needs frame patterns such as shot.%04d.png or shot.####.png");
        if (!chunk.empty())
            throw UsageError("--chunk needs frame patterns such as shot.%04d.png or shot.####.png");
        plan.jobs = {FrameJob {std::nullopt, in, out}};
        return plan;
    };
    if (literal)
        return single(input, output);
    // A name that exists is that picture, whatever it holds ("issue#403.png").
    std::error_code ec;
    bool exists = input == "-"
                  || (std::filesystem::exists(input, ec) && !std::filesystem::is_directory(input, ec));
    if (exists && frames.empty() && chunk.empty()) {
        FramePattern out(output);
        if (out.isSequence())
            throw UsageError("the input '" + input + "' is one picture (a file of that name "
                             "exists), but the output '" + output + "' holds a frame field: write "
                             "%# for a '#' and %% for a '%' in a name, or give --literal-names "
                             "(--frames renders the input as a frame pattern)");
        return single(input, out.fileFor(0));
    }
    FramePattern in(input), out(output);
    if (!in.isSequence() && !out.isSequence())
        return single(in.fileFor(0), out.fileFor(0));
    if (in.isSequence() != out.isSequence())
        throw UsageError(std::string("the ") + (in.isSequence() ? "output" : "input")
                         + " must be a frame pattern too, such as shot.%04d.png");
    std::vector<long> list;
    if (frames.empty()) {
        list = in.framesOnDisk();
        if (list.empty())
            throw UsageError("no files match '" + input
                             + "'; give --frames to name the frames, such as --frames 1-240");
        std::vector<long> missing;
        for (size_t i = 1; i < list.size() && missing.size() <= kMaxFramesNamed; ++i)
            for (long f = list[i - 1] + 1; f < list[i] && missing.size() <= kMaxFramesNamed; ++f)
                missing.push_back(f);
        if (!missing.empty()) {
            std::string named = missing.size() > kMaxFramesNamed
                                    ? FormatFrameRange({missing.begin(),
                                                        missing.begin() + kMaxFramesNamed})
                                          + ", ..."
                                    : FormatFrameRange(missing);
            plan.notes.push_back("frames " + FormatFrameRange(list) + " of '" + input
                                 + "' are on disk; missing: " + named);
        }
    } else {
        list = ParseFrameRange(frames);
    }
    plan.sequence       = true;
    plan.sequenceFrames = list;
    if (!chunk.empty()) {
        plan.chunk = ParseChunk(chunk);
        list       = FramesOfChunk(list, *plan.chunk);
    }
    for (long f : list)
        plan.jobs.push_back({f, in.fileFor(f), out.fileFor(f)});
    return plan;
}



void
RefuseOutputsOverInputs(const FramePlan& plan)
{
    namespace fs = std::filesystem;
    std::vector<std::string> inputs;
    if (plan.sequence) {
        FramePattern in(plan.input);
        for (long f : plan.sequenceFrames)
            inputs.push_back(in.fileFor(f));
    } else {
        inputs.push_back(plan.input);
    }

    std::map<std::pair<dev_t, ino_t>, const std::string*> byInode;
    std::map<fs::path, const std::string*> byPath;
    for (const std::string& file : inputs) {
        std::error_code ec;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0)
            byInode.emplace(std::pair(st.st_dev, st.st_ino), &file);
        fs::path canonical = fs::weakly_canonical(file, ec);
        byPath.emplace(ec ? fs::path(file).lexically_normal() : canonical, &file);
    }
    for (const FrameJob& job : plan.jobs) {
        const std::string* same = nullptr;
        struct stat st {};
        if (::stat(job.output.c_str(), &st) == 0) {
            auto it = byInode.find(std::pair(st.st_dev, st.st_ino));
            if (it != byInode.end())
                same = it->second;
        }
        if (!same) {
            std::error_code ec;
            fs::path canonical = fs::weakly_canonical(job.output, ec);
            auto it = byPath.find(ec ? fs::path(job.output).lexically_normal() : canonical);
            if (it != byPath.end())
                same = it->second;
        }
        if (!same)
            continue;
        std::string files = "the output '" + job.output + "' is the input '" + *same
                            + "' (the same file)";
        if (plan.sequence)
            throw UsageError("the output pattern '" + plan.output
                             + "' would overwrite the input pattern '" + plan.input + "': "
                             + files);
        throw UsageError(files + "; refusing to overwrite an input");
    }
}



void
RemoveLeftTemporaries(FramePlan& plan)
{
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(plan.jobs.size());
    for (const FrameJob& job : plan.jobs)
        outputs.emplace_back(job.output);
    StaleTemporaries stale = RemoveStaleTemporaries(outputs);
    for (const StaleTemporary& t : stale.found)
        plan.notes.push_back(t.removed ? "removed " + t.path.string()
                                             + ", a temporary file left by a render that was "
                                               "killed: "
                                             + t.reason
                                       : "left " + t.path.string()
                                             + ", a temporary file of an earlier render: "
                                             + t.reason
                                             + "; delete it once nothing writes that output");
    // Another user's files are theirs: one note, whatever their number (a
    // shared folder may hold many, put there to fill the log).
    if (stale.ofOthers > 0)
        plan.notes.push_back(
            "left " + std::to_string(stale.ofOthers) + " file"
            + (stale.ofOthers == 1 ? "" : "s") + " named as temporary files of these outputs that "
            + (stale.ofOthers == 1 ? "belongs" : "belong") + " to another user, such as "
            + stale.firstOfOthers.string() + "; this render writes under other names");
}

std::vector<long>
FramesOf(const std::vector<FrameJob>& jobs)
{
    std::vector<long> frames;
    for (const auto& j : jobs)
        if (j.frame)
            frames.push_back(*j.frame);
    return frames;
}



std::string
ChunkText(const FramePlan& plan)
{
    std::string frames = FormatFrameRange(FramesOf(plan.jobs));
    return "chunk " + std::to_string(plan.chunk->index) + "/" + std::to_string(plan.chunk->count)
           + " (" + (frames.empty() ? "no frames" : "frames " + frames) + ", "
           + std::to_string(plan.jobs.size()) + " of " + std::to_string(plan.sequenceFrames.size())
           + ")";
}

}  // namespace tintpick
