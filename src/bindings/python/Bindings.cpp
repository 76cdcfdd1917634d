// Bindings.cpp: the extension module tintpick._tintpick.
//
// `Host` is one effect module loaded through the reference host, as the
// tintpick command loads it, with one session that every call shares;
// renders from many Python threads run at once on it. The Python package
// (tintpick/__init__.py) wraps it in the documented API: what is here takes
// the arguments, checks them, renders with the GIL released and hands back
// the result with its warnings, which the package passes to Python's
// `warnings`.

#include "ArrayArguments.h"
#include "ArrayFrames.h"
#include "CallsInFlight.h"
#include "ControlArguments.h"

#include "controls/ControlNames.h"
#include "render/CpuCount.h"
#include "render/FramePattern.h"
#include "render/LoadedModule.h"
#include "render/ModuleCrash.h"
#include "render/RenderPlan.h"
#include "render/RenderReport.h"
#include "render/Renderer.h"
#include "render/RunBudget.h"

#include "imagefiles/ImageFiles.h"
#include "imagefiles/codecs/SideLibrary.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace py = pybind11;

namespace tintpick::python {

namespace {

// The package's exception classes, handed over when it is imported; kept
// for the life of the process.
struct ErrorClasses {
    py::object error, moduleLoadError, renderError, fileError;
};
ErrorClasses* gErrors = nullptr;

// Text of ours as Python's str: file names are bytes that need not be
// UTF-8, and those that are not come through as Python's own file functions
// give them, each such byte a surrogate escape (os.fsencode gives it back).
py::str
Text(const std::string& text)
{
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "surrogateescape");
    if (!str)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

[[noreturn]] void
Raise(const py::object& type, const std::string& message)
{
    PyErr_SetObject(type.ptr(), Text(message).ptr());
    throw py::error_already_set();
}

[[noreturn]] void
RaiseValueError(const std::string& message)
{
    Raise(py::reinterpret_borrow<py::object>(PyExc_ValueError), message);
}

[[noreturn]] void
RaiseRenderError(const refhost::CommandError& e, const std::string& frame = "")
{
    py::object error = gErrors->renderError(Text(frame + "the module's " + ModuleErrorText(e)));
    error.attr("code")           = e.code();
    error.attr("module_message") = e.moduleMessage();
    PyErr_SetObject(gErrors->renderError.ptr(), error.ptr());
    throw py::error_already_set();
}

// After each frame of render_file: the C library's heap keeps the frames'
// freed buffers, and fragments, so that a long sequence grew with its length
// (24 frames of 4K on two threads: 930 MB, against 400 MB for four). The
// command keeps frame buffers out of the heap for the whole process; here
// the process is Python's, whose allocations are not ours to change, so the
// free pages go back to the system as each frame is done. Not under
// AddressSanitizer, whose allocator holds the heap: there glibc's
// malloc_trim walked arenas glibc had not set up, and a frame's worker
// crashed in it now and then.
void
GiveBackFreedFrames(size_t, const FrameOutcome&)
{
#ifndef __SANITIZE_ADDRESS__
    malloc_trim(0);
#endif
}

// A usage error or note of the command's in the terms of render_file's
// arguments.
std::string
PythonTerms(std::string message)
{
    // In this order: render_file has no literal_names (a name's '%' and '#'
    // are written %% and %#), and "--frames" becomes "frames=" last.
    for (auto [flag, argument] : {std::pair {", or give --literal-names ", " "},
                                  std::pair {"--memory-limit", "memory_limit"},
                                  std::pair {"--part", "part="},
                                  std::pair {"--frames '", "frames='"},
                                  std::pair {"--frames 1-240", "frames=\"1-240\""},
                                  std::pair {"--frames", "frames="}}) {
        const std::string f = flag;
        for (size_t at = message.find(f); at != std::string::npos; at = message.find(f, at))
            message.replace(at, f.size(), argument);
    }
    return message;
}

// A frame's failure names the option that chose what failed; its file
// names stay as they are.
std::string
FailureInPythonTerms(std::string message)
{
    const std::string flag = "(--part)";
    if (size_t at = message.rfind(flag); at != std::string::npos)
        message.replace(at, flag.size(), "(part=)");
    return message;
}

py::dict
ControlInfo(const refhost::ParamDefinition& d, size_t index)
{
    py::dict c;
    c["index"]    = index;
    c["id"]       = d.id;
    c["raw_name"] = d.name;
    c["keyword"]  = KeywordName(ShownName(d));
    c["kind"]     = refhost::KindName(d.kind);
    c["flags"]    = d.flags;
    if (auto* p = d.point()) {
        c["default"] = py::make_tuple(p->defaultX, p->defaultY);
    } else if (auto* s = d.slider()) {
        c["range"]        = py::make_tuple(s->allowedMinimum, s->allowedMaximum);
        c["slider_range"] = py::make_tuple(s->sliderMinimum, s->sliderMaximum);
        c["default"]      = s->defaultValue;
        c["precision"]    = s->precision;
        c["percent"]      = s->displayFlags == 1;
    } else if (auto* p = d.popup()) {
        c["default"] = p->defaultChoice;
        py::list choices;
        for (const std::string& choice : p->choices)
            choices.append(choice);
        c["choices"] = py::tuple(choices);
    } else if (auto* b = d.checkbox()) {
        c["default"] = b->defaultValue;
        c["label"]   = b->label;
    }
    return c;
}

}  // namespace



// Until `done()`: every 50 ms, with the GIL (unless Python is exiting),
// Python's signal handlers run (Ctrl-C raises KeyboardInterrupt in the main
// thread) and `cancel` (None, or anything with is_set(), as
// threading.Event) is asked; either asks the call to start no new frame.
template <typename Done>
void
WatchStops(ReleasedGil& released, std::atomic<int>& stop,
           std::optional<py::error_already_set>& interrupted, py::handle cancel, const Done& done)
{
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(done() ? 0 : 20));
        if (done() || stop.load() != kRunning)
            continue;
        released.withGil([&] {
            if (PyErr_CheckSignals() != 0) {
                interrupted.emplace();
                stop = kInterrupted;
                return;
            }
            if (cancel.is_none())
                return;
            py::object set = py::reinterpret_steal<py::object>(
                PyObject_CallMethod(cancel.ptr(), "is_set", nullptr));
            if (!set || PyObject_IsTrue(set.ptr()) == 1)
                stop = kCancelled;
            PyErr_Clear();
        });
    }
}

// Raises MemoryError when a render of arrays needs more than the memory
// limit leaves of it: the limit render_file keeps to, less what the
// process holds now.
void
CheckMemory(uint64_t need, size_t atOnce, uint64_t frame, uint64_t extra,
            const char* extraName, const std::string& memoryLimit)
{
    // The default limit takes reading the cgroup's files and the machine's
    // memory, some tens of microseconds: left out where the render is small
    // enough not to matter and no limit was set, so that a small call stays
    // a few microseconds.
    constexpr uint64_t kSmall = uint64_t(64) << 20;
    const char* variable      = std::getenv("TINTPICK_MEMORY_LIMIT");
    if (need < kSmall && memoryLimit.empty() && (variable == nullptr || *variable == 0))
        return;
    MemoryLimit limit;
    try {
        limit = ChooseMemoryLimit(memoryLimit);
    } catch (const UsageError& e) {
        throw py::value_error(PythonTerms(e.what()));
    }
    uint64_t held = ResidentBytes();
    if (held + need <= limit.bytes)
        return;
    std::string from = limit.from == "the default" ? "the default memory limit"
                       : limit.from == "--memory-limit" ? "memory_limit"
                                                        : limit.from;
    std::string parts = std::to_string(2 * atOnce) + " frames of " + FormatBytes(frame)
                        + " at 8 bits a channel";
    if (extra)
        parts += " and " + std::string(extraName) + " of " + FormatBytes(extra);
    PyErr_SetString(PyExc_MemoryError,
                    ("rendering needs " + FormatBytes(need) + " (" + parts + "), more than "
                     + from + " of " + FormatBytes(limit.bytes) + " leaves beside the "
                     + FormatBytes(held) + " this process holds; give memory_limit= (or set "
                     "TINTPICK_MEMORY_LIMIT) to allow more"
                     + (atOnce > 1 ? ", or render fewer frames at once (threads=)" : "")
                     + (extra && std::string(extraName) == "the result array"
                            ? ", or give out= to render into"
                            : ""))
                        .c_str());
    throw py::error_already_set();
}

class Host {
public:
    Host(const std::string& path, const std::string& localization)
    {
        try {
            m_loaded      = LoadModule(path, localization);
            m_definitions = m_loaded.session->definitions();
        } catch (const UsageError& e) {
            RaiseValueError(e.what());
        } catch (const ModuleFailure& e) {
            Raise(gErrors->moduleLoadError, e.what());
        } catch (const refhost::CommandError& e) {
            Raise(gErrors->moduleLoadError, "the module '" + path + "' does not give its controls: its "
                                                + ModuleErrorText(e));
        }
        m_tintpick = ModuleControls(m_definitions).isTintpick();
    }

    py::dict info()
    {
        std::shared_lock lock(m_open);
        CheckOpen();
        py::dict info;
        info["path"] = Text(m_loaded.module->path().string());
        py::list registrations;
        for (const refhost::Registration& r : m_loaded.module->registrations().entries) {
            py::dict entry;
            entry["name_key"]     = r.nameKey;
            entry["name"]         = DefaultOf(r.nameKey);
            entry["identifier"]   = r.identifierName;
            entry["category_key"] = r.categoryKey;
            entry["category"]     = DefaultOf(r.categoryKey);
            entry["entry_point"]  = r.entryPointName;
            entry["codes"] = py::make_tuple(r.fourCharCode, r.fixedCodeA, r.fixedCodeB, r.extraValue);
            registrations.append(entry);
        }
        info["registrations"] = registrations;
        refhost::AboutText about;
        try {
            about = m_loaded.session->about();
        } catch (const refhost::CommandError& e) {
            RaiseRenderError(e);
        }
        info["about"]     = about.rendered;
        info["about_raw"] = about.raw;
        py::list controls;
        for (size_t i = 0; i < m_definitions->size(); ++i)
            controls.append(ControlInfo((*m_definitions)[i], i + 1));
        info["controls"] = controls;
        info["tintpick"] = m_tintpick;
        return info;
    }

    // (result, warnings, stopped): stopped is "" or why a batch stopped
    // before its last frame ("cancelled", "closed").
    py::tuple render(py::handle pixels, py::handle controls, const py::dict& named,
                     py::handle out, py::handle downsampleArgument, bool premultiplied,
                     unsigned threads, const std::string& memoryLimit, py::handle cancel)
    {
        CheckOpen();
        py::array input = py::reinterpret_borrow<py::array>(pixels);
        if (!py::isinstance<py::array>(pixels))
            LayoutOf(pixels, "pixels");  // raises
        const bool batch   = input.ndim() == 4;
        const size_t count = batch ? size_t(input.shape(0)) : 1;
        if (batch && count == 0)
            throw py::value_error("pixels has shape " + ShapeText(input)
                                  + "; a batch holds 1 frame or more");
        std::vector<ArrayLayout> in;
        for (size_t t = 0; t < count; ++t) {
            py::array frame = batch ? py::array(input[py::int_(t)]) : input;
            in.push_back(LayoutOf(frame, batch ? "each frame of pixels" : "pixels"));
        }
        std::vector<ModuleControls> settings
            = batch ? ControlsForFrames(m_definitions, controls, named, downsampleArgument, count)
                    : std::vector<ModuleControls> {
                          ControlsFromArguments(m_definitions, controls, named, downsampleArgument)};

        py::array result;
        std::vector<ArrayLayout> into;
        if (!out.is_none()) {
            result = py::reinterpret_borrow<py::array>(out);
            if (!py::isinstance<py::array>(out))
                LayoutOf(out, "out");  // raises
            if (!result.dtype().equal(input.dtype()))
                throw py::type_error("out has dtype " + std::string(py::str(result.dtype()))
                                     + ", pixels " + std::string(py::str(input.dtype()))
                                     + "; they must be the same");
            if (ShapeText(result) != ShapeText(input))
                throw py::value_error("out has shape " + ShapeText(result) + ", pixels "
                                      + ShapeText(input) + "; they must be the same");
            if (!result.writeable())
                throw py::value_error("out is read-only; give a writable array, or none for a "
                                      "new one");
            for (size_t t = 0; t < count; ++t)
                into.push_back(LayoutOf(batch ? py::array(result[py::int_(t)]) : result, "out"));
        }
        // A frame is read whole before its result is written, so out may be
        // pixels itself; but the frames of a batch render in any order, and
        // an out that shares memory with pixels other than frame for frame
        // (pixels[::-1], or a view one frame along) would have a frame read
        // after another frame's result was written over it. Those frames
        // are read from copies taken first.
        std::vector<size_t> overwritten;
        if (batch && !out.is_none())
            overwritten = FramesOverwrittenByOthers(in, into);

        // More threads than the CPUs this process may use run as many as
        // those (an arena larger than the machine was refused by its
        // library with a warning, and past 2^24 crashed it).
        if (threads > 1)
            threads = std::min({threads, UsableCpus(),
                                unsigned(std::max(1, tbb::info::default_concurrency()))});

        // What the render holds beside the arrays, checked against the
        // memory limit render_file keeps to before anything is allocated.
        // (The CPUs are counted only for a batch or for threads= above 1:
        // reading them takes longer than a small render.)
        unsigned cpus  = threads ? threads : batch ? UsableCpus() : 1;
        size_t atOnce  = std::min<size_t>(count, cpus);
        uint64_t frame = uint64_t(in[0].width) * uint64_t(in[0].height) * 4;
        uint64_t extra = out.is_none() ? uint64_t(input.nbytes())
                                       : overwritten.size() * (uint64_t(input.nbytes()) / count);
        CheckMemory(2 * frame * atOnce + extra, atOnce, frame, extra,
                    out.is_none() ? "the result array" : "copies of the frames out overlaps",
                    memoryLimit);

        std::vector<py::array> copies;
        for (size_t u : overwritten) {
            copies.push_back(py::array(input[py::int_(u)]).attr("copy")());
            in[u] = LayoutOf(copies.back(), "each frame of pixels");
        }
        if (out.is_none()) {
            std::vector<py::ssize_t> shape(input.shape(), input.shape() + input.ndim());
            result = py::array(input.dtype(), shape);
            for (size_t t = 0; t < count; ++t)
                into.push_back(
                    LayoutOf(batch ? py::array(result[py::int_(t)]) : result, "out"));
        }

        std::vector<std::vector<std::string>> warnings(count);
        std::vector<std::optional<refhost::CommandError>> failures(count);
        std::atomic<int> stop {kRunning};
        std::atomic<size_t> started {0};
        std::optional<py::error_already_set> interrupted;
        CallInFlight call(this, &stop);
        {
            ReleasedGil release;
            std::shared_lock lock(m_open);
            if (!m_closing) {
                // threads= bounds the render to an arena of its own; without
                // it, the render runs in the caller's, on every CPU.
                std::optional<tbb::task_arena> arena;
                if (threads)
                    arena.emplace(int(threads));
                auto within = [&](auto&& work) {
                    if (arena)
                        arena->execute(work);
                    else
                        work();
                };
                auto one = [&](size_t t) {
                    const ArrayLayout& a = in[t];
                    int32_t width = int32_t(a.width), height = int32_t(a.height);
                    FrameBuffer source(width, height, &m_pool);
                    warnings[t] = InputWarnings(ArrayToFrame(a, premultiplied, source));
                    FrameBuffer rendered(width, height, &m_pool);
                    ImageBuffer layer = source.buffer(), destination = rendered.buffer();
                    PictureRequest request;
                    request.width  = width;
                    request.height = height;
                    PictureResult picture;
                    try {
                        RenderPicture(*m_loaded.session, settings[settings.size() == 1 ? 0 : t],
                                      request, layer, destination, picture);
                    } catch (const refhost::CommandError& e) {
                        failures[t] = e;
                        return;
                    }
                    warnings[t].insert(warnings[t].end(), picture.warnings.begin(),
                                       picture.warnings.end());
                    for (std::string& note : FrameToArray(rendered, premultiplied, into[t]))
                        warnings[t].push_back(std::move(note));
                };
                if (!batch) {
                    started = 1;
                    within([&] { one(0); });
                } else {
                    // Frames in parallel, each starting only while nothing
                    // asked to stop; this thread looks for Ctrl-C and the
                    // cancel event meanwhile, as render_file does.
                    std::atomic<bool> done {false};
                    std::thread worker([&] {
                        within([&] {
                            tbb::parallel_for(size_t(0), count, [&](size_t t) {
                                if (stop.load() != kRunning)
                                    return;
                                ++started;
                                one(t);
                            });
                        });
                        done = true;
                    });
                    WatchStops(release, stop, interrupted, cancel, [&] { return done.load(); });
                    worker.join();
                }
            }
        }
        if (started.load() == 0 && !batch)
            Raise(gErrors->error, ClosedText());
        if (interrupted)
            throw *interrupted;
        for (size_t t = 0; t < count; ++t)
            if (failures[t])
                RaiseRenderError(*failures[t], batch ? "frame " + std::to_string(t) + ": " : "");
        py::list shown;
        for (size_t t = 0; t < count; ++t)
            for (const std::string& w : warnings[t])
                shown.append(batch ? "frame " + std::to_string(t) + ": " + w : w);
        std::string stopped;
        if (batch && started.load() < count)
            stopped = stop.load() == kClosed || m_closing ? "closed" : "cancelled";
        return py::make_tuple(result, shown, stopped, started.load());
    }

    // (report as JSON, warnings, failures as (message, input, output));
    // raises what stopped it.
    py::tuple renderFile(const std::string& input, const std::string& output, py::handle controls,
                         const py::dict& named, const std::string& frames, unsigned threads,
                         bool noOverwrite, const std::string& depthName,
                         py::handle downsampleArgument, const std::string& part,
                         const std::string& memoryLimit, py::handle cancel)
    {
        CheckOpen();
        ModuleControls effect
            = ControlsFromArguments(m_definitions, controls, named, downsampleArgument);
        std::optional<Depth> depth = ParseDepth(depthName);
        if (!depth)
            RaiseValueError("depth takes 'same', '8', '16', 'half' or 'float'; got '"
                                  + depthName + "'");
        // As the command plans a render, before anything renders.
        RenderRequest request;
        request.input        = input;
        request.output       = output;
        request.frames       = frames;
        request.depth        = *depth;
        request.part         = part;
        request.memoryLimit  = memoryLimit;
        request.threads      = threads;
        request.skipExisting = noOverwrite;
        request.fillColours  = true;
        RenderPlan plan;
        try {
            plan = PlanRender(request);
        } catch (const UsageError& e) {
            RaiseValueError(PythonTerms(e.what()));
        } catch (const PatternError& e) {
            RaiseValueError(PythonTerms(e.what()));
        }

        // The heap's own threshold for mapping a block rises to the largest
        // block freed, after which frames' codec buffers come from arenas
        // that keep them: the process held twice the memory limit. The
        // command fixes the threshold at 1 MiB for its whole run; here it is
        // fixed for the rest of the process at the first render_file (each
        // block of 1 MiB or more mapped and unmapped on its own, as before
        // the heap first adapted; NumPy's large arrays are such blocks).
        static std::once_flag bounded;
        std::call_once(bounded, KeepFrameMemoryBounded);

        std::string report;
        std::vector<std::string> runNotes;
        std::vector<FrameOutcome> outcomes;
        std::exception_ptr crashed;
        std::optional<py::error_already_set> interrupted;
        std::optional<UsageError> refused;
        bool closed = false;
        std::atomic<int> stop {kRunning};
        // A cancel event set before the call starts no frame, and the
        // report says so of each.
        if (!cancel.is_none() && py::bool_(cancel.attr("is_set")()))
            stop = kCancelled;
        CallInFlight call(this, &stop);
        {
            ReleasedGil release;
            FileSignals signals;  // SIGTERM and SIGHUP leave no temporaries
            CrashReport crash;    // nor does a crash in the module
            std::shared_lock lock(m_open);
            // The render_file calls in flight share the CPUs and one memory
            // budget, as the frames of one run of the command do.
            std::optional<RunShare> share;
            try {
                if (!m_closing)
                    share.emplace(plan);
            } catch (const UsageError& e) {
                refused = e;
            }
            if (m_closing) {
                closed = true;
            } else if (share) {
                RenderEvents events;
                events.frameDone = GiveBackFreedFrames;
                std::atomic<bool> done {false};
                auto start = std::chrono::steady_clock::now();
                std::thread worker([&] {
                    try {
                        outcomes = RenderAll(*m_loaded.session, effect, plan, *share, events,
                                             &stop);
                    } catch (...) {
                        crashed = std::current_exception();
                    }
                    done = true;
                });
                // Ctrl-C, the cancel event, close() and Python's exit start
                // no new frame; those in flight finish.
                WatchStops(release, stop, interrupted, cancel, [&] { return done.load(); });
                worker.join();
                double elapsed = std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
                if (!crashed)
                    report = RenderReport(m_loaded.module->path().string(), effect, plan.frames,
                                          outcomes, *share, elapsed, "");
                // What the command notes of the whole run.
                if (!share->note().empty())
                    runNotes.push_back(share->note());
                std::string atOnce = share->framesAtOnceNote(share->threads().frames);
                if (!atOnce.empty())
                    runNotes.push_back(atOnce);
            }
        }
        if (closed)
            Raise(gErrors->error, ClosedText());
        if (refused)
            RaiseValueError(PythonTerms(refused->what()));
        if (crashed)
            std::rethrow_exception(crashed);
        if (interrupted)
            throw *interrupted;

        py::list warnings, failures;
        // The plan's notes, as the command prints them: the frames of a
        // pattern found on disk and those missing among them.
        for (const std::string& n : plan.frames.notes)
            warnings.append(Text(PythonTerms(n)));
        for (const std::string& n : runNotes)
            warnings.append(Text(PythonTerms(n)));
        // Once for the run, as the command notes them.
        bool depthSaid = false, partSaid = false;
        for (const FrameOutcome& o : outcomes) {
            if (!o.inputDepth.empty() && !depthSaid) {
                depthSaid = true;
                warnings.append("processed at 8 bits per channel; input is " + o.inputDepth);
            }
            if (o.parts > 1 && o.ok() && !partSaid) {
                partSaid = true;
                warnings.append(Text("rendering part " + std::to_string(o.part)
                                     + (o.partName.empty() ? "" : " ('" + o.partName + "')")
                                     + " of the input's " + std::to_string(o.parts)
                                     + " parts (part= chooses)"));
            }
        }
        for (const FrameOutcome& o : outcomes) {
            for (const std::string& w : o.warnings)
                warnings.append(Text(w));
            for (const std::string& n : o.notes)
                warnings.append(Text(FrameName(o.job) + ": " + PythonTerms(n)));
            // A file's error names the file; a frame's is said to be of that frame.
            if (o.status == FrameStatus::Failed)
                failures.append(py::make_tuple(
                    Text(FailureInPythonTerms(o.job.frame ? FrameName(o.job) + ": " + o.error
                                                          : o.error)),
                    Text(o.job.input), Text(o.job.output)));
        }
        std::string stopped;
        for (const FrameOutcome& o : outcomes)
            if (o.status == FrameStatus::NotStarted)
                stopped = stop.load() == kClosed ? "closed" : "cancelled";
        return py::make_tuple(Text(report), warnings, failures, stopped);
    }

    // New calls are refused from the start; the calls in flight start no
    // new frame, finish those in flight, and then the module is released.
    void close()
    {
        m_closing = true;
        CallInFlight::StopAll(this, kClosed);
        ReleasedGil release;
        std::unique_lock lock(m_open);
        if (!m_closed)
            m_loaded.session->close();
        m_closed = true;
        m_pool.clear();
    }

    // Gives the frames' storage kept for the next render back to the system.
    void freeMemory()
    {
        ReleasedGil release;
        m_pool.clear();
        malloc_trim(0);
    }

private:
    void CheckOpen() const
    {
        if (m_closing)
            Raise(gErrors->error, ClosedText());
    }

    std::string ClosedText() const
    {
        return "the module '" + m_loaded.module->path().string() + "' is closed";
    }

    LoadedModule m_loaded;
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_definitions;
    bool m_tintpick = false;
    std::shared_mutex m_open;
    std::atomic<bool> m_closing {false};
    bool m_closed = false;
    FramePool m_pool;
};

}  // namespace tintpick::python



PYBIND11_MODULE(_tintpick, m)
{
    using tintpick::python::Host;
    m.doc() = "The compiled part of the tintpick package; use the package itself.";
    m.def(
        "_set_errors",
        [](py::object error, py::object moduleLoadError, py::object renderError,
           py::object fileError) {
            tintpick::python::gErrors = new tintpick::python::ErrorClasses {
                std::move(error), std::move(moduleLoadError), std::move(renderError),
                std::move(fileError)};
        });
    m.def("_set_library_folder",
          [](const std::string& folder) { tintpick::SetSideLibraryFolder(folder); });
    py::class_<Host>(m, "Host")
        .def(py::init<const std::string&, const std::string&>(), py::arg("path"),
             py::arg("localization"))
        .def("info", &Host::info)
        .def("render", &Host::render, py::arg("pixels"), py::arg("controls"), py::arg("named"),
             py::arg("out"), py::arg("downsample"), py::arg("premultiplied"), py::arg("threads"),
             py::arg("memory_limit"), py::arg("cancel"))
        .def("render_file", &Host::renderFile, py::arg("input"), py::arg("output"),
             py::arg("controls"), py::arg("named"), py::arg("frames"), py::arg("threads"),
             py::arg("no_overwrite"), py::arg("depth"), py::arg("downsample"), py::arg("part"),
             py::arg("memory_limit"), py::arg("cancel"))
        .def("close", &Host::close)
        .def("free_memory", &Host::freeMemory);
    m.def("_shutdown", &tintpick::python::Shutdown);
}
