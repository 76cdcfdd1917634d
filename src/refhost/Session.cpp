// Session.cpp: the lifecycle and the commands.

#include "refhost/Session.h"

#include "refhost/BoundedText.h"
#include "refhost/HostErrors.h"
#include "refhost/Markup.h"
#include "refhost/ModuleCall.h"
#include "refhost/SessionState.h"

#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <sstream>

namespace refhost {

namespace {

// Carries a session from global init to global release through one path into the module.
// runCommand builds a fresh context, calls the module's entry with it and returns the code and a
// copy of the output record. The lifecycle methods and the typed commands wrap it: init, define
// params, render and About turn a non-zero code into CommandError, while close only reports one.
// Global init must come first, because it supplies the global-data handle that later commands
// receive. The parameter definitions are shared between threads under definitionsMutex, and render
// fetches them before it builds its records.
std::string
CommandErrorText(EffectCommand command, ErrorCode code, const std::string& message)
{
    std::string text = CommandName(command) + " command failed with code "
                       + std::to_string(code) + " (" + HostErrorName(code) + ")";
    if (!message.empty())
        text += ": " + message;
    return text;
}

}  // namespace



std::string
CommandName(EffectCommand command)
{
    switch (command) {
    case CmdAbout: return "about";
    case CmdGlobalInit: return "global init";
    case CmdGlobalRelease: return "global release";
    case CmdDefineParams: return "define params";
    case CmdRender: return "render";
    default: return "command " + std::to_string(command);
    }
}



namespace {

// 8 << 20 is 8388608 bytes, that is 8 MiB for each thread.
constexpr std::size_t kPixelThreadStack = std::size_t {8} << 20;

// CommandName's texts, as lasting ones for a crash report.
const char*
CallName(EffectCommand command)
{
    switch (command) {
    case CmdAbout: return "about";
    case CmdGlobalInit: return "global init";
    case CmdGlobalRelease: return "global release";
    case CmdDefineParams: return "define params";
    case CmdRender: return "render";
    default: return "a command it does not know";
    }
}

}  // namespace



// The base class is initialised before the members, so CommandErrorText reads moduleMessage while
// it still holds its text; the move into m_moduleMessage comes after.
CommandError::CommandError(EffectCommand command, ErrorCode code, std::string moduleMessage)
    : std::runtime_error(CommandErrorText(command, code, moduleMessage)),
      m_command(command),
      m_code(code),
      m_moduleMessage(std::move(moduleMessage))
{
}



std::string
CommandResult::message() const
{
    return ReadBoundedText(out.message, sizeof out.message).text;
}



// Members are initialised in the order State declares them, so diagnostics already exists when
// strings is given a reference to it. Each field of options is moved from at most once, which
// leaves the others readable.
Session::State::State(std::shared_ptr<const Module> m, SessionOptions options)
    : module(std::move(m)),
      entryPoint(std::move(options.entryPoint)),
      handles(options.maxHandleBytes),
      strings(diagnostics, std::move(options.localization))
{
}



Session::Session(std::shared_ptr<const Module> module, SessionOptions options)
{
    if (module == nullptr)
        throw std::invalid_argument("Session: no module");
    // The threads iterate runs pixel functions on have the stack a
    // render's thread has, before the first of them starts.
    static tbb::global_control stack(tbb::global_control::thread_stack_size, kPixelThreadStack);
    m_state = std::make_unique<State>(std::move(module), std::move(options));
    State& s = *m_state;
    // Without a name from the caller, the first registration decides the entry point; the name is
    // stored back so that entryPoint() reports the one in use.
    if (s.entryPoint.empty()) {
        RegistrationResult registered = s.module->registrations();
        if (registered.entries.empty())
            throw std::invalid_argument("module " + s.module->path().string()
                                        + " registers no effect");
        s.entryPoint = registered.entries.front().entryPointName;
    }
    s.entry = s.module->commandEntry(s.entryPoint);

    // From here a throw leaves the constructor, so the destructor does not run and no global
    // release follows a failed global init. The State, a finished member, is still destroyed.
    CommandResult init = runCommand(CmdGlobalInit);
    if (init.code != ErrNone) {
        std::string message = (init.out.flags & OutFlagErrorMessage) ? init.message() : "";
        throw CommandError(CmdGlobalInit, init.code, std::move(message));
    }
    // A foreign handle is only reported: it is kept and handed to later commands like one of the
    // host's own.
    if (init.out.globalData != nullptr && !s.handles.isLive(init.out.globalData))
        s.diagnostics.report("global init: the global-data handle was not made by this host");
    s.globalData = init.out.globalData;
    // Set last, so that only a session whose global init succeeded counts as open and owes a
    // global release.
    s.open       = true;
}



Session::~Session()
{
    if (m_state && m_state->open) {
        try {
            close();
        } catch (...) {
            // Nothing can be reported from a destructor; close() records
            // what it can in the diagnostics before anything can throw.
        }
    }
}



ReleaseReport
Session::close()
{
    ReleaseReport report;
    State& s = *m_state;
    if (!s.open)
        return report;
    CommandResult release = runCommand(CmdGlobalRelease);
    // Cleared before the reporting and cleaning up below, so that a throw there cannot make the
    // destructor run global release a second time. A failing code does not stop the clean-up
    // either.
    s.open = false;
    if (release.code != ErrNone)
        s.diagnostics.report("global release returned code " + std::to_string(release.code));
    // runCommand put the handle into the output record before this command, so a non-null value
    // means the module did not clear it.
    if (release.out.globalData != nullptr)
        s.diagnostics.report("global release left the global-data handle in place");
    s.globalData = nullptr;

    // Must follow the release command: until then the module may still use its handles and dispose
    // of them itself.
    report.leakedHandles    = s.handles.releaseAll();
    report.openStringTables = s.strings.openCount();
    for (const LiveHandle& h : report.leakedHandles) {
        std::ostringstream m;
        m << "leak: handle of " << h.size << " bytes made during " << CommandName(h.madeDuring)
          << " was never disposed";
        s.diagnostics.report(m.str());
    }
    if (report.openStringTables > 0)
        s.diagnostics.report("leak: " + std::to_string(report.openStringTables)
                             + " string table(s) still open after global release");
    return report;
}



bool
Session::isOpen() const
{
    return m_state->open;
}



CommandResult
Session::runCommand(EffectCommand command, ParamRecord** params, ImageBuffer* output,
                    Downsample downsample)
{
    State& s = *m_state;
    detail::CommandContext context;
    context.session   = &s;
    context.command   = command;
    context.utilities = detail::MakeUtilityTable();
    detail::SetInputCallbacks(context.in);
    context.in.utilities      = &context.utilities;
    // The module gets the context's own address as effectRef; services that receive it look the
    // running command up by that address.
    context.in.effectRef      = &context;
    context.in.downsampleXNum = downsample.numerator;
    context.in.downsampleXDen = downsample.denominator;
    context.in.globalData     = s.globalData;
    // Only global release starts with the handle in its output record, so that close() can see
    // whether the module cleared it. Global init starts from null, and what it finds there
    // afterwards is the module's own handle.
    context.out.globalData    = command == CmdGlobalRelease ? s.globalData : nullptr;

    std::vector<ParamDefinition> collected;
    if (command == CmdDefineParams)
        context.definitions = &collected;

    CommandResult result;
    {
        // The context must be registered before the entry runs, as services called from inside it
        // search for their command. The three guards are undone in reverse order at the closing
        // brace, also when something throws.
        detail::LiveCommand live(context);
        detail::CommandScope scope(&context);
        detail::ModuleCall call(s.module->path().c_str(), CallName(command));
        // Set before the entry runs, so that pixel functions on other threads can name this call
        // in a crash report.
        context.call = call.info();
        try {
            result.code = s.entry(command, &context.in, &context.out, params, output);
        } catch (...) {
            // The entry is a C function to the host: nothing may leave it.
            // The command fails, with what escaped as its message.
            std::string text = "a C++ exception escaped FilterMain: " + DescribeCurrentException();
            result.code      = ErrHostModuleException;
            // snprintf cuts a long text to the capacity and still ends it with a zero byte. The
            // flag set next is what makes the callers put this message into their CommandError.
            std::snprintf(context.out.message, HostMessageCapacity, "%s", text.c_str());
            context.out.flags |= OutFlagErrorMessage;
            s.diagnostics.report(CommandName(command) + std::string(": ") + text);
        }
        call.end();
        if (!call.movedDirectory().empty())
            s.diagnostics.report(CommandName(command) + std::string(": the module moved the working "
                                 "directory to ") + call.movedDirectory() + "; the host went back");
    }
    // The context ends with this function, so the caller gets a copy of the output record, on
    // failure too.
    result.out = context.out;

    if (command == CmdDefineParams && result.code == ErrNone) {
        // The module's count includes the input layer, which is not among the collected
        // definitions: after 3 addParam definitions paramCount should be 4. A mismatch is only
        // reported, and the definitions are still taken over.
        const auto expected = static_cast<int32_t>(collected.size() + 1);
        if (context.out.paramCount != expected)
            s.diagnostics.report("define params: paramCount " + std::to_string(context.out.paramCount)
                                 + " but " + std::to_string(collected.size())
                                 + " definitions and the input layer");
        // The list is published as a new const object rather than changed in place, so a render
        // that holds the previous one keeps reading it undisturbed.
        auto definitions = std::make_shared<const std::vector<ParamDefinition>>(std::move(collected));
        std::lock_guard lock(s.definitionsMutex);
        s.definitions = std::move(definitions);
    }
    return result;
}



std::vector<ParamDefinition>
Session::defineParams()
{
    CommandResult result = runCommand(CmdDefineParams);
    if (result.code != ErrNone)
        throw CommandError(CmdDefineParams, result.code,
                           (result.out.flags & OutFlagErrorMessage) ? result.message() : "");
    // runCommand has released the mutex by now, so it is taken again for the copy. If another
    // thread defines parameters in between, the copy is of that newer list.
    std::lock_guard lock(m_state->definitionsMutex);
    return *m_state->definitions;
}



std::shared_ptr<const std::vector<ParamDefinition>>
Session::definitions()
{
    {
        // The inner block drops the lock before defineParams runs, since runCommand locks the same
        // non-recursive mutex and would deadlock. Two threads that both find no definitions may
        // each run the command; the later result stays.
        std::lock_guard lock(m_state->definitionsMutex);
        if (m_state->definitions)
            return m_state->definitions;
    }
    defineParams();
    std::lock_guard lock(m_state->definitionsMutex);
    return m_state->definitions;
}



AboutText
Session::about()
{
    CommandResult result = runCommand(CmdAbout);
    if (result.code != ErrNone)
        throw CommandError(CmdAbout, result.code,
                           (result.out.flags & OutFlagErrorMessage) ? result.message() : "");
    AboutText text;
    // The message is the result of this command, so it is read whether or not the error flag is
    // set.
    text.raw      = result.message();
    text.rendered = RenderHostMarkup(text.raw);
    return text;
}



void
Session::render(const Frame& input, Frame& output, const ControlValues& values,
                Downsample downsample)
{
    // The module works on this local record: pixels it writes land in the frame, but changes to
    // the record's own fields do not.
    ImageBuffer out = output.buffer();
    render(input.buffer(), out, values, downsample);
}



void
Session::render(const ImageBuffer& input, ImageBuffer& output, const ControlValues& values,
                Downsample downsample)
{
    if (input.width != output.width || input.height != output.height)
        throw std::invalid_argument("render: output is " + std::to_string(output.width) + "x"
                                    + std::to_string(output.height) + ", input "
                                    + std::to_string(input.width) + "x"
                                    + std::to_string(input.height));
    // Holding the shared pointer keeps this list alive to the end of the render, even if another
    // thread replaces the session's definitions meanwhile.
    std::shared_ptr<const std::vector<ParamDefinition>> defs = definitions();
    std::vector<ParamRecord> records = BuildParamRecords(*defs, values);
    // Slot 0 is the input layer, which comes from the caller and not from the control values.
    records[0].u.layer = input;
    std::vector<ParamRecord*> params;
    params.reserve(records.size() + 1);
    // The pointers refer to elements of records, so that vector must not grow or be moved from
    // until the command has returned.
    for (ParamRecord& r : records)
        params.push_back(&r);
    params.push_back(nullptr);  // past the last parameter
    CommandResult result = runCommand(CmdRender, params.data(), &output, downsample);
    if (result.code != ErrNone)
        throw CommandError(CmdRender, result.code,
                           (result.out.flags & OutFlagErrorMessage) ? result.message() : "");
}



Frame
Session::render(const Frame& input, const ControlValues& values, Downsample downsample)
{
    Frame output(input.width(), input.height());
    render(input, output, values, downsample);
    return output;
}



Diagnostics&
Session::diagnostics()
{
    return m_state->diagnostics;
}



std::vector<LiveHandle>
Session::liveHandles() const
{
    return m_state->handles.live();
}



const StringService&
Session::strings() const
{
    return m_state->strings;
}



const Module&
Session::module() const
{
    return *m_state->module;
}



const std::string&
Session::entryPoint() const
{
    return m_state->entryPoint;
}

}  // namespace refhost
