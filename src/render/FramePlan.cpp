// FramePlan.cpp: the frames of a render, and its outputs checked against
// its inputs.

#include "render/FramePlan.h"

#include "controls/UsageError.h"
#include "imagefiles/safewrite/StaleTemporaries.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>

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



FrameJobs::FrameJobs(std::initializer_list<FrameJob> one)
{
    if (one.size() > 1)
        throw std::logic_error("FrameJobs holds one file's job, or a sequence's");
    if (one.size() == 1)
        m_single = *one.begin();
}

FrameJobs::FrameJobs(FramePattern input, FramePattern output, FrameList frames)
    : m_input(std::move(input)), m_output(std::move(output)), m_frames(std::move(frames))
{
}

FrameJob
FrameJobs::operator[](size_t index) const
{
    FrameJob job = m_single ? *m_single
                            : FrameJob {m_frames[index], m_input->fileFor(m_frames[index]),
                                        m_output->fileFor(m_frames[index])};
    if (!m_base.empty()) {
        auto absolute = [&](const std::string& name) {
            return name == "-" ? name : (std::filesystem::path(m_base) / name).string();
        };
        job.inputFile  = absolute(job.input);
        job.outputFile = absolute(job.output);
    }
    return job;
}

void
FrameJobs::resolveFiles()
{
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    m_base = ec ? std::string() : here.string();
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
        plan.jobs = FrameJobs {FrameJob {std::nullopt, in, out}};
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
    FrameList list;
    if (frames.empty()) {
        std::vector<long> onDisk = in.framesOnDisk();
        if (onDisk.empty())
            throw UsageError("no files match '" + input
                             + "'; give --frames to name the frames, such as --frames 1-240");
        std::vector<long> missing;
        for (size_t i = 1; i < onDisk.size() && missing.size() <= kMaxFramesNamed; ++i)
            for (long f = onDisk[i - 1] + 1; f < onDisk[i] && missing.size() <= kMaxFramesNamed; ++f)
                missing.push_back(f);
        list = FrameList::Of(onDisk);
        if (!missing.empty()) {
            std::string named = missing.size() > kMaxFramesNamed
                                    ? FormatFrameRange(std::vector<long>(
                                          missing.begin(), missing.begin() + kMaxFramesNamed))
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
    plan.jobs = FrameJobs(in, out, std::move(list));
    return plan;
}



namespace {

// The frames of `pattern` (whose frame field is not in a folder's name)
// that are in `frames` and whose files exist, with their device and inode:
// one listing of the folder, one stat for each file that is there.
std::map<std::pair<dev_t, ino_t>, std::string>
FilesOnDisk(const FramePattern& pattern, const FrameList& frames)
{
    std::map<std::pair<dev_t, ino_t>, std::string> files;
    const std::string prefix = pattern.folderText();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pattern.folder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = prefix + it->path().filename().string();
        std::optional<long> frame = pattern.frameOf(name);
        struct stat st {};
        if (frame && frames.contains(*frame) && ::stat(name.c_str(), &st) == 0)
            files.emplace(std::pair(st.st_dev, st.st_ino), name);
    }
    return files;
}

std::filesystem::path
SamePath(const std::string& file)
{
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
    return ec ? std::filesystem::path(file).lexically_normal() : canonical;
}

[[noreturn]] void
RefuseOver(const FramePlan& plan, const std::string& output, const std::string& input)
{
    std::string files = "the output '" + output + "' is the input '" + input + "' (the same file)";
    if (plan.sequence)
        throw UsageError("the output pattern '" + plan.output + "' would overwrite the input pattern '"
                         + plan.input + "': " + files);
    throw UsageError(files + "; refusing to overwrite an input");
}

}  // namespace



void
RefuseOutputsOverInputs(const FramePlan& plan)
{
    namespace fs = std::filesystem;
    const FrameJobs& jobs = plan.jobs;
    if (jobs.isSequence() && !jobs.inputPattern().frameInFolderName()
        && !jobs.outputPattern().frameInFolderName()) {
        // An output that exists and is an input that exists (the same
        // file, through any link); and patterns that name the same files,
        // for inputs that are yet to come.
        auto inputs = FilesOnDisk(jobs.inputPattern(), plan.sequenceFrames);
        for (const auto& [id, output] : FilesOnDisk(jobs.outputPattern(), jobs.frames()))
            if (auto same = inputs.find(id); same != inputs.end())
                RefuseOver(plan, output, same->second);
        for (size_t i : {size_t(0), jobs.size() / 2, jobs.size() - 1}) {
            if (jobs.empty())
                break;
            FrameJob job = jobs[i];
            if (SamePath(job.output) == SamePath(job.input))
                RefuseOver(plan, job.output, job.input);
        }
        return;
    }

    // One file, or frames in folders of their own: each job is looked at.
    std::vector<std::string> inputs;
    if (plan.sequence) {
        const FramePattern& in = jobs.inputPattern();
        for (const FrameList::Span& span : plan.sequenceFrames.spans())
            for (size_t k = 0; k < span.count; ++k)
                inputs.push_back(in.fileFor(span.first + span.step * long(k)));
    } else {
        inputs.push_back(plan.input);
    }
    std::map<std::pair<dev_t, ino_t>, const std::string*> byInode;
    std::map<fs::path, const std::string*> byPath;
    for (const std::string& file : inputs) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0)
            byInode.emplace(std::pair(st.st_dev, st.st_ino), &file);
        byPath.emplace(SamePath(file), &file);
    }
    for (const FrameJob& job : jobs) {
        const std::string* same = nullptr;
        struct stat st {};
        if (::stat(job.output.c_str(), &st) == 0)
            if (auto it = byInode.find(std::pair(st.st_dev, st.st_ino)); it != byInode.end())
                same = it->second;
        if (!same)
            if (auto it = byPath.find(SamePath(job.output)); it != byPath.end())
                same = it->second;
        if (same)
            RefuseOver(plan, job.output, *same);
    }
}



void
RemoveLeftTemporaries(FramePlan& plan)
{
    const FrameJobs& jobs = plan.jobs;
    StaleTemporaries stale;
    if (jobs.isSequence() && !jobs.outputPattern().frameInFolderName()) {
        // The output folder listed once: a temporary file's NAME is an
        // output's when it is the file name of one of the frames, or (cut
        // to fit the folder's longest name) the start of one.
        const FramePattern& out = jobs.outputPattern();
        const std::string prefix = out.folderText();
        stale = RemoveStaleTemporaries(out.folder(), [&](const std::string& stem, size_t nameMax) {
            if (std::optional<long> frame = out.frameOf(prefix + stem))
                return jobs.frames().contains(*frame);
            // Not cut: a whole name that is no output's.
            const size_t room = TemporaryStem(std::string(nameMax, 'x'), nameMax).size();
            if (jobs.empty() || stem.size() + 3 < room)
                return false;
            auto cut = [&](const FrameJob& job) {
                return TemporaryStem(std::filesystem::path(job.output).filename().string(),
                                     nameMax);
            };
            // Cut before the frame number, all frames share it; cut within
            // it, the frames are asked one by one.
            if (cut(jobs.front()) == stem)
                return true;
            for (const FrameJob& job : jobs)
                if (cut(job) == stem)
                    return true;
            return false;
        });
    } else {
        std::vector<std::filesystem::path> outputs;
        for (const FrameJob& job : jobs)
            outputs.emplace_back(job.output);
        stale = RemoveStaleTemporaries(outputs);
    }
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

const FrameList&
FramesOf(const FrameJobs& jobs)
{
    return jobs.frames();
}



std::string
ChunkText(const FramePlan& plan)
{
    std::string frames = FormatFrameRange(plan.jobs.frames());
    return "chunk " + std::to_string(plan.chunk->index) + "/" + std::to_string(plan.chunk->count)
           + " (" + (frames.empty() ? "no frames" : "frames " + frames) + ", "
           + std::to_string(plan.jobs.size()) + " of " + std::to_string(plan.sequenceFrames.size())
           + ")";
}

}  // namespace tintpick
