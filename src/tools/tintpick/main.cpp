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

#include "Command.h"
#include "FramePattern.h"

#include "refhost/Session.h"

#include <CLI/CLI.hpp>

#include <cstdio>

using namespace tintpick;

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
    render->add_option("--depth", renderOptions.depth,
                       "Sample type to write: same (the input's, where the format holds it), "
                       "8, 16, half or float")
        ->check(CLI::IsMember({"same", "8", "16", "half", "float"}))
        ->capture_default_str();
    render->add_flag("--quiet", renderOptions.quiet, "Report only failures");
    AddControlFlags(render, flags);
    addCommon(render);

    PreviewOptions previewOptions;
    CLI::App* preview = app.add_subcommand(
        "preview", "One picture: the input with the sample disc, and every averaging mode");
    preview->add_option("INPUT", previewOptions.input, "Input picture")->required();
    preview->add_option("OUTPUT", previewOptions.output, "The picture to write, such as preview.png")
        ->required();
    preview->add_option("--panel-width", previewOptions.panelWidth, "Width of each panel in pixels")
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
        return RunPreview(common, previewOptions, flags);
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
