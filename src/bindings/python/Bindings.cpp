// Bindings.cpp: the extension module tintpick._tintpick.
//
// `Host` is one effect module loaded through the reference host, as the
// tintpick command loads it, with one session that every call shares;
// renders from many Python threads run at once on it. The Python package
// (tintpick/__init__.py) wraps it in the documented API: what is here takes
// the arguments, checks them, renders with the GIL released and hands back
// the result with its warnings, which the package passes to Python's
// `warnings`.

#include "ArrayFrames.h"
#include "ControlArguments.h"

#include "Command.h"
#include "CpuCount.h"
#include "FramePattern.h"
#include "Renderer.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/codecs/SideLibrary.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <malloc.h>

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

// Frames are at most this many pixels on a side, as the command reads them.
constexpr int64_t kMaxSide = 65535;

// The package's exception classes, handed over when it is imported; kept
// for the life of the process.
struct ErrorClasses {
    py::object error, moduleLoadError, renderError, fileError;
};
ErrorClasses* gErrors = nullptr;

[[noreturn]] void
Raise(const py::object& type, const std::string& message)
{
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void
RaiseRenderError(const refhost::CommandError& e)
{
    py::object error = gErrors->renderError("the module's " + ModuleErrorText(e));
    error.attr("code")           = e.code();
    error.attr("module_message") = e.moduleMessage();
    PyErr_SetObject(gErrors->renderError.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string
ShapeText(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// The layout of `object`, which must be a NumPy array of a shape and type
// the effect takes.
ArrayLayout
LayoutOf(py::handle object, const char* what)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(what) + " must be a NumPy array; got "
                             + std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array a = py::reinterpret_borrow<py::array>(object);
    ArrayLayout layout;
    if (py::isinstance<py::array_t<uint8_t>>(a))
        layout.type = SampleType::UInt8;
    else if (py::isinstance<py::array_t<uint16_t>>(a))
        layout.type = SampleType::UInt16;
    else if (py::isinstance<py::array_t<float>>(a))
        layout.type = SampleType::Float;
    else
        throw py::type_error(std::string(what) + " has dtype " + std::string(py::str(a.dtype()))
                             + "; expected uint8, uint16 or float32 in this machine's byte order");
    bool shaped = a.ndim() == 2 || (a.ndim() == 3 && (a.shape(2) == 3 || a.shape(2) == 4));
    if (!shaped)
        throw py::value_error(std::string(what) + " has shape " + ShapeText(a)
                              + "; expected (H, W, 4) RGBA, (H, W, 3) RGB or (H, W) grey");
    layout.height   = a.shape(0);
    layout.width    = a.shape(1);
    layout.channels = a.ndim() == 2 ? 1 : int(a.shape(2));
    if (layout.height < 1 || layout.width < 1 || layout.height > kMaxSide || layout.width > kMaxSide)
        throw py::value_error(std::string(what) + " has shape " + ShapeText(a)
                              + "; a picture has 1 to 65535 pixels on a side");
    layout.data         = static_cast<std::byte*>(const_cast<void*>(a.data()));
    layout.rowStride    = a.strides(0);
    layout.pixelStride  = a.strides(1);
    layout.sampleStride = a.ndim() == 3 ? a.strides(2) : 0;
    return layout;
}

// What the render_file calls in flight share, as the frames of one run of
// the command share it: the CPUs (each call's frames and codec threads come
// from the CPUs divided by the calls running when it starts, as the command
// divides them between its frames), one memory budget for all their frames
// (made by the first call, from its memory limit, and kept while any runs),
// and the part of a multi-part file to read, which the image-file library
// takes from a process-wide setting (calls for another part wait until
// those in flight are done).
class FileCalls {
public:
    class Entered {
    public:
        // Throws UsageError for a memory limit below what the process holds.
        Entered(FileCalls& calls, const std::string& part, const std::string& memoryLimit)
            : m_calls(calls)
        {
            std::unique_lock lock(calls.m_mutex);
            calls.m_changed.wait(lock, [&] { return calls.m_inFlight == 0 || calls.m_part == part; });
            if (calls.m_inFlight == 0) {
                // The output's library is loaded by now, so what the
                // process holds before the first frame includes it.
                calls.m_memory = PlanMemory(memoryLimit, ReadLimits {}.maxPixels);
                calls.m_budget = std::make_unique<MemoryBudget>(calls.m_memory.frames,
                                                                calls.m_memory.text());
                if (GeneralCodecLoaded())
                    calls.m_budget->takeForGood("general", 0);
                calls.m_part = part;
                SetPartToRead(part);
            }
            ++calls.m_inFlight;
            m_cpus = std::max(1u, UsableCpus() / calls.m_inFlight);
        }
        ~Entered()
        {
            std::lock_guard lock(m_calls.m_mutex);
            if (--m_calls.m_inFlight == 0)
                m_calls.m_budget.reset();
            m_calls.m_changed.notify_all();
        }
        Entered(const Entered&)            = delete;
        Entered& operator=(const Entered&) = delete;
        // This call's share of the CPUs.
        unsigned cpus() const { return m_cpus; }
        const RunMemory& memory() const { return m_calls.m_memory; }
        MemoryBudget& budget() const { return *m_calls.m_budget; }

    private:
        FileCalls& m_calls;
        unsigned m_cpus = 1;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_inFlight = 0;
    std::string m_part;
    RunMemory m_memory;
    std::unique_ptr<MemoryBudget> m_budget;
};
FileCalls gFileCalls;

// Renders `input` into `output` through the session, as Session::render
// does with frames of its own.
void
RenderBuffers(refhost::Session& session, const std::vector<refhost::ParamDefinition>& definitions,
              const ImageBuffer& input, ImageBuffer& output, const refhost::ControlValues& values,
              refhost::Downsample downsample)
{
    std::vector<ParamRecord> records = refhost::BuildParamRecords(definitions, values);
    records[0].u.layer = input;
    std::vector<ParamRecord*> params;
    params.reserve(records.size() + 1);
    for (ParamRecord& r : records)
        params.push_back(&r);
    params.push_back(nullptr);  // past the last parameter
    refhost::CommandResult result = session.runCommand(CmdRender, params.data(), &output, downsample);
    if (result.code != ErrNone)
        throw refhost::CommandError(CmdRender, result.code,
                                    (result.out.flags & OutFlagErrorMessage) ? result.message()
                                                                             : "");
}

// After each frame of render_file: the C library's heap keeps the frames'
// freed buffers, and fragments, so that a long sequence grew with its length
// (24 frames of 4K on two threads: 930 MB, against 400 MB for four). The
// command keeps frame buffers out of the heap for the whole process; here
// the process is Python's, whose allocations are not ours to change, so the
// free pages go back to the system as each frame is done.
void
GiveBackFreedFrames(const FrameOutcome&)
{
    malloc_trim(0);
}

// A usage error of the command's in the terms of render_file's arguments.
std::string
PythonTerms(std::string message)
{
    const std::string flag = "--memory-limit";
    if (message.compare(0, flag.size(), flag) == 0)
        message.replace(0, flag.size(), "memory_limit");
    return message;
}

std::string
FrameName(const FrameJob& job)
{
    return job.frame ? "frame " + std::to_string(*job.frame) : job.input;
}

py::dict
ControlInfo(const refhost::ParamDefinition& d, size_t index)
{
    py::dict c;
    c["index"]    = index;
    c["id"]       = d.id;
    c["raw_name"] = d.name;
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



class Host {
public:
    Host(const std::string& path, const std::string& localization)
    {
        CommonOptions common;
        common.module       = path;
        common.localization = localization;
        try {
            m_loaded      = LoadModule(common);
            m_definitions = m_loaded.session->definitions();
        } catch (const UsageError& e) {
            throw py::value_error(e.what());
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
        info["path"] = m_loaded.module->path().string();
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

    // (result, warnings)
    py::tuple render(py::handle pixels, py::handle controls, const py::dict& named,
                     py::handle out, py::handle downsampleArgument, bool premultiplied)
    {
        ModuleControls settings
            = ControlsFromArguments(m_definitions, controls, named, downsampleArgument);
        ArrayLayout in = LayoutOf(pixels, "pixels");
        py::array input = py::reinterpret_borrow<py::array>(pixels);
        py::array result;
        if (out.is_none()) {
            std::vector<py::ssize_t> shape(input.shape(), input.shape() + input.ndim());
            result = py::array(input.dtype(), shape);
        } else {
            if (!py::isinstance<py::array>(out))
                throw py::type_error("out must be a NumPy array; got "
                                     + std::string(py::str(py::type::handle_of(out).attr("__name__"))));
            result = py::reinterpret_borrow<py::array>(out);
        }
        ArrayLayout outLayout = LayoutOf(result, "out");
        if (!out.is_none()) {
            if (outLayout.type != in.type)
                throw py::type_error("out has dtype " + std::string(py::str(result.dtype()))
                                     + ", pixels " + std::string(py::str(input.dtype()))
                                     + "; they must be the same");
            if (ShapeText(result) != ShapeText(input))
                throw py::value_error("out has shape " + ShapeText(result) + ", pixels "
                                      + ShapeText(input) + "; they must be the same");
            if (!result.writeable())
                throw py::value_error("out is read-only; give a writable array, or none for a "
                                      "new one");
        }

        std::vector<std::string> warnings;
        std::optional<refhost::CommandError> failure;
        bool closed = false;
        {
            py::gil_scoped_release release;
            std::shared_lock lock(m_open);
            if (m_closed) {
                closed = true;
            } else {
                int32_t width = int32_t(in.width), height = int32_t(in.height);
                FrameBuffer frame(width, height, &m_pool);
                long clipped = ArrayToFrame(in, premultiplied, frame);
                if (clipped > 0)
                    warnings.push_back(std::to_string(clipped)
                                       + " pixels hold values outside 0..1, clipped to 0..1");
                ResolvedControls resolved = settings.resolve(std::nullopt, width, height);
                // A full blend copies the input; nothing is sampled then.
                if (m_tintpick && std::lround(resolved.blend * 65536) < 0xFFFF) {
                    std::string warning = EmptyDiscWarning(frame.buffer(), resolved);
                    if (!warning.empty())
                        warnings.push_back(warning);
                }
                FrameBuffer rendered(width, height, &m_pool);
                ImageBuffer source = frame.buffer(), destination = rendered.buffer();
                try {
                    RenderBuffers(*m_loaded.session, *m_definitions, source, destination,
                                  resolved.values, resolved.downsample);
                } catch (const refhost::CommandError& e) {
                    failure = e;
                }
                if (!failure)
                    for (std::string& note : FrameToArray(rendered, premultiplied, outLayout))
                        warnings.push_back(std::move(note));
            }
        }
        if (closed)
            Raise(gErrors->error, ClosedText());
        if (failure)
            RaiseRenderError(*failure);
        py::list shown;
        for (const std::string& w : warnings)
            shown.append(w);
        return py::make_tuple(result, shown);
    }

    // (report as JSON, warnings, failures); raises what stopped it.
    py::tuple renderFile(const std::string& input, const std::string& output, py::handle controls,
                         const py::dict& named, const std::string& frames, unsigned threads,
                         bool noOverwrite, const std::string& depthName,
                         py::handle downsampleArgument, const std::string& part,
                         const std::string& memoryLimit)
    {
        ModuleControls effect
            = ControlsFromArguments(m_definitions, controls, named, downsampleArgument);
        std::optional<Depth> depth = ParseDepth(depthName);
        if (!depth)
            throw py::value_error("depth takes 'same', '8', '16', 'half' or 'float'; got '"
                                  + depthName + "'");
        // As the command does before anything renders.
        FramePlan plan;
        try {
            plan = PlanFrames(input, output, frames, "");
            RefuseOutputsOverInputs(plan);
            RemoveLeftTemporaries(plan);
            if (!plan.jobs.empty()) {
                std::string problem = CheckWritable(plan.jobs.front().output, *depth);
                if (!problem.empty())
                    throw UsageError(plan.jobs.front().output + ": cannot write: " + problem);
            }
            if (!memoryLimit.empty())
                ChooseMemoryLimit(memoryLimit);  // a malformed size, before anything is read
        } catch (const UsageError& e) {
            throw py::value_error(PythonTerms(e.what()));
        } catch (const PatternError& e) {
            throw py::value_error(e.what());
        }

        RenderSettings renderSettings;
        renderSettings.wantFillColour = true;
        renderSettings.skipExisting   = noOverwrite;
        renderSettings.depth          = *depth;
        if (!plan.jobs.empty()) {
            std::string problem;
            renderSettings.output = TraitsFor(plan.jobs.front().output, problem);
        }
        ThreadBudget threadBudget;
        std::string report;

        std::vector<FrameOutcome> outcomes;
        std::exception_ptr crashed;
        std::optional<py::error_already_set> interrupted;
        std::optional<UsageError> refused;
        bool closed = false;
        {
            py::gil_scoped_release release;
            std::shared_lock lock(m_open);
            std::optional<FileCalls::Entered> entered;
            try {
                if (!m_closed)
                    entered.emplace(gFileCalls, part, memoryLimit);
            } catch (const UsageError& e) {
                refused = e;
            }
            if (m_closed) {
                closed = true;
            } else if (entered) {
                threadBudget = SplitThreads(plan.jobs.size(), threads, entered->cpus());
                renderSettings.threads = threadBudget.frames;
                renderSettings.memory  = &entered->budget();
                SetCodecThreads(threadBudget.codecThreads,
                                threadBudget.frames * threadBudget.codecThreads);
                std::atomic<int> stop {0};
                std::mutex mutex;
                std::condition_variable finished;
                bool done  = false;
                auto start = std::chrono::steady_clock::now();
                std::thread worker([&] {
                    try {
                        outcomes = RenderAll(*m_loaded.session, effect, renderSettings,
                                             plan.jobs, GiveBackFreedFrames, &stop);
                    } catch (...) {
                        crashed = std::current_exception();
                    }
                    std::lock_guard guard(mutex);
                    done = true;
                    finished.notify_all();
                });
                // Python's signal handlers run only on the main thread with
                // the GIL: look in now and then, and on Ctrl-C start no new
                // frame, let those in flight finish, then raise.
                std::unique_lock wait(mutex);
                while (!finished.wait_for(wait, std::chrono::milliseconds(50), [&] { return done; })) {
                    if (interrupted)
                        continue;
                    wait.unlock();
                    {
                        py::gil_scoped_acquire acquire;
                        if (PyErr_CheckSignals() != 0) {
                            interrupted.emplace();
                            stop = 1;
                        }
                    }
                    wait.lock();
                }
                wait.unlock();
                worker.join();
                double elapsed = std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
                if (!crashed)
                    report = RenderReport(m_loaded, effect, plan, outcomes, threadBudget,
                                          elapsed, entered->memory(), entered->budget());
            }
        }
        if (closed)
            Raise(gErrors->error, ClosedText());
        if (refused)
            throw py::value_error(PythonTerms(refused->what()));
        if (crashed)
            std::rethrow_exception(crashed);
        if (interrupted)
            throw *interrupted;

        py::list warnings, failures;
        for (const FrameOutcome& o : outcomes) {
            for (const std::string& w : o.warnings)
                warnings.append(w);
            for (const std::string& n : o.notes)
                warnings.append(FrameName(o.job) + ": " + n);
            // A file's error names the file; a frame's is said to be of that frame.
            if (o.status == FrameStatus::Failed)
                failures.append(o.job.frame ? FrameName(o.job) + ": " + o.error : o.error);
        }
        return py::make_tuple(report, warnings, failures);
    }

    void close()
    {
        py::gil_scoped_release release;
        std::unique_lock lock(m_open);
        if (!m_closed)
            m_loaded.session->close();
        m_closed = true;
        m_pool.clear();
    }

private:
    void CheckOpen() const
    {
        if (m_closed)
            Raise(gErrors->error, ClosedText());
    }

    std::string ClosedText() const
    {
        return "the module '" + m_loaded.module->path().string() + "' is closed";
    }

    Loaded m_loaded;
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_definitions;
    bool m_tintpick = false;
    std::shared_mutex m_open;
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
             py::arg("out"), py::arg("downsample"), py::arg("premultiplied"))
        .def("render_file", &Host::renderFile, py::arg("input"), py::arg("output"),
             py::arg("controls"), py::arg("named"), py::arg("frames"), py::arg("threads"),
             py::arg("no_overwrite"), py::arg("depth"), py::arg("downsample"), py::arg("part"),
             py::arg("memory_limit"))
        .def("close", &Host::close);
}
