// tintpick: the Tintpick effect on image files, outside the compositing host.
//
//   tintpick render INPUT OUTPUT [controls]     one file, or a sequence
//   tintpick info                               what the module tells a host
//   tintpick preview INPUT OUTPUT.png [controls]
//
// The module is loaded through the reference host, found beside this
// executable or named with --module. Exit codes: 0 success, 1 a frame or
// file failed, 2 a usage error (bad flag or value), 3 the module could not
// be loaded or failed to start.

#include "ControlFlags.h"
#include "FramePattern.h"
#include "ImageFiles.h"
#include "Json.h"
#include "Preview.h"
#include "Progress.h"
#include "Renderer.h"

#include "refhost/Markup.h"
#include "refhost/Module.h"
#include "refhost/Session.h"
#include "refhost/StringService.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using namespace tintpick;

namespace {

enum ExitCode : int {
    ExitOk           = 0,
    ExitFailure      = 1,
    ExitUsage        = 2,
    ExitModuleFailed = 3,
};

// Raised for the module not loading or not starting.
struct ModuleFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr char kModuleFile[] = "Tintpick.so";

fs::path
DefaultModulePath()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(kModuleFile) : self.parent_path() / kModuleFile;
}

struct CommonOptions {
    std::string module;
    std::string localization;
    bool json = false;
};

struct Loaded {
    std::shared_ptr<const refhost::Module> module;
    std::unique_ptr<refhost::Session> session;
};

Loaded
LoadModule(const CommonOptions& common)
{
    fs::path path = common.module.empty() ? DefaultModulePath() : fs::path(common.module);
    Loaded loaded;
    refhost::SessionOptions options;
    try {
        if (!common.localization.empty())
            options.localization = std::make_shared<refhost::Localization>(
                refhost::Localization::load(common.localization));
    } catch (const refhost::LocalizationError& e) {
        std::string lines;
        for (const std::string& p : e.problems())
            lines += "\n  " + p;
        throw UsageError("--localization '" + common.localization + "' has malformed lines:" + lines);
    }
    try {
        loaded.module = std::make_shared<refhost::Module>(path);
        loaded.session = std::make_unique<refhost::Session>(loaded.module, options);
    } catch (const refhost::CommandError& e) {
        // The error's text carries the code and the module's own message.
        throw ModuleFailure("the module '" + path.string() + "' failed to start: " + e.what());
    } catch (const refhost::LoadError& e) {
        throw ModuleFailure(e.what());
    } catch (const std::invalid_argument& e) {
        throw ModuleFailure("the module '" + path.string() + "': " + e.what());
    }
    return loaded;
}

// The default text of a "key=default" localized key.
std::string
DefaultOf(const std::string& key)
{
    size_t eq = key.find('=');
    return eq == std::string::npos ? key : key.substr(eq + 1);
}

std::string
FourChars(int32_t code)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

void
AddControlFlags(CLI::App* app, ControlFlags& flags)
{
    app->add_option("--point", flags.point, "Sample point X,Y in pixels of the input, or 'center'");
    app->add_option("--radius", flags.radius, "Sample radius in pixels");
    app->add_option("--mode", flags.mode,
                    "Averaging: skip-empty, all, all-premultiplied or including-alpha");
    app->add_flag("--maintain-alpha", flags.maintainAlpha, "Keep each source pixel's alpha");
    app->add_option("--blend", flags.blend, "Mix the input back in, 0 to 1 (1: a copy)");
    // A malformed factor is a usage error before anything is loaded.
    app->add_option("--downsample", flags.downsample,
                    "Render as the host does at N/D resolution, e.g. 1/2")
        ->check([](const std::string& text) {
            try {
                ParseDownsample(text);
                return std::string();
            } catch (const UsageError& e) {
                return std::string(e.what());
            }
        });
}



void
WriteColour(JsonWriter& j, Pixel8 p)
{
    j.beginObject();
    j.key("alpha").value(int64_t(p.alpha));
    j.key("red").value(int64_t(p.red));
    j.key("green").value(int64_t(p.green));
    j.key("blue").value(int64_t(p.blue));
    j.key("hex").value(HexColour(p));
    j.endObject();
}

void
WriteControls(JsonWriter& j, const ResolvedControls& c)
{
    j.beginObject();
    j.key("point").beginArray().value(c.x).value(c.y).endArray();
    j.key("radius").value(c.radius);
    j.key("mode").value(int64_t(c.mode));
    j.key("modeName").value(c.modeName);
    j.key("maintainAlpha").value(c.maintainAlpha);
    j.key("blend").value(c.blend);
    j.key("downsample").beginArray().value(int64_t(c.downsample.numerator))
        .value(int64_t(c.downsample.denominator)).endArray();
    j.endObject();
}

// ---------------------------------------------------------------------------
// info

int
RunInfo(const CommonOptions& common)
{
    Loaded loaded = LoadModule(common);
    refhost::RegistrationResult reg = loaded.module->registrations();
    refhost::AboutText aboutText    = loaded.session->about();
    auto definitions                = loaded.session->definitions();

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("module").value(loaded.module->path().string());
        j.key("registrations").beginArray();
        for (const auto& r : reg.entries) {
            j.beginObject();
            j.key("nameKey").value(r.nameKey);
            j.key("name").value(DefaultOf(r.nameKey));
            j.key("identifierName").value(r.identifierName);
            j.key("categoryKey").value(r.categoryKey);
            j.key("category").value(DefaultOf(r.categoryKey));
            j.key("entryPoint").value(r.entryPointName);
            j.key("codes").beginArray().value(r.fourCharCode).value(r.fixedCodeA)
                .value(r.fixedCodeB).value(r.extraValue).endArray();
            j.endObject();
        }
        j.endArray();
        j.key("about").value(aboutText.rendered);
        j.key("aboutRaw").value(aboutText.raw);
        j.key("controls").beginArray();
        for (const auto& d : *definitions) {
            j.beginObject();
            j.key("index").value(int64_t(&d - definitions->data() + 1));
            j.key("id").value(d.id);
            j.key("name").value(d.name);
            j.key("kind").value(refhost::KindName(d.kind));
            j.key("flags").value(d.flags);
            if (auto* p = d.point()) {
                j.key("default").beginArray().value(p->defaultX).value(p->defaultY).endArray();
            } else if (auto* s = d.slider()) {
                j.key("allowed").beginArray().value(s->allowedMinimum).value(s->allowedMaximum)
                    .endArray();
                j.key("slider").beginArray().value(s->sliderMinimum).value(s->sliderMaximum)
                    .endArray();
                j.key("default").value(s->defaultValue);
                j.key("precision").value(int64_t(s->precision));
                j.key("percent").value(s->displayFlags == 1);
            } else if (auto* p = d.popup()) {
                j.key("default").value(int64_t(p->defaultChoice));
                j.key("choices").beginArray();
                for (const auto& c : p->choices)
                    j.value(c);
                j.endArray();
            } else if (auto* c = d.checkbox()) {
                j.key("default").value(c->defaultValue);
                j.key("label").value(c->label);
            }
            j.endObject();
        }
        j.endArray();
        j.endObject();
        std::cout << j.str();
        return ExitOk;
    }

    std::printf("Module  %s\n\nRegistration\n", loaded.module->path().c_str());
    for (const auto& r : reg.entries) {
        std::printf("  Name          %s   (key %s)\n", DefaultOf(r.nameKey).c_str(),
                    r.nameKey.c_str());
        std::printf("  Identifier    %s\n", r.identifierName.c_str());
        std::printf("  Category      %s   (key %s)\n", DefaultOf(r.categoryKey).c_str(),
                    r.categoryKey.c_str());
        std::printf("  Entry point   %s\n", r.entryPointName.c_str());
        std::printf("  Codes         0x%08X '%s', %d, %d, %d\n", uint32_t(r.fourCharCode),
                    FourChars(r.fourCharCode).c_str(), r.fixedCodeA, r.fixedCodeB, r.extraValue);
    }
    std::printf("\nAbout\n");
    std::string about = aboutText.rendered;
    while (!about.empty() && (about.back() == '\n' || about.back() == ' '))
        about.pop_back();
    std::string indented = "  ";
    for (char c : about)
        indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    std::printf("%s\n\nControls\n", indented.c_str());
    std::printf("  %-2s %-22s %-9s %-15s %-15s %-10s %s\n", "#", "Name", "Kind", "Range", "Slider",
                "Default", "Choices / label / flags");
    for (const auto& d : *definitions) {
        std::string range, slider, def, extra;
        if (auto* p = d.point()) {
            def = FormatValue(p->defaultX, 1) + ", " + FormatValue(p->defaultY, 1);
            extra = "pixels of the input";
        } else if (auto* s = d.slider()) {
            range  = FormatValue(s->allowedMinimum, s->precision) + " - "
                    + FormatValue(s->allowedMaximum, s->precision);
            slider = FormatValue(s->sliderMinimum, s->precision) + " - "
                     + FormatValue(s->sliderMaximum, s->precision);
            def    = FormatValue(s->defaultValue, s->precision);
            if (s->displayFlags == 1)
                extra = "shown as percent";
        } else if (auto* p = d.popup()) {
            range = "1 - " + std::to_string(p->choiceCount);
            def   = std::to_string(p->defaultChoice);
            for (const auto& c : p->choices)
                extra += (extra.empty() ? "" : " | ") + c;
        } else if (auto* c = d.checkbox()) {
            def   = c->defaultValue ? "on" : "off";
            extra = "label: " + c->label;
        }
        if (d.flags & ParamFlagStartCollapsed)
            extra += std::string(extra.empty() ? "" : "; ") + "starts collapsed";
        std::printf("  %-2zd %-22s %-9s %-15s %-15s %-10s %s\n", &d - definitions->data() + 1,
                    ("\"" + d.name + "\"").c_str(), refhost::KindName(d.kind), range.c_str(),
                    slider.c_str(), def.c_str(), extra.c_str());
    }
    return ExitOk;
}

// ---------------------------------------------------------------------------
// render

struct RenderOptions {
    std::string input, output, frames;
    unsigned threads = 0;
    bool quiet       = false;
};

std::string
FrameName(const FrameJob& job)
{
    return job.frame ? "frame " + std::to_string(*job.frame) : job.input;
}

int
RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags)
{
    std::vector<FrameJob> jobs = MakeFrameJobs(options.input, options.output, options.frames);
    // Fail early on what would fail every frame.
    std::string problem = CheckWritable(jobs.front().output);
    if (!problem.empty())
        throw UsageError("cannot write '" + jobs.front().output + "': " + problem);

    Loaded loaded = LoadModule(common);
    EffectControls controls(*loaded.session->definitions());
    // Range errors are the user's whatever the frame: check them once.
    ResolveControls(flags, controls, 1, 1);

    RenderSettings settings;
    settings.flags          = flags;
    settings.threads        = options.threads;
    settings.wantFillColour = common.json;

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    auto outcomes = RenderAll(*loaded.session, controls, settings, jobs,
                              [&](const FrameOutcome& o) {
                                  char ms[64];
                                  std::snprintf(ms, sizeof ms, " (%.0f ms)",
                                                o.readMs + o.renderMs + o.writeMs);
                                  progress.frameDone(o.ok ? FrameName(o.job) + ": wrote "
                                                                + o.job.output + ms
                                                          : FrameName(o.job) + " failed: "
                                                                + o.error,
                                                     !o.ok);
                              });
    progress.finish();
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()
                                                               - start).count();
    size_t failed = 0;
    for (const auto& o : outcomes)
        failed += !o.ok;

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("module").value(loaded.module->path().string());
        j.key("frames").beginArray();
        for (const auto& o : outcomes) {
            j.beginObject();
            if (o.job.frame)
                j.key("frame").value(int64_t(*o.job.frame));
            j.key("input").value(o.job.input);
            j.key("output").value(o.job.output);
            j.key("ok").value(o.ok);
            if (!o.ok) {
                j.key("error").value(o.error);
            } else {
                j.key("width").value(o.width);
                j.key("height").value(o.height);
                j.key("controls");
                WriteControls(j, o.controls);
                if (o.fillColour) {
                    j.key("fillColour");
                    WriteColour(j, *o.fillColour);
                }
                j.key("timings").beginObject();
                j.key("readMs").value(o.readMs);
                j.key("renderMs").value(o.renderMs);
                j.key("writeMs").value(o.writeMs);
                j.endObject();
            }
            j.endObject();
        }
        j.endArray();
        j.key("succeeded").value(int64_t(outcomes.size() - failed));
        j.key("failed").value(int64_t(failed));
        j.key("elapsedMs").value(elapsed);
        j.endObject();
        std::cout << j.str();
    } else if (jobs.size() > 1) {
        std::fprintf(stream, "%zu of %zu frames rendered in %s", outcomes.size() - failed,
                     outcomes.size(), FormatDuration(elapsed / 1000).c_str());
        if (failed) {
            std::fprintf(stream, "; failed:");
            for (const auto& o : outcomes)
                if (!o.ok)
                    std::fprintf(stream, " %s", o.job.input.c_str());
        }
        std::fprintf(stream, "\n");
    }
    return failed ? ExitFailure : ExitOk;
}

// ---------------------------------------------------------------------------
// preview

int
RunPreview(const CommonOptions& common, const std::string& input, const std::string& output,
           const ControlFlags& flags, int panelWidth)
{
    std::string problem = CheckWritable(output);
    if (!problem.empty())
        throw UsageError("cannot write '" + output + "': " + problem);
    Loaded loaded = LoadModule(common);
    EffectControls controls(*loaded.session->definitions());
    refhost::Frame frame      = ReadImage(input);
    ResolvedControls resolved = ResolveControls(flags, controls, frame.width(), frame.height());
    auto panels = RenderModes(*loaded.session, controls, frame, resolved);

    PreviewSettings settings;
    settings.panelWidth = panelWidth;
    settings.title = fs::path(input).filename().string() + "   maintain alpha "
                     + (resolved.maintainAlpha ? "on" : "off") + "   blend "
                     + FormatValue(resolved.blend, 2);
    std::string note = WritePreview(output, frame, resolved, panels, settings);
    if (!note.empty())
        std::fprintf(stderr, "tintpick: note: %s\n", note.c_str());

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("input").value(input);
        j.key("output").value(output);
        j.key("controls");
        WriteControls(j, resolved);
        j.key("modes").beginArray();
        for (const auto& p : panels) {
            j.beginObject();
            j.key("name").value(p.label);
            j.key("fillColour");
            WriteColour(j, p.fillColour);
            j.endObject();
        }
        j.endArray();
        j.endObject();
        std::cout << j.str();
    } else {
        std::printf("wrote %s\n", output.c_str());
        for (const auto& p : panels)
            std::printf("  %-18s %s  %s\n", p.label.c_str(), HexColour(p.fillColour).c_str(),
                        DescribeColour(p.fillColour).c_str());
    }
    return ExitOk;
}

}  // namespace



int
main(int argc, char** argv)
{
    CLI::App app {"tintpick: fill a picture with the weighted mean colour of a disc on it,\n"
                  "through the Tintpick effect module and a reference host."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "tintpick 1.0");
    app.footer("Exit codes: 0 success, 1 a frame or file failed, 2 usage error, "
               "3 the module did not load or start.");

    CommonOptions common;
    auto addCommon = [&](CLI::App* sub) {
        sub->add_option("--module", common.module,
                        "The effect module to load (default: Tintpick.so beside tintpick)");
        sub->add_option("--localization", common.localization,
                        "A file of key=text lines that replace the module's texts")
            ->check(CLI::ExistingFile);
        sub->add_flag("--json", common.json, "Print a JSON report on standard output");
    };

    CLI::App* info = app.add_subcommand("info", "Show what the module tells a host");
    addCommon(info);

    RenderOptions renderOptions;
    ControlFlags flags;

    CLI::App* render = app.add_subcommand("render", "Render a picture or a frame sequence");
    render->add_option("INPUT", renderOptions.input,
                       "Input picture, or a frame pattern such as shot.%04d.exr or shot.####.exr")
        ->required();
    render->add_option("OUTPUT", renderOptions.output,
                       "Output picture or frame pattern; its extension picks the format")
        ->required();
    render->add_option("--frames", renderOptions.frames,
                       "Frames of a pattern: 1-240, 1-240x2 (every second), 1-10,20");
    render->add_option("--threads", renderOptions.threads,
                       "Frames rendered at once (default: one per core)");
    render->add_flag("--quiet", renderOptions.quiet, "Report only failures");
    AddControlFlags(render, flags);
    addCommon(render);

    std::string previewInput, previewOutput;
    int panelWidth = 320;
    CLI::App* preview = app.add_subcommand(
        "preview", "One picture: the input with the sample disc, and every averaging mode");
    preview->add_option("INPUT", previewInput, "Input picture")->required();
    preview->add_option("OUTPUT", previewOutput, "The picture to write, such as preview.png")
        ->required();
    preview->add_option("--panel-width", panelWidth, "Width of each panel in pixels")
        ->check(CLI::Range(64, 4096));
    AddControlFlags(preview, flags);
    addCommon(preview);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tintpick: %s\nRun 'tintpick --help' for usage.\n", e.what());
        return ExitUsage;
    }

    try {
        if (info->parsed())
            return RunInfo(common);
        if (render->parsed())
            return RunRender(common, renderOptions, flags);
        return RunPreview(common, previewInput, previewOutput, flags, panelWidth);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitUsage;
    } catch (const PatternError& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitUsage;
    } catch (const ModuleFailure& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitModuleFailed;
    } catch (const refhost::CommandError& e) {
        std::fprintf(stderr, "tintpick: the module failed: %s\n", e.what());
        return ExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitFailure;
    }
}
