// Engine.cpp: the studio on the command's own pieces: its control flags
// (parsed by the command's code from the very arguments the page shows),
// its frame plan and output checks, its image files and its reference-host
// session. Everything the studio takes from the command is in this file.

#include "Engine.h"

#include "tools/commandline/CommandLine.h"
#include "tools/commandline/ControlFlags.h"
#include "render/CpuCount.h"
#include "render/FramePattern.h"
#include "render/FramePlan.h"
#include "render/Json.h"
#include "render/LoadedModule.h"
#include "render/RenderReport.h"
#include "render/Renderer.h"
#include "render/RunBudget.h"
#include "controls/ControlNames.h"
#include "controls/ModuleControls.h"
#include "imagefiles/ImageFiles.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tintpick::studio {

namespace tp = refhost::tintpick;

namespace {

// The longest text the page may send for one control: keyframes of a long
// shot fit many times over.
constexpr size_t kMaxControlText = 64 * 1024;

// What says that a file changed: a file written again, or another put in
// its place, differs in one of these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode  = 0;
    off_t size   = 0;
    // Both times are kept because a program can set a file's modification time back after writing
    // it, while the system moves the change time on by itself.
    int64_t modified = 0, changed = 0;  // nanoseconds
    // The defaulted comparison covers all the fields, so one added to the struct joins the tests
    // in source() and changedSince() without further code.
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp>
StampOf(const std::string& path)
{
    struct stat st;
    // No stamp means the file cannot be looked at now. source() then passes over its cache, and
    // changedSince() answers that the file changed.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The seconds are widened before the multiplication, so the product is worked out in 64 bits:
    // 2 s and 5 ns become 2000000005.
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileStamp {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// A frame as the page gets it, with what placing the point on it needs.
struct Source {
    size_t index = 0;
    // Numbers the read this frame came from, counted up by source(). It is the key into
    // State::reads, by which changedSince() finds the stamp again.
    uint64_t generation = 0;
    FileStamp stamp;  // of the file, taken before it was read
    // Its part of the memory budget, for as long as it is held.
    std::unique_ptr<FrameShare> share;
    // Shared and const, so a reply or a render may go on using the pixels after source() has put
    // another frame in the cache.
    std::shared_ptr<const refhost::Frame> frame;
    int32_t displayWidth = 0, displayHeight = 0;
    double toFrameX = 0, toFrameY = 0;  // display-window pixels to frame pixels
    // What the command says of reading it ("note: ...", "warning: ...").
    std::vector<std::string> messages;
};

bool
SameValue(const refhost::ControlValue& a, const refhost::ControlValue& b)
{
    // Values of different types are never the same. Once this has passed, the std::get calls on
    // `b` below cannot throw.
    if (a.index() != b.index())
        return false;
    if (const auto* p = std::get_if<refhost::PointControl>(&a)) {
        const auto& q = std::get<refhost::PointControl>(b);
        return p->x == q.x && p->y == q.y;
    }
    // Compared exactly, with no tolerance: a number that differs from the default in its last bit
    // still counts as set, and so stays in the command.
    if (const auto* d = std::get_if<double>(&a))
        return *d == std::get<double>(b);
    if (const auto* i = std::get_if<int32_t>(&a))
        return *i == std::get<int32_t>(b);
    return std::get<bool>(a) == std::get<bool>(b);
}

// A value in the spelling `tintpick render` reads back as the same value.
std::string
ValueText(const refhost::ParamDefinition& d, const ControlTrack::Key& key)
{
    // Tested before the value, so that a centred point stays the word and follows the picture's
    // size instead of being fixed to coordinates.
    if (key.center)
        return "center";
    const refhost::ControlValue& v = key.value;
    if (const auto* p = std::get_if<refhost::PointControl>(&v))
        return ShortestText(p->x) + "," + ShortestText(p->y);
    if (const auto* s = std::get_if<double>(&v))
        return ShortestText(*s);
    if (const auto* choice = std::get_if<int32_t>(&v)) {
        // By name where the name finds this choice (and no number).
        const refhost::PopupDefinition& popup = *d.popup();
        // Choices count from 1 and the vector from 0, so choice 2 is choices[1]. A number outside
        // the list, such as 4 of three choices, leaves the name empty and is written as the
        // number.
        std::string name = *choice >= 1 && size_t(*choice) <= popup.choices.size()
                               ? ChoiceFlagName(popup.choices[*choice - 1])
                               : "";
        // The name is looked up again to prove that it leads back to this choice. Where two
        // choices share a name, FindChoice can give one of them at most, and the other is written
        // by number. A name of digits alone would read as a choice number.
        bool usable = !name.empty() && name.find_first_not_of("0123456789") != std::string::npos
                      && FindChoice(popup, name) == *choice;
        return usable ? name : std::to_string(*choice);
    }
    return std::get<bool>(v) ? "on" : "off";
}

std::string
TrackText(const refhost::ParamDefinition& d, const ControlTrack& track)
{
    // A control without keyframes has its value in its first key. Otherwise the keys are joined
    // with semicolons: a switch that is off at frame 1 and on at frame 24 becomes "1:off;24:on".
    if (!track.animated)
        return ValueText(d, track.keys.front());
    std::string text;
    for (const ControlTrack::Key& key : track.keys)
        text += (text.empty() ? "" : ";") + std::to_string(key.frame) + ":" + ValueText(d, key);
    return text;
}

// How --set names a control: its name, where that finds it alone (and
// would not be read as an index), else its index.
std::string
SetName(const std::vector<refhost::ParamDefinition>& definitions, int32_t index)
{
    std::string name = TrimBlanks(ShownName(definitions[index - 1]));
    ControlLookup found = FindControlNamed(definitions, name);
    // An '=' in the name would end it too early, since controlArguments() writes NAME=value.
    // Digits alone would be taken for an index, and a name that also fits another control could
    // set the wrong one. In those cases the index is used, which is unique.
    bool usable = !name.empty() && name.find('=') == std::string::npos
                  && name.find_first_not_of("0123456789") != std::string::npos
                  && found.index == index && !found.other;
    return usable ? name : std::to_string(index);
}

// A Python value for a key.
std::string
PythonValue(const refhost::ParamDefinition& d, const ControlTrack::Key& key)
{
    if (key.center)
        return "\"center\"";
    const refhost::ControlValue& v = key.value;
    if (const auto* p = std::get_if<refhost::PointControl>(&v))
        return "(" + ShortestText(p->x) + ", " + ShortestText(p->y) + ")";
    if (const auto* s = std::get_if<double>(&v))
        return ShortestText(*s);
    if (std::holds_alternative<int32_t>(v)) {
        std::string text = ValueText(d, key);
        // A choice that ValueText() could write only as a number becomes a Python integer, 3; a
        // name becomes a quoted string.
        return text.find_first_not_of("0123456789") == std::string::npos ? text : PythonString(text);
    }
    return std::get<bool>(v) ? "True" : "False";
}

// A key's value as JSON: [x, y] or "center", a number, a choice from 1,
// true or false.
void
WriteValue(JsonWriter& j, const ControlTrack::Key& key)
{
    // The word has to be written here, since the key's value alone does not say that the point was
    // given as the centre.
    if (key.center)
        j.value("center");
    else
        WriteControlValue(j, key.value);
}

// Python's names for Tintpick's controls, by index.
const char* const kPythonNames[] = {"", "point", "radius", "mode", "maintain_alpha", "blend"};
// Indexed by the control's number in the module, as kPythonNames is, with an empty entry 0 because
// controls count from 1. The two tables must keep the same order and length: their six entries let
// the std::size tests pass indexes 1 to 5, and a higher one goes by --set or the Python dict.
const char* const kFlagNames[]   = {"", "--point", "--radius", "--mode", "--maintain-alpha",
                                    "--blend"};

}  // namespace

// What the engine holds between requests. The plan, the definitions and the start texts are set by
// the constructor and read from then on; `cached`, `generations` and `reads` change as requests
// come, under cacheMutex. A request's texts go through controlArguments() to become the command's
// arguments, and parse() reads these back into the controls that are rendered, so the preview and
// the shown command come from the same words.
struct Engine::State {
    StartOptions options;
    LoadedModule loaded;
    std::shared_ptr<const ModuleControls::Definitions> definitionsShared;
    // A control's index is its place here plus one, so lookups use definitions[index - 1] and must
    // have checked the index first.
    std::vector<refhost::ParamDefinition> definitions;
    bool tintpick = false;
    FramePlan plan;
    // Kept in the words it was given in, to be passed on unchanged; python() and describe() parse
    // it where they need the two numbers.
    std::optional<std::string> downsample;
    ControlTexts startTexts;
    std::vector<ControlTrack> startTracks;

    // The memory the studio's frames share, as the command's do.
    RunMemory memory;
    // Declared before `cached` and therefore destroyed after it: the cached Source owns a
    // FrameShare made on this budget, which must still exist when the share goes.
    std::unique_ptr<MemoryBudget> budget;

    std::mutex cacheMutex;
    std::shared_ptr<const Source> cached;
    // Raised before it is used, so the first read is number 1.
    uint64_t generations = 0;
    // What each recent read read: its frame and the file's stamp.
    std::map<uint64_t, std::pair<size_t, FileStamp>> reads;

    // The controls' arguments for `texts`, each value checked on its own
    // first so that a mistake names its control; defaults left out.
    std::vector<std::string> controlArguments(const ControlTexts& texts) const;
    // `tintpick SUBCOMMAND` with the names, the frames, `texts` and the
    // module's options, the program first as `tool`.
    std::vector<std::string> commandLine(const std::string& tool, const std::string& subcommand,
                                         bool withOutput, const ControlTexts& texts) const;
    // The frames the command names: those of --frames as given, else the
    // ones on disk when the studio started; "" for a single picture.
    std::string framesText() const;
    // The arguments as `tintpick render` parses them.
    ModuleControls parse(const std::vector<std::string>& arguments) const;
    std::string python(const ModuleControls& controls) const;
    // Gives the frame at `index` from the cache, or reads it when the file's stamp or the index
    // differs. Throws RequestError when there is no such frame or it cannot be read.
    std::shared_ptr<const Source> source(size_t index);
};

void
AddStartOptions(CLI::App& app, StartOptions& options)
{
    // Held by a shared pointer, so the copy of the options that the engine makes refers to the
    // same parsed flags.
    options.flags = std::make_shared<ControlFlags>();
    app.formatter(MakeHelpFormatter());
    // CLI11 keeps references to these fields and fills them when the app parses, so `options` must
    // stay where it is until then.
    app.add_option("INPUT", options.input,
                   "Input picture, or a frame pattern such as shot.%04d.exr or shot.####.exr")
        ->required();
    // default_str changes what the help shows and nothing else. Without an OUTPUT the field stays
    // empty, and that emptiness is what the engine tests to know that there is none.
    app.add_option("OUTPUT", options.output,
                   "Where the page's Render button writes, as tintpick render OUTPUT; the only "
                   "file the studio writes")
        ->default_str("none: the page shows the command, and Render is off");
    app.add_option("--frames", options.frames,
                   "Frames of a pattern: 1-240, 1-240x2 (every second), 1-10,20")
        ->default_str("the input pattern's frames on disk");
    app.add_option("--module", options.module,
                   "The effect module: a path, or a file name looked for in the current "
                   "directory, then in the module folder (default: $TINTPICK_MODULE, else the "
                   "installed Tintpick.so)");
    // ExistingFile is checked while the arguments are parsed, so a missing file is refused before
    // an Engine is made.
    app.add_option("--localization", options.localization,
                   "A file of key=text lines that replace the module's texts")
        ->check(CLI::ExistingFile)
        ->default_str("none, the module's own texts");
    app.add_option("--memory-limit", options.memoryLimit,
                   "Memory the studio's frames may take, such as 600M or 4G (K, M, G, T in 1024s; "
                   "also TINTPICK_MEMORY_LIMIT): a frame that would not fit is refused before its "
                   "pixels are read. Render runs tintpick render, which has its own")
        ->type_name("SIZE")
        ->default_str(DefaultMemoryLimitText());
    AddControlFlags(&app, *options.flags);
}

// Goes from the cheap checks to the dear ones: the frame plan and the output, then the module and
// its controls, then the memory budget, then the first frame. Each step uses what the earlier ones
// left in the state, and a failure leaves as a StartError with the exit code for its kind.
Engine::Engine(const StartOptions& options)
    : m_state(std::make_unique<State>())
{
    State& s  = *m_state;
    s.options = options;
    if (options.input == "-")
        throw StartError("the studio reads its input more than once: give a file, not standard "
                         "input",
                         ExitUsage);
    try {
        // Without an output, the input stands in for it to plan the frames.
        const std::string& output = options.output.empty() ? options.input : options.output;
        s.plan = PlanFrames(options.input, output, options.frames, "");
        // For a real output alone. Where the input stands in for it, a job's output is its own
        // input, which is what this check refuses.
        if (!options.output.empty()) {
            RefuseOutputsOverInputs(s.plan);
            // Tries the first frame's file; the later frames of a sequence are not tried here.
            std::string problem = CheckWritable(s.plan.jobs.front().output);
            if (!problem.empty())
                throw UsageError(s.plan.jobs.front().output + ": cannot write: " + problem);
        }
        s.loaded            = LoadModule(options.module, options.localization);
        s.definitionsShared = s.loaded.session->definitions();
        s.definitions       = *s.definitionsShared;
        ModuleControls start = ControlsFromFlags(s.definitionsShared, *options.flags);
        s.tintpick = start.isTintpick();
        // Keyframes need frame numbers: a single picture has none.
        start.resolve(s.plan.jobs.front().frame, 1, 1);
        s.startTracks = start.tracks();
        // Kept in the spelling of the flags, so that the page can show a text and send it back for
        // setText() to read.
        for (const ControlTrack& track : start.tracks())
            s.startTexts[track.index] = TrackText(s.definitions[track.index - 1], track);
        s.downsample = options.flags->downsample;
    } catch (const UsageError& e) {
        // The exit code separates the causes: ExitUsage for mistakes in the arguments or the frame
        // pattern, ExitModuleFailed for a module that does not load or reports an error.
        throw StartError(e.what(), ExitUsage);
    } catch (const PatternError& e) {
        throw StartError(e.what(), ExitUsage);
    } catch (const ModuleFailure& e) {
        throw StartError(e.what(), ExitModuleFailed);
    } catch (const refhost::CommandError& e) {
        throw StartError("the module's " + ModuleErrorText(e), ExitModuleFailed);
    }
    unsigned cpus = UsableCpus();
    SetCodecThreads(cpus, cpus);
    // The frames held (the input, the render, the last render while the
    // page fetches it, and one on its way out) come out of the limit as
    // the command's frames do; what the process holds now (the module,
    // the libraries) comes off it first.
    try {
        KeepFrameMemoryBounded();
        s.memory = PlanMemory(ChooseMemoryLimit(options.memoryLimit), ReadLimits {}.maxPixels);
        // Must be made before the first source() call below, which takes its frame's share from
        // it.
        s.budget = std::make_unique<MemoryBudget>(s.memory.frames, s.memory.text());
    } catch (const UsageError& e) {
        throw StartError(e.what(), ExitUsage);
    }
    // The first frame is read now, so that an input that is not a picture
    // is said before the address is.
    try {
        // The frame stays in the cache, so the first request for index 0 needs no second read
        // unless the file changes in between.
        s.source(0);
    } catch (const RequestError& e) {
        throw StartError(e.what(), ExitFailure);
    }
}

// Defined here because the unique_ptr can destroy a State only where the type is complete.
Engine::~Engine() = default;

size_t
Engine::frameCount() const
{
    return m_state->plan.jobs.size();
}

const std::string&
Engine::output() const
{
    return m_state->options.output;
}

// Each text is parsed by itself and written out again, so different spellings of a value end as
// the same argument. The result has the controls that differ from their defaults, then
// --downsample; names, frames and module options are added by commandLine().
std::vector<std::string>
Engine::State::controlArguments(const ControlTexts& texts) const
{
    std::vector<std::string> arguments;
    for (const auto& [index, text] : texts) {
        // Tested before definitions[index - 1] is read below: index 0 or a negative one would
        // reach in front of the vector.
        if (index < 1 || size_t(index) > definitions.size())
            throw RequestError("the module has no control " + std::to_string(index));
        // Counted in bytes, and before the parser sees the text: 65536 pass and 65537 are refused.
        if (text.size() > kMaxControlText)
            throw RequestError("the value of control " + std::to_string(index) + " is longer than "
                               + std::to_string(kMaxControlText) + " characters");
        const refhost::ParamDefinition& d = definitions[index - 1];
        // A fresh set of controls for each text, so the error thrown below can only be about this
        // one.
        ModuleControls one(definitionsShared);
        try {
            one.setText(index, text);
        } catch (const UsageError& e) {
            throw RequestError(e.what());
        }
        const ControlTrack* track = one.setting(index);
        // Left out when it is one fixed value equal to the default. Keyframes stay even if they
        // all hold the default, and a centred point stays too, because it is not compared by
        // coordinates.
        if (!track || (!track->animated && !track->keys.front().center
                       && SameValue(track->keys.front().value, refhost::DefaultValue(d))))
            continue;
        std::string value = TrackText(d, *track);
        // This flag takes no value, so it can say "on" and nothing else. An "off" (where the
        // default is on) or keyframes fall through both tests to --set, which takes a value.
        if (tintpick && index == tp::ParamMaintainAlpha && value == "on") {
            arguments.push_back(kFlagNames[index]);
        } else if (tintpick && index != tp::ParamMaintainAlpha
                   && size_t(index) < std::size(kFlagNames)) {
            arguments.push_back(kFlagNames[index]);
            arguments.push_back(value);
        } else {
            arguments.push_back("--set");
            arguments.push_back(SetName(definitions, index) + "=" + value);
        }
    }
    // Comes from the studio's own start options and not from the page, so all commands made here
    // carry it.
    if (downsample) {
        arguments.push_back("--downsample");
        arguments.push_back(*downsample);
    }
    return arguments;
}

// Reads arguments from controlArguments() with the command's own flag definitions. The app and the
// flags are local, so nothing is left over from an earlier request.
ModuleControls
Engine::State::parse(const std::vector<std::string>& arguments) const
{
    CLI::App app;
    ControlFlags flags;
    AddControlFlags(&app, flags);
    // CLI11 takes a vector of arguments last one first: "--radius 5" has to be handed over as "5",
    // "--radius".
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
        return ControlsFromFlags(definitionsShared, flags);
    } catch (const CLI::ParseError& e) {
        // Turned into a RequestError, so a value that does not parse fails this one request and
        // not the studio.
        throw RequestError(e.what());
    } catch (const UsageError& e) {
        throw RequestError(e.what());
    }
}

std::string
Engine::State::framesText() const
{
    if (!plan.sequence)
        return "";
    // Written into the command even when --frames was not given, so that running it later renders
    // the same frames though more files may match the pattern by then.
    return options.frames.empty() ? FormatFrameRange(FramesOf(plan.jobs)) : options.frames;
}

std::vector<std::string>
Engine::State::commandLine(const std::string& tool, const std::string& subcommand, bool withOutput,
                           const ControlTexts& texts) const
{
    std::vector<std::string> names = {options.input};
    // The word OUTPUT keeps the place for the reader of a shown command. A caller that means to
    // run the line must check output() first, or a file of that name would be written.
    if (withOutput)
        names.push_back(options.output.empty() ? "OUTPUT" : options.output);
    std::vector<std::string> flags;
    if (plan.sequence)
        flags.insert(flags.end(), {"--frames", framesText()});
    for (std::string& a : controlArguments(texts))
        flags.push_back(std::move(a));
    // A path that starts with '-' would read as an option after its flag.
    auto path = [&](const char* flag, const std::string& value) {
        if (value.empty())
            return;
        // A module called -x.so gives the single argument --module=-x.so, which cannot be mistaken
        // for options of its own.
        if (value.front() == '-')
            flags.push_back(flag + ("=" + value));
        else
            flags.insert(flags.end(), {flag, value});
    };
    path("--module", options.module);
    path("--localization", options.localization);
    std::vector<std::string> line = {tool, subcommand};
    // A file name that starts with '-' would be read as an option. The flags then go first, and
    // "--" makes everything after it a name: render --radius 5 -- in.exr -out.exr. Without such a
    // name the usual order is kept, names before flags.
    bool dashed = std::any_of(names.begin(), names.end(),
                              [](const std::string& n) { return !n.empty() && n.front() == '-'; });
    if (dashed) {
        line.insert(line.end(), flags.begin(), flags.end());
        line.push_back("--");
        line.insert(line.end(), names.begin(), names.end());
    } else {
        line.insert(line.end(), names.begin(), names.end());
        line.insert(line.end(), flags.begin(), flags.end());
    }
    return line;
}

std::vector<std::string>
Engine::renderArguments(const ControlTexts& texts) const
{
    const State& s = *m_state;
    // Starts with the program as it is to be run; render() puts the name meant for display in its
    // place before showing the line.
    return s.commandLine(s.options.tool, "render", true, texts);
}

// Writes a script that does what the command does. Without keyframes one render_file call takes
// all the frames; with them the script defines at(), lists the keys and calls render_file once for
// each frame.
std::string
Engine::State::python(const ModuleControls& controls) const
{
    // Tintpick's controls without --module need just tintpick.render_file. With --module, or with
    // another effect, the script first makes a `module` object and calls that.
    std::string call = tintpick ? "tintpick.render_file(" : "module.render_file(";
    std::string head = "import tintpick\n";
    if (!options.module.empty() || !tintpick)
        head += std::string("module = tintpick.Module(")
                + (options.module.empty() ? "" : PythonString(options.module)) + ")\n";
    if (!options.module.empty())
        call = "module.render_file(";
    std::string outputText = options.output.empty() ? "OUTPUT" : options.output;

    // Keyword arguments for Tintpick's controls, a dict for any other.
    auto named = [&](const ControlTrack& t) {
        return tintpick && size_t(t.index) < std::size(kPythonNames);
    };
    // The keyframes' list of an animated control, in the loop below.
    auto listName = [&](const ControlTrack& t) {
        // The list has the same name as the keyword it feeds, so the call reads radius=at(radius,
        // frame). Other controls get control_7 and the like, since their names need not be valid
        // in Python.
        return named(t) ? std::string(kPythonNames[t.index]) : "control_" + std::to_string(t.index);
    };
    // Adds the controls to both texts: `keywords` with a comma before each entry, `dict` with
    // commas between entries alone. With `loop`, an animated control is looked up by at(); the
    // others have their value in the first key.
    auto settings = [&](bool loop, std::string& keywords, std::string& dict) {
        for (const ControlTrack& t : controls.tracks()) {
            const refhost::ParamDefinition& d = definitions[t.index - 1];
            std::string value = loop && t.animated ? "at(" + listName(t) + ", frame)"
                                                   : PythonValue(d, t.keys.front());
            if (named(t))
                keywords += ", " + std::string(kPythonNames[t.index]) + "=" + value;
            else
                dict += (dict.empty() ? "" : ", ") + PythonString(SetName(definitions, t.index))
                        + ": " + value;
        }
    };
    std::string downsampleText;
    if (downsample) {
        refhost::Downsample ds = ParseDownsample(*downsample);
        downsampleText = ", downsample=(" + std::to_string(ds.numerator) + ", "
                         + std::to_string(ds.denominator) + ")";
    }
    if (!controls.animated()) {
        std::string keywords, dict;
        settings(false, keywords, dict);
        std::string frames = plan.sequence ? ", frames=" + PythonString(framesText()) : "";
        return head + call + PythonString(options.input) + ", " + PythonString(outputText)
               + (dict.empty() ? "" : ", {" + dict + "}") + frames + keywords + downsampleText
               + ")\n";
    }
    // Keyframes are the caller's loop in Python: the same linear steps
    // between keys, in the same double arithmetic, held outside them.
    std::string text = head
                       + "\n\ndef at(keys, frame):\n"
                         "    \"\"\"A keyframed value as tintpick render takes it.\"\"\"\n"
                         "    if frame <= keys[0][0]:\n"
                         "        return keys[0][1]\n"
                         "    for (f0, v0), (f1, v1) in zip(keys, keys[1:]):\n"
                         "        if frame <= f1:\n"
                         "            t = (frame - f0) / (f1 - f0)\n"
                         "            if isinstance(v0, tuple):\n"
                         "                return tuple(a + (b - a) * t for a, b in zip(v0, v1))\n"
                         "            return v0 + (v1 - v0) * t\n"
                         "    return keys[-1][1]\n\n\n";
    // The pairs are written in the track's order, and at() needs them by rising frame. With the
    // keys (1, 0.0) and (11, 5.0), frame 3 gives t = 2 / 10 and the value 1.0; frames before 1 or
    // after 11 take the nearest key's value.
    for (const ControlTrack& t : controls.tracks()) {
        if (!t.animated)
            continue;
        const refhost::ParamDefinition& d = definitions[t.index - 1];
        std::string keys;
        for (const ControlTrack::Key& k : t.keys)
            keys += (keys.empty() ? "" : ", ") + ("(" + std::to_string(k.frame) + ", "
                                                  + PythonValue(d, k) + ")");
        // at() calculates with tuples of numbers and can do nothing with the word, so the script
        // asks its reader to fill in the pixels.
        if (std::any_of(t.keys.begin(), t.keys.end(), [](const auto& k) { return k.center; }))
            text += "# \"center\" is the frame's centre, (width / 2, height / 2): give it in "
                    "pixels here.\n";
        text += listName(t) + " = [" + keys + "]\n";
    }
    std::vector<long> frames;
    // Read without a test because this part is reached with keyframes alone, and render() refuses
    // those for a single picture, whose job has no frame number.
    for (const FrameJob& job : plan.jobs)
        frames.push_back(*job.frame);
    std::string list;
    for (long f : frames)
        list += (list.empty() ? "" : ", ") + std::to_string(f);
    // Frames 5, 6, 7 span 7 - 5 + 1 = 3 numbers and are three, so they become range(5, 8), the end
    // being one past the last. Frames 1, 3, 5 span five but are three, so they are listed one by
    // one.
    bool run = frames.size() > 1 && frames.back() - frames.front() + 1 == long(frames.size());
    text += "for frame in "
            + (run ? "range(" + std::to_string(frames.front()) + ", "
                         + std::to_string(frames.back() + 1) + ")"
                   : "[" + list + "]")
            + ":\n";
    std::string keywords, dict;
    settings(true, keywords, dict);
    text += "    " + call + PythonString(options.input) + ", " + PythonString(outputText)
            + (dict.empty() ? "" : ", {" + dict + "}") + ", frames=str(frame)" + keywords
            + downsampleText + ")\n";
    return text;
}

std::shared_ptr<const Source>
Engine::State::source(size_t index)
{
    if (index >= plan.jobs.size())
        throw RequestError("there is no frame " + std::to_string(index) + " here; the frames are 0 to "
                           + std::to_string(plan.jobs.size() - 1));
    const FrameJob& job = plan.jobs[index];
    // Held through the whole read. A second request for the same frame waits and then finds it
    // cached, where it would otherwise read the file again and take memory for it twice.
    std::lock_guard lock(cacheMutex);
    // Looked at before the read, so that a change while it reads is seen
    // next time.
    std::optional<FileStamp> stamp = StampOf(job.input);
    // Without a stamp the cached frame cannot be shown to be current, so the file is read again
    // and any error comes from that.
    if (cached && cached->index == index && stamp && *stamp == cached->stamp)
        return cached;
    // Let go before the new share is taken, so its memory returns to the budget first, unless a
    // request still holds it. If the read then fails, nothing is cached.
    cached.reset();  // one frame held at a time
    auto src        = std::make_shared<Source>();
    src->index      = index;
    // Raised even for a read that fails below, so a number is not given to two reads.
    src->generation = ++generations;
    src->stamp      = stamp.value_or(FileStamp {});
    try {
        // The input, a render, the last render while the page fetches it,
        // and one more on its way out.
        src->share                  = std::make_unique<FrameShare>(*budget, job.input);
        src->share->framesRendering = 4;
        // No output file is encoded in this process, as the page's Render runs the command, so
        // nothing is set aside for one.
        src->share->outputBytes     = [](const ImageData&, uint64_t) { return uint64_t(0); };
        // Must be in place before ReadImage, and lasts until the try block ends.
        CurrentFrameShare reading(src->share.get());
        InputImage image   = ReadImage(job.input);
        src->displayWidth  = image.file.displayWindow.width;
        src->displayHeight = image.file.displayWindow.height;
        src->toFrameX      = image.displayToFrameX();
        src->toFrameY      = image.displayToFrameY();
        if (!image.depth.empty())
            src->messages.push_back("note: " + DepthNote(image.depth));
        if (image.file.parts > 1)
            src->messages.push_back("note: " + PartNote(image.file.part, image.file.partName,
                                                        image.file.parts));
        for (const std::string& n : ReadNotes(image, tintpick))
            src->messages.push_back("warning: " + FrameName(job) + ": " + n);
        // Comes after the sizes and the notes have been taken, since the frame is moved out of
        // `image` here.
        src->frame = std::make_shared<const refhost::Frame>(std::move(image.frame));
    } catch (const std::exception& e) {
        // Catches whatever the read throws, running out of memory included. `src` has not been
        // cached or recorded yet, so the next request starts over.
        throw RequestError(e.what());
    }
    reads[src->generation] = {index, src->stamp};
    // The map is ordered by generation, so begin() is the oldest read. Forgetting one does no
    // harm: changedSince() calls it changed, and the frame is fetched again.
    while (reads.size() > 256)
        reads.erase(reads.begin());
    cached = src;
    return src;
}

namespace {

void
WriteMessages(JsonWriter& j, const std::vector<std::string>& messages)
{
    // The array is written even when it is empty, so a reader of the JSON need not test for the
    // key.
    j.key("messages").beginArray();
    for (const std::string& m : messages)
        j.value(m);
    j.endArray();
}

}  // namespace

Engine::Input
Engine::input(size_t index)
{
    std::shared_ptr<const Source> src = m_state->source(index);
    JsonWriter j;
    j.beginObject();
    j.key("generation").value(int64_t(src->generation));
    WriteMessages(j, src->messages);
    j.endObject();
    // The frame is shared and not copied, so it stays alive in the reply when another request
    // replaces the cached one.
    return {{src->frame, src->toFrameX, src->toFrameY}, src->generation, j.str()};
}

// Answers true whenever it cannot prove the file unchanged: an unknown index, a generation that
// was forgotten, or a file that is gone. A needless true costs one more read, while a wrong false
// would leave an old picture on the page.
bool
Engine::changedSince(size_t index, uint64_t generation)
{
    State& s = *m_state;
    if (index >= s.plan.jobs.size())
        return true;
    std::lock_guard lock(s.cacheMutex);
    auto read = s.reads.find(generation);
    // The generation must belong to this frame: one recorded for index 2 says nothing about index
    // 3.
    if (read == s.reads.end() || read->second.first != index)
        return true;
    std::optional<FileStamp> now = StampOf(s.plan.jobs[index].input);
    return !now || *now != read->second.second;
}

Engine::Preview
Engine::render(size_t index, const ControlTexts& texts)
{
    State& s = *m_state;
    // Done before the frame is read, so a wrong value is refused without the cost of a read.
    std::vector<std::string> arguments = renderArguments(texts);
    ModuleControls controls = s.parse(s.controlArguments(texts));
    // Has to come before python() below, which takes a frame number from each job when controls
    // are animated.
    if (!s.plan.sequence && controls.animated())
        throw RequestError("keyframes need a frame sequence; a single picture has no frame numbers");
    // Held until the end of the call, so the input's pixels and its share of the budget outlast
    // the render even if another request changes the cache.
    std::shared_ptr<const Source> src = s.source(index);
    const FrameJob& job = s.plan.jobs[index];

    // As large as the input's frame, which may differ from the display window whose size goes into
    // the request below.
    auto output = std::make_shared<refhost::Frame>(src->frame->width(), src->frame->height());
    PictureRequest request;
    request.frame      = job.frame;
    // The display window's size, because points are given in its pixels; the two offsets relate
    // them to the frame's own pixels.
    request.width      = src->displayWidth;
    request.height     = src->displayHeight;
    request.offsetX    = src->toFrameX;
    request.offsetY    = src->toFrameY;
    request.fillColour = true;
    PictureResult result;
    // Started after the read, so renderMs is the time of RenderPicture alone.
    auto start = std::chrono::steady_clock::now();
    try {
        ImageBuffer out = output->buffer();
        RenderPicture(*s.loaded.session, controls, request, src->frame->buffer(), out, result);
    } catch (const refhost::CommandError& e) {
        throw RequestError("the module's " + ModuleErrorText(e));
    } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
    } catch (const UsageError& e) {
        throw RequestError(e.what());
    }
    double renderMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    JsonWriter j;
    j.beginObject();
    j.key("index").value(int64_t(index));
    // Left out for a single picture, which has no number; `index` is there in both cases.
    if (job.frame)
        j.key("frame").value(int64_t(*job.frame));
    j.key("width").value(src->frame->width());
    j.key("height").value(src->frame->height());
    j.key("origin").beginArray().value(src->toFrameX).value(src->toFrameY).endArray();
    // Says which read of the input this picture was made from, in the number that changedSince()
    // takes.
    j.key("inputGeneration").value(int64_t(src->generation));
    // The controls as the page counts them: the point in the display
    // window's pixels, as --point takes it.
    ResolvedControls shown = result.controls;
    // Changed in the copy that is written out, not in the result. Other modules' points are left
    // as they were resolved.
    if (controls.isTintpick())
        shown.values.set(tp::ParamSamplePoint, refhost::PointControl {shown.x, shown.y});
    j.key("controls");
    WriteControls(j, controls, shown);
    j.key("renderMs").value(renderMs);
    if (result.fillColour) {
        j.key("fillColour");
        WriteColour(j, *result.fillColour);
    }
    std::vector<std::string> messages = src->messages;
    for (const std::string& w : result.warnings)
        messages.push_back("warning: " + w);
    WriteMessages(j, messages);
    j.key("arguments").beginArray();
    // Starts at 1 to leave out the program, which the page gets in the shown command below.
    for (size_t i = 1; i < arguments.size(); ++i)
        j.value(arguments[i]);
    j.endArray();
    std::vector<std::string> shownCommand = arguments;
    shownCommand.front() = s.options.shownTool;
    j.key("command").value(ShellCommand(shownCommand));
    j.key("python").value(s.python(controls));
    // The command that opens the studio again with these settings. Here a missing output is left
    // out and not written as the word OUTPUT, because the studio can do without one.
    j.key("studioCommand").value(ShellCommand(s.commandLine(s.options.shownTool, "studio",
                                                            !s.options.output.empty(), texts)));
    j.endObject();
    return {{output, src->toFrameX, src->toFrameY}, j.str()};
}

std::string
Engine::describe() const
{
    // Reads what the constructor set and looks at the output on disk, but touches neither the
    // cache nor its counters, so it takes no lock.
    const State& s = *m_state;
    JsonWriter j;
    j.beginObject();
    j.key("module").value(s.loaded.module->path().string());
    j.key("tintpick").value(s.tintpick);
    j.key("controls").beginArray();
    for (size_t i = 0; i < s.definitions.size(); ++i) {
        const refhost::ParamDefinition& d = s.definitions[i];
        j.beginObject();
        j.key("index").value(int64_t(i + 1));
        j.key("name").value(ShownName(d));
        j.key("kind").value(refhost::KindName(d.kind));
        if (const auto* p = d.point()) {
            j.key("default").beginArray().value(p->defaultX).value(p->defaultY).endArray();
        } else if (const auto* sl = d.slider()) {
            j.key("default").value(sl->defaultValue);
            j.key("allowed").beginArray().value(sl->allowedMinimum).value(sl->allowedMaximum)
                .endArray();
            j.key("slider").beginArray().value(sl->sliderMinimum).value(sl->sliderMaximum)
                .endArray();
            j.key("precision").value(int64_t(sl->precision));
            // The lowest bit alone decides: flags of 3 give true, flags of 2 give false.
            j.key("percent").value((sl->displayFlags & 1) != 0);
        } else if (const auto* pop = d.popup()) {
            j.key("default").value(int64_t(pop->defaultChoice));
            // A choice's number is one more than its place in this array, so choice 2 is element
            // 1.
            j.key("choices").beginArray();
            for (const std::string& c : pop->choices)
                j.value(c);
            j.endArray();
        } else if (const auto* cb = d.checkbox()) {
            j.key("default").value(cb->defaultValue);
            j.key("label").value(cb->label);
        }
        j.endObject();
    }
    j.endArray();
    // The controls the command line set: each a value, or its keyframes.
    j.key("start").beginObject();
    for (const ControlTrack& track : s.startTracks) {
        j.key(std::to_string(track.index)).beginObject();
        // at() finds an entry for each track here, because the constructor filled both from the
        // same list.
        j.key("text").value(s.startTexts.at(track.index));
        j.key("keys").beginArray();
        for (const ControlTrack::Key& k : track.keys) {
            j.beginObject();
            // A fixed value has one key, whose frame number means nothing and is left out.
            if (track.animated)
                j.key("frame").value(int64_t(k.frame));
            j.key("value");
            WriteValue(j, k);
            j.endObject();
        }
        j.endArray();
        j.key("animated").value(track.animated);
        j.endObject();
    }
    j.endObject();
    if (s.downsample) {
        refhost::Downsample ds = ParseDownsample(*s.downsample);
        j.key("downsample").beginArray().value(ds.numerator).value(ds.denominator).endArray();
    }
    j.key("input").value(s.options.input);
    j.key("output").value(s.options.output);
    j.key("sequence").value(s.plan.sequence);
    j.key("frames").beginArray();
    // Stays an empty array for a single picture.
    for (const FrameJob& job : s.plan.jobs)
        if (job.frame)
            j.value(int64_t(*job.frame));
    j.endArray();
    j.key("notes").beginArray();
    for (const std::string& n : s.plan.notes)
        j.value(n);
    j.endArray();
    std::error_code ec;
    // The empty test comes first because, without an output, the plan's output path was made from
    // the input, which does exist. For a sequence the first frame's file is looked at. With `ec` a
    // failed check gives false and does not throw.
    j.key("outputExists").value(!s.options.output.empty()
                                && std::filesystem::exists(s.plan.jobs.front().output, ec));
    j.endObject();
    return j.str();
}

std::string
ShellCommand(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& a : arguments) {
        // Characters outside this list may mean something to a shell, as the semicolons between
        // keyframes do. An empty argument needs quotes as well, or it would vanish from the line.
        bool bare = !a.empty() && a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                      "0123456789_@%+=:,./-")
                                      == std::string::npos;
        if (!line.empty())
            line += ' ';
        if (bare) {
            line += a;
            continue;
        }
        // Between single quotes a POSIX shell takes everything literally except the quote itself.
        // That one is written by closing, adding an escaped quote and opening again: it's becomes
        // 'it'\''s'.
        line += '\'';
        for (char c : a)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::string
PythonString(const std::string& text)
{
    std::string literal = "\"";
    // Read as unsigned, so that the bytes of UTF-8 text, 0x80 and up, pass through as they are. As
    // negative chars they would fall under the test for control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            // An escape is four characters and the ending null, so eight are enough; a line break
            // becomes \x0a and the literal stays on one line.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            literal += escape;
        } else {
            literal += char(c);
        }
    }
    return literal + "\"";
}

}  // namespace tintpick::studio
