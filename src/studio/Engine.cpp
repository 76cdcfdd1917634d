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
#include "controls/ControlNames.h"
#include "controls/ModuleControls.h"
#include "imagefiles/ImageFiles.h"

#include <CLI/CLI.hpp>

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

// A frame as the page gets it, with what placing the point on it needs.
struct Source {
    size_t index = 0;
    refhost::Frame frame;
    int32_t displayWidth = 0, displayHeight = 0;
    double toFrameX = 0, toFrameY = 0;  // display-window pixels to frame pixels
    std::shared_ptr<const Picture> picture;
};

// `frame` as the page gets it, its display window at (originX, originY).
std::shared_ptr<Picture>
ToPicture(const refhost::Frame& frame, double originX, double originY)
{
    auto picture     = std::make_shared<Picture>();
    picture->width   = frame.width();
    picture->height  = frame.height();
    picture->originX = originX;
    picture->originY = originY;
    picture->rgba.resize(size_t(frame.width()) * size_t(frame.height()) * 4);
    // Rows in bands on the CPUs there are: a 4K frame is 8 million pixels,
    // and this is on the way from every control change to its picture.
    auto rows = [&](int32_t from, int32_t to) {
        uint8_t* out = picture->rgba.data() + size_t(from) * size_t(frame.width()) * 4;
        for (int32_t y = from; y < to; ++y)
            for (const Pixel8& p : frame.row(y)) {
                out[0] = p.red;
                out[1] = p.green;
                out[2] = p.blue;
                out[3] = p.alpha;
                out += 4;
            }
    };
    int32_t bands = int32_t(std::clamp<int64_t>(int64_t(frame.width()) * frame.height() / (1 << 20), 1,
                                                std::min<unsigned>(UsableCpus(), 16)));
    std::vector<std::jthread> workers;
    for (int32_t b = 1; b < bands; ++b)
        workers.emplace_back(rows, frame.height() * b / bands, frame.height() * (b + 1) / bands);
    rows(0, frame.height() / bands);
    return picture;
}

bool
SameValue(const refhost::ControlValue& a, const refhost::ControlValue& b)
{
    if (a.index() != b.index())
        return false;
    if (const auto* p = std::get_if<refhost::PointControl>(&a)) {
        const auto& q = std::get<refhost::PointControl>(b);
        return p->x == q.x && p->y == q.y;
    }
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
        std::string name = *choice >= 1 && size_t(*choice) <= popup.choices.size()
                               ? ChoiceFlagName(popup.choices[*choice - 1])
                               : "";
        bool usable = !name.empty() && name.find_first_not_of("0123456789") != std::string::npos
                      && FindChoice(popup, name) == *choice;
        return usable ? name : std::to_string(*choice);
    }
    return std::get<bool>(v) ? "on" : "off";
}

std::string
TrackText(const refhost::ParamDefinition& d, const ControlTrack& track)
{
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
        return text.find_first_not_of("0123456789") == std::string::npos ? text : PythonString(text);
    }
    return std::get<bool>(v) ? "True" : "False";
}

// A key's value as JSON: [x, y] or "center", a number, a choice from 1,
// true or false.
void
WriteValue(JsonWriter& j, const ControlTrack::Key& key)
{
    if (key.center)
        j.value("center");
    else
        WriteControlValue(j, key.value);
}

// Python's names for Tintpick's controls, by index.
const char* const kPythonNames[] = {"", "point", "radius", "mode", "maintain_alpha", "blend"};
const char* const kFlagNames[]   = {"", "--point", "--radius", "--mode", "--maintain-alpha",
                                    "--blend"};

}  // namespace

struct Engine::State {
    StartOptions options;
    LoadedModule loaded;
    std::shared_ptr<const ModuleControls::Definitions> definitionsShared;
    std::vector<refhost::ParamDefinition> definitions;
    bool tintpick = false;
    FramePlan plan;
    std::optional<std::string> downsample;
    ControlTexts startTexts;
    std::vector<ControlTrack> startTracks;

    std::mutex cacheMutex;
    std::shared_ptr<const Source> cached;

    // The controls' arguments for `texts`, each value checked on its own
    // first so that a mistake names its control; defaults left out.
    std::vector<std::string> controlArguments(const ControlTexts& texts) const;
    // The arguments as `tintpick render` parses them.
    ModuleControls parse(const std::vector<std::string>& arguments) const;
    std::string python(const ModuleControls& controls) const;
    std::shared_ptr<const Source> source(size_t index);
};

void
AddStartOptions(CLI::App& app, StartOptions& options)
{
    options.flags = std::make_shared<ControlFlags>();
    app.formatter(MakeHelpFormatter());
    app.add_option("INPUT", options.input,
                   "Input picture, or a frame pattern such as shot.%04d.exr or shot.####.exr")
        ->required();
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
    app.add_option("--localization", options.localization,
                   "A file of key=text lines that replace the module's texts")
        ->check(CLI::ExistingFile)
        ->default_str("none, the module's own texts");
    AddControlFlags(&app, *options.flags);
}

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
        if (!options.output.empty()) {
            RefuseOutputsOverInputs(s.plan);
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
        for (const ControlTrack& track : start.tracks())
            s.startTexts[track.index] = TrackText(s.definitions[track.index - 1], track);
        s.downsample = options.flags->downsample;
    } catch (const UsageError& e) {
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
    // The first frame is read now, so that an input that is not a picture
    // is said before the address is.
    try {
        s.source(0);
    } catch (const RequestError& e) {
        throw StartError(e.what(), ExitFailure);
    }
}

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

std::vector<std::string>
Engine::State::controlArguments(const ControlTexts& texts) const
{
    std::vector<std::string> arguments;
    for (const auto& [index, text] : texts) {
        if (index < 1 || size_t(index) > definitions.size())
            throw RequestError("the module has no control " + std::to_string(index));
        if (text.size() > kMaxControlText)
            throw RequestError("the value of control " + std::to_string(index) + " is longer than "
                               + std::to_string(kMaxControlText) + " characters");
        const refhost::ParamDefinition& d = definitions[index - 1];
        ModuleControls one(definitionsShared);
        try {
            one.setText(index, text);
        } catch (const UsageError& e) {
            throw RequestError(e.what());
        }
        const ControlTrack* track = one.setting(index);
        if (!track || (!track->animated && !track->keys.front().center
                       && SameValue(track->keys.front().value, refhost::DefaultValue(d))))
            continue;
        std::string value = TrackText(d, *track);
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
    if (downsample) {
        arguments.push_back("--downsample");
        arguments.push_back(*downsample);
    }
    return arguments;
}

ModuleControls
Engine::State::parse(const std::vector<std::string>& arguments) const
{
    CLI::App app;
    ControlFlags flags;
    AddControlFlags(&app, flags);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
        return ControlsFromFlags(definitionsShared, flags);
    } catch (const CLI::ParseError& e) {
        throw RequestError(e.what());
    } catch (const UsageError& e) {
        throw RequestError(e.what());
    }
}

std::vector<std::string>
Engine::renderArguments(const ControlTexts& texts) const
{
    const State& s = *m_state;
    std::vector<std::string> arguments = {s.options.tool, "render", s.options.input,
                                          s.options.output.empty() ? "OUTPUT" : s.options.output};
    if (!s.options.frames.empty())
        arguments.insert(arguments.end(), {"--frames", s.options.frames});
    for (std::string& a : s.controlArguments(texts))
        arguments.push_back(std::move(a));
    if (!s.options.module.empty())
        arguments.insert(arguments.end(), {"--module", s.options.module});
    if (!s.options.localization.empty())
        arguments.insert(arguments.end(), {"--localization", s.options.localization});
    return arguments;
}

std::string
Engine::State::python(const ModuleControls& controls) const
{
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
        return named(t) ? std::string(kPythonNames[t.index]) : "control_" + std::to_string(t.index);
    };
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
        std::string frames = options.frames.empty() ? "" : ", frames=" + PythonString(options.frames);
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
    for (const ControlTrack& t : controls.tracks()) {
        if (!t.animated)
            continue;
        const refhost::ParamDefinition& d = definitions[t.index - 1];
        std::string keys;
        for (const ControlTrack::Key& k : t.keys)
            keys += (keys.empty() ? "" : ", ") + ("(" + std::to_string(k.frame) + ", "
                                                  + PythonValue(d, k) + ")");
        if (std::any_of(t.keys.begin(), t.keys.end(), [](const auto& k) { return k.center; }))
            text += "# \"center\" is the frame's centre, (width / 2, height / 2): give it in "
                    "pixels here.\n";
        text += listName(t) + " = [" + keys + "]\n";
    }
    std::vector<long> frames;
    for (const FrameJob& job : plan.jobs)
        frames.push_back(*job.frame);
    std::string list;
    for (long f : frames)
        list += (list.empty() ? "" : ", ") + std::to_string(f);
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
    std::lock_guard lock(cacheMutex);
    if (cached && cached->index == index)
        return cached;
    cached.reset();  // one frame held at a time
    auto src = std::make_shared<Source>();
    src->index = index;
    try {
        InputImage image   = ReadImage(plan.jobs[index].input);
        src->displayWidth  = image.file.displayWindow.width;
        src->displayHeight = image.file.displayWindow.height;
        src->toFrameX      = image.displayToFrameX();
        src->toFrameY      = image.displayToFrameY();
        src->frame         = std::move(image.frame);
    } catch (const std::exception& e) {
        throw RequestError(e.what());
    }
    src->picture = ToPicture(src->frame, src->toFrameX, src->toFrameY);
    cached       = src;
    return src;
}

std::shared_ptr<const Picture>
Engine::input(size_t index)
{
    return m_state->source(index)->picture;
}

Engine::Preview
Engine::render(size_t index, const ControlTexts& texts)
{
    State& s = *m_state;
    std::vector<std::string> arguments = renderArguments(texts);
    ModuleControls controls = s.parse(s.controlArguments(texts));
    if (!s.plan.sequence && controls.animated())
        throw RequestError("keyframes need a frame sequence; a single picture has no frame numbers");
    std::shared_ptr<const Source> src = s.source(index);
    const FrameJob& job = s.plan.jobs[index];

    JsonWriter j;
    j.beginObject();
    j.key("index").value(int64_t(index));
    if (job.frame)
        j.key("frame").value(int64_t(*job.frame));
    j.key("width").value(src->frame.width());
    j.key("height").value(src->frame.height());
    j.key("origin").beginArray().value(src->toFrameX).value(src->toFrameY).endArray();
    std::vector<std::string> warnings;
    std::optional<Pixel8> fill;
    auto start = std::chrono::steady_clock::now();
    refhost::Frame output(src->frame.width(), src->frame.height());
    try {
        ResolvedControls c = controls.resolve(job.frame, src->displayWidth, src->displayHeight);
        j.key("controls");
        WriteControls(j, controls, c);
        if (controls.isTintpick()) {
            c.x += src->toFrameX;
            c.y += src->toFrameY;
            c.values.set(tp::ParamSamplePoint, refhost::PointControl {c.x, c.y});
            if (std::lround(c.blend * 65536) < 0xFFFF) {
                std::string warning = EmptyDiscWarning(src->frame, c);
                if (!warning.empty())
                    warnings.push_back(warning);
            }
        }
        s.loaded.session->render(src->frame, output, c.values, c.downsample);
        if (controls.isTintpick())
            fill = FillColour(*s.loaded.session, src->frame, c, output);
    } catch (const refhost::CommandError& e) {
        throw RequestError("the module's " + ModuleErrorText(e));
    } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
    }
    double renderMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    j.key("renderMs").value(renderMs);
    if (fill) {
        j.key("fillColour");
        WriteColour(j, *fill);
    }
    j.key("warnings").beginArray();
    for (const std::string& w : warnings)
        j.value(w);
    j.endArray();
    j.key("arguments").beginArray();
    for (size_t i = 1; i < arguments.size(); ++i)
        j.value(arguments[i]);
    j.endArray();
    std::vector<std::string> shown = arguments;
    shown.front() = s.options.shownTool;
    j.key("command").value(ShellCommand(shown));
    j.key("python").value(s.python(controls));
    j.endObject();
    return {ToPicture(output, src->toFrameX, src->toFrameY), j.str()};
}

std::string
Engine::describe() const
{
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
            j.key("percent").value((sl->displayFlags & 1) != 0);
        } else if (const auto* pop = d.popup()) {
            j.key("default").value(int64_t(pop->defaultChoice));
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
        j.key("text").value(s.startTexts.at(track.index));
        j.key("keys").beginArray();
        for (const ControlTrack::Key& k : track.keys) {
            j.beginObject();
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
    for (const FrameJob& job : s.plan.jobs)
        if (job.frame)
            j.value(int64_t(*job.frame));
    j.endArray();
    j.key("notes").beginArray();
    for (const std::string& n : s.plan.notes)
        j.value(n);
    j.endArray();
    std::error_code ec;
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
        bool bare = !a.empty() && a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                      "0123456789_@%+=:,./-")
                                      == std::string::npos;
        if (!line.empty())
            line += ' ';
        if (bare) {
            line += a;
            continue;
        }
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
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += char(c);
        } else if (c < 0x20 || c == 0x7F) {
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
