// tintpick: the Tintpick effect on image files, outside the compositing host.
//
//   tintpick render INPUT OUTPUT [controls]     one file, or a sequence
//   tintpick info [--keys]                      what the module tells a host
//   tintpick preview INPUT OUTPUT.png [controls]
//   tintpick stream --size WxH [controls]      raw RGBA frames, stdin to stdout
//   tintpick validate MODULE.so                 check a module against the contract
//   tintpick studio INPUT [OUTPUT] [controls]   pick the point on the picture, in a browser
//
// The module is loaded through the reference host: named with --module or
// TINTPICK_MODULE, else the installed one in ../lib/tintpick, else the one
// beside this executable in a build tree. Exit codes: 0 success, 1 a frame or
// file failed, 2 a usage error (bad flag or value), 3 the module could not
// be loaded or failed to start, 128 + the signal when a render was stopped
// by SIGINT, SIGTERM or SIGHUP.

#include "Command.h"
#include "StopSignals.h"

#include "render/CpuCount.h"
#include "render/FramePattern.h"

#include "hostkit/Validator.h"
#include "imagefiles/safewrite/TemporaryFiles.h"
#include "refhost/Session.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

using namespace tintpick;

namespace {

// A check of a number option's text: the whole text a number that
// `accepts` takes; otherwise the message says what the option takes, so a
// range's ends are never printed as the largest double written out.
CLI::Validator
NumberOption(const std::string& name, const std::string& takes, bool (*accepts)(double))
{
    // CLI11 reads a validator's returned string as its verdict: empty accepts the text, anything
    // else is the error shown to the user. The lambda is stored and runs during app.parse, long
    // after this function has returned, so it holds `takes` and `accepts` by copy; capturing them
    // by reference would leave it reading dead parameters.
    return CLI::Validator(
        [takes, accepts](std::string& text) {
            // std::stod stops quietly at the first character it cannot use, so `used` has to reach
            // the end of the text: '5s' converts to 5 with used = 1 against a size of 2 and is
            // refused. The conversion stands left of the &&, so `used` is set before it is
            // compared.
            size_t used = 0;
            try {
                if (accepts(std::stod(text, &used)) && used == text.size())
                    return std::string();
            } catch (const std::exception&) {
            }
            // Three failures end here: text that is no number and a number too large for a double,
            // both of which std::stod throws on, and a number that `accepts` or the length test
            // refused.
            return "takes " + takes + ", not '" + text + "'";
        },
        name);
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`, so a mistyped word finds the subcommand meant.
size_t
EditDistance(std::string_view a, std::string_view b)
{
    // d[i][j] holds the fewest edits that turn the first i letters of `a` into the first j of `b`.
    // The extra row and column stand for the empty prefix, so either word may be empty.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Turning i letters into nothing takes i deletions, and the loop after it sets the mirror
    // case, j insertions from nothing. Every later cell builds on these two borders.
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // A pair of equal letters costs nothing on the diagonal; otherwise the diagonal step
            // is one substitution.
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three candidates are, in order, deleting a[i - 1], inserting b[j - 1], and
            // matching or substituting the two. All three cells were filled earlier, since rows
            // and columns are walked upwards.
            d[i][j]     = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two crossed neighbours count as one edit instead of two substitutions. For 'rneder'
            // against 'render', at i = 3 and j = 3 the letters 'ne' and 'en' cross, so the cell
            // becomes d[1][1] + 1 = 1, and the matching 'der' keeps the total at 1. The guards on
            // i and j keep the i - 2 and j - 2 indices inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The first word that is not a flag names the subcommand (the top level has
// only --help and --version, which take no value). One that names none is
// said as it was given, with the nearest subcommand when one is near, where
// the parser would only say that a subcommand is required.
std::string
UnknownSubcommand(int argc, char** argv, const CLI::App& app)
{
    // A lone '-' counts as a word, although it starts like a flag. An empty argument leaves `word`
    // empty, so the search goes on to the next one.
    std::string_view word;
    for (int i = 1; i < argc && word.empty(); ++i)
        if (argv[i][0] != '-' || std::string_view(argv[i]) == "-")
            word = argv[i];
    // With flags only, or no arguments at all, the empty result leaves the answer to the parser:
    // help, the version, or its own error.
    if (word.empty())
        return {};
    // Called without a filter, get_subcommands returns only the subcommands already parsed, and
    // this runs before parsing. The filter that accepts everything makes it list all the
    // registered ones.
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    // This comparison is case-sensitive, as the parser's is by default. 'Render' therefore goes on
    // to the suggestion below, where its lowered form has distance 0.
    if (std::find(names.begin(), names.end(), word) != names.end())
        return {};
    std::string lower(word);
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes outside ASCII, hence the unsigned char parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Points into `names`, which must not change from here on. Only a strictly smaller distance
    // replaces it, so of two equally near names the one registered first is suggested.
    const std::string* nearest = nullptr;
    size_t best                = 0;
    for (const std::string& name : names) {
        size_t distance = EditDistance(lower, name);
        if (!nearest || distance < best) {
            nearest = &name;
            best    = distance;
        }
    }
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    // An overlong word, such as a pasted text, is cut to its first 200 bytes and marked with dots.
    // The limit for a suggestion then comes from the length of the subcommand found, not of the
    // word typed: 'info' allows 4 / 3 = 1 edit, 'validate' 8 / 3 = 2.
    std::string message = "'" + std::string(word.substr(0, 200))
                        + (word.size() > 200 ? "...' " : "' ") + "is not a subcommand";
    // Within a third of the word's letters (at least one, at most three):
    // 'rendr', 'rneder', 'Render' and 'stram' find theirs; 'in.png' finds none.
    if (nearest && best <= std::clamp<size_t>(nearest->size() / 3, 1, 3))
        message += "; did you mean '" + *nearest + "'?";
    return message + " (the subcommands: " + list + ")";
}

}  // namespace

// Runs in a fixed order: register every subcommand, reject an unknown first word, parse, then hand
// over to one Run function and turn what it throws into an exit code. The options are bound to
// local variables by reference, so these are filled only by app.parse and must live as long as
// `app` is in use.
int
main(int argc, char** argv)
{
    // A program of its own, with its own flags and help.
    if (argc >= 2 && std::string(argv[1]) == "studio")
        return RunStudio(argc, argv);

    CLI::App app {"tintpick: fill a picture with the weighted mean colour of a disc on it,\n"
                  "through the Tintpick effect module and a reference host."};
    // Exactly one subcommand has to be given. The chain of parsed() tests at the end relies on
    // this.
    app.require_subcommand(1);
    app.formatter(MakeHelpFormatter());
    app.set_version_flag("--version", "tintpick 1.0");
    app.footer("Exit codes: 0 success, 1 a frame or file failed (validate: a check failed), "
               "2 usage error, 3 the module did not load or start (validate: the module file "
               "cannot be found), 130, 143 or 129 stopped by "
               "SIGINT, SIGTERM or SIGHUP.");

    // One object serves every subcommand that binds to it. They cannot overwrite each other's
    // values, because a run accepts a single subcommand.
    CommonOptions common;
    auto addModule = [&](CLI::App* sub) {
        sub->add_option("--module", common.module,
                        "The effect module: a path, or a file name looked for in the current "
                        "directory, then in the module folder (default: $TINTPICK_MODULE, "
                        "else the installed Tintpick.so)")
            ->check(NotEmpty("a module's path or file name"));
        // Here as elsewhere, default_str sets only the text the help prints. The value used when
        // the option is absent is the one the variable already holds, so the two have to be kept
        // in step by hand.
        sub->add_option("--localization", common.localization,
                        "A file of key=text lines that replace the module's texts")
            ->check(CLI::ExistingFile)
            ->default_str("none, the module's own texts");
    };
    // Kept apart from addModule for the subcommands that take the module options without a JSON
    // report.
    auto addCommon = [&](CLI::App* sub) {
        addModule(sub);
        sub->add_flag("--json", common.json, "Print a JSON report on standard output")
            ->default_str("off");
    };

    CLI::App* info = app.add_subcommand("info", "Show what the module tells a host");
    bool infoKeys  = false;
    info->add_flag("--keys", infoKeys, "Also list the module's texts with their string keys")
        ->default_str("off");
    addCommon(info);

    RenderOptions renderOptions;
    // Shared by render, preview and stream, which all register the same controls on it.
    ControlFlags flags;

    // Worked out for the help text alone; the number is not stored in either `threads` option
    // here.
    const std::string threadsDefault =
        std::to_string(UsableCpus()) + ", the CPUs this process may run on";
    CLI::App* render = app.add_subcommand("render", "Render a picture or a frame sequence");
    render->add_option("INPUT", renderOptions.input,
                       "Input picture, or a frame pattern such as shot.%04d.exr or shot.####.exr; "
                       "a file of that name is that picture, and %# and %% write '#' and '%' in "
                       "a pattern")
        ->required();
    render->add_option("OUTPUT", renderOptions.output,
                       "Output picture or frame pattern; its extension picks the format")
        ->required();
    render->add_option("--frames", renderOptions.frames,
                       "Frames of a pattern: 1-240, 1-240x2 (every second), 1-10,20")
        ->check(NotEmpty("a frame range such as 1-240"))
        ->default_str("the input pattern's frames on disk");
    render->add_option("--chunk", renderOptions.chunk,
                       "Render only part I (from 0) of N contiguous, near-equal parts of the "
                       "frames, e.g. 0/4; for render-farm tasks")
        ->check(NotEmpty("a part such as 0/4"))
        ->default_str("all the frames");
    render->add_flag("--literal-names", renderOptions.literalNames,
                     "INPUT and OUTPUT are file names as written, never frame patterns")
        ->default_str("off");
    render->add_flag("--no-overwrite", renderOptions.noOverwrite,
                     "Skip frames whose output exists, to finish a stopped sequence")
        ->default_str("off, outputs are replaced");
    render->add_option("--threads", renderOptions.threads,
                       "Threads the render runs in all: frames rendered at once, with the "
                       "threads left over going to each frame's decoding, rendering and encoding")
        ->default_str(threadsDefault);
    render->add_option("--part", renderOptions.part,
                       "The part of a multi-part OpenEXR to render, by its name or its index "
                       "from 0; the other parts are copied unchanged into an OpenEXR output")
        ->check(NotEmpty("a part's name or index"))
        ->default_str("0, the first");
    // Zero passes this check, unlike those of validate's time limits, since it means no limit
    // here. NaN is refused, as it compares false with everything. The cast to int in the default's
    // text drops any fraction of a second.
    render->add_option("--read-timeout", renderOptions.readTimeout,
                       "The longest a reader we did not write (every format OpenImageIO reads, in "
                       "a process of its own) may take over one frame's file before the frame "
                       "fails; 0 for no limit")
        ->check(NumberOption("SECONDS", "a number of seconds, 0 for no limit",
                             [](double n) { return n >= 0; }))
        ->default_str(std::to_string(int(kDefaultReadSeconds)) + " s");
    render->add_flag("--quiet", renderOptions.quiet, "Report only failures")->default_str("off");
    render->add_flag("--dry-run", renderOptions.dryRun,
                     "Check the arguments, the module and the output folder, say what would "
                     "render, and read or write nothing")
        ->default_str("off");
    // capture_default_str copies the value `depth` holds at this moment into the help, so the
    // default is written in one place, the variable's initial value. IsMember compares
    // case-sensitively as used here: 'half' passes, 'Half' does not.
    render->add_option("--depth", renderOptions.depth,
                       "Sample type to write: same (the input's, where the format holds it), "
                       "8, 16, half or float")
        ->check(CLI::IsMember({"same", "8", "16", "half", "float"}))
        ->capture_default_str();
    // The default depends on the input file, so it is described in words instead of being captured
    // from the variable.
    render->add_option("--subsampling", renderOptions.subsampling,
                       "A JPEG output's chroma subsampling: 4:4:4 (colour at full resolution), "
                       "4:2:2, 4:2:0, 4:4:0 or 4:1:1")
        ->check(CLI::IsMember({"4:4:4", "4:2:2", "4:2:0", "4:4:0", "4:1:1"}))
        ->default_str("a JPEG input's own, else 4:2:0");
    render->add_option("--coordinates", renderOptions.coordinates,
                       "Which way --point's pixels count in a file that declares an orientation "
                       "(Exif, TIFF): stored (the picture as the file stores it) or displayed "
                       "(as a viewer shows it, the orientation applied). The output keeps the "
                       "stored pixels and the orientation either way")
        ->check(CLI::IsMember({"stored", "displayed"}))
        ->capture_default_str();
    AddMemoryFlags(render, renderOptions.memoryLimit, &renderOptions.maxPixels);
    AddControlFlags(render, flags);
    addCommon(render);

    PreviewOptions previewOptions;
    CLI::App* preview = app.add_subcommand(
        "preview", "One picture: the input with the sample disc, and every averaging mode");
    preview->add_option("INPUT", previewOptions.input, "Input picture")->required();
    preview->add_option("OUTPUT", previewOptions.output, "The picture to write, such as preview.png")
        ->required();
    // Both ends are included: 64 and 4096 pass, 63 and 4097 are usage errors.
    preview->add_option("--panel-width", previewOptions.panelWidth, "Width of each panel in pixels")
        ->check(CLI::Range(64, 4096))
        ->capture_default_str();
    AddMemoryFlags(preview, previewOptions.memoryLimit, &previewOptions.maxPixels);
    AddControlFlags(preview, flags);
    addCommon(preview);

    StreamOptions streamOptions;
    CLI::App* stream = app.add_subcommand(
        "stream", "Packed RGBA frames from standard input to standard output, such as ffmpeg's "
                  "-f rawvideo -pix_fmt rgba; frames count from 0 for keyframes");
    stream->add_option("--size", streamOptions.size, "The frames' size, WIDTHxHEIGHT in pixels")
        ->required();
    stream->add_option("--threads", streamOptions.threads,
                       "Frames rendered at once; at most two frames per thread wait in the "
                       "queue")
        ->default_str(threadsDefault);
    stream->add_flag("--quiet", streamOptions.quiet, "Report only failures");
    // Null takes the place of the maxPixels address that render and preview pass.
    AddMemoryFlags(stream, streamOptions.memoryLimit, nullptr);
    AddControlFlags(stream, flags);
    // Not addCommon: standard output carries the frames, so a JSON report printed there would end
    // up among the pixels.
    addModule(stream);
    stream->footer("Exit codes: 0 every frame written, or the output was closed by its reader "
                   "(the stream stops); 1 a short final frame, a read, write or render error "
                   "(named with its frame, counted from 0); 2 usage error; 3 the module did not "
                   "load or start; 130, 143 or 129 stopped by SIGINT, SIGTERM or SIGHUP after "
                   "the frame being written (a second signal ends it at once).");
    ValidateOptions validateOptions;
    CLI::App* validate = app.add_subcommand(
        "validate", "Check any effect module against the host contract, each check in a child "
                    "process; exit 0 only when every check passes");
    validate->add_option("MODULE", validateOptions.module,
                         "The module: a path, or a file name looked for in the current directory, "
                         "then in the module folder")
        ->required();
    // The names are not checked by the parser. RunValidate compares them with hostkit::Checks()
    // and throws a UsageError for an unknown one, which still ends in exit code 2. The list in
    // this help text is written by hand and has to follow that function's list.
    validate->add_option("--check", validateOptions.checks,
                         "Run only this check (repeatable): exports, registration, "
                         "global-setup-release, param-definitions, unknown-commands, about, "
                         "renders, canaries, failable-calls, leaks, concurrent-renders");
    validate->add_flag("--quick", validateOptions.quick,
                       "Fewer sizes, commands, rounds and threads: a run of a few seconds");
    // The floor test keeps fractions out: 3 passes, 2.5 does not, as its floor is 2. RunValidate
    // takes a negative value to mean that the option was not given, and refuses the option unless
    // failable-calls is the one check chosen.
    validate->add_option("--fail-call", validateOptions.failCall,
                         "With --check failable-calls: fail only this call (from a report's replay)")
        ->check(NumberOption("N", "a call number counted from 0, as a report's replay gives it",
                             [](double n) { return n >= 0 && n == std::floor(n); }));
    // One validator serves both time limits. Zero is refused, so it cannot be used here to switch
    // a limit off.
    CLI::Validator seconds =
        NumberOption("SECONDS", "a number of seconds above 0", [](double n) { return n > 0; });
    // Both defaults are asked of the host kit, with and without --quick, so the help follows a
    // change made there.
    validate->add_option("--timeout", validateOptions.timeout,
                         "The longest the whole run may take; checks not started by then are "
                         "reported as not run")
        ->check(seconds)
        ->default_str(std::to_string(int(hostkit::DefaultTotalSeconds(false))) + " s, with --quick "
                      + std::to_string(int(hostkit::DefaultTotalSeconds(true))) + " s");
    validate->add_option("--check-timeout", validateOptions.checkTimeout,
                         "The longest one check may take before it is killed and reported; later "
                         "checks that would hit the same hang are reported as not run")
        ->check(seconds)
        ->default_str(std::to_string(int(hostkit::DefaultCheckSeconds(false))) + " s, with --quick "
                      + std::to_string(int(hostkit::DefaultCheckSeconds(true))) + " s");
    // ReplayOf in ValidateCommand.cpp writes this flag, and --check, into the command it prints
    // for a finding. Renaming either one here means changing it there too, or the printed commands
    // stop working.
    validate->add_flag("--no-fork", validateOptions.noFork,
                       "Run the checks in this process, each step shown as it starts (to replay "
                       "a finding under a debugger); time limits are not kept");
    // Added directly, because addCommon would also bring --module and --localization, while
    // validate names its module by position.
    validate->add_flag("--json", common.json, "Print the report as JSON on standard output");
    validate->footer("Exit codes: 0 every check passed; 1 a check failed or was not run (a module "
                     "that does not load fails exports); 2 usage error; 3 the module file cannot "
                     "be found, or is a folder.");

    // Listed in the help; `tintpick studio` never gets here.
    app.add_subcommand("studio", "A local page: pick the sample point and radius on the picture, "
                                 "see the result, copy the command (tintpick studio --help)")
        ->allow_extras();

    // Has to come after the last add_subcommand, since the known names are read from `app`, and
    // before the parse, whose own message would otherwise win.
    if (std::string unknown = UnknownSubcommand(argc, argv, app); !unknown.empty()) {
        std::fprintf(stderr, "tintpick: %s\nRun 'tintpick --help' for usage.\n", unknown.c_str());
        return ExitUsage;
    }

    // Both calls come before the parse and before any Run function, so what they set up is in
    // place when a command starts its work. The studio branch has returned by then and does not
    // pass here.
    EndCleanlyOnSignals();
    ParkWritersOnceEnding();
    try {
        // Help and version requests reach us as exceptions derived from CLI::ParseError, so their
        // handlers must stay above that one; below it, --help would be reported as a usage error
        // with exit code 2. For these three, app.exit prints the text asked for and returns 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Printed by hand, because app.exit would return CLI11's own error numbers instead of the
        // documented 2. The messages built by NumberOption come out here.
        std::fprintf(stderr, "tintpick: %s\nRun 'tintpick --help' for usage.\n", e.what());
        return ExitUsage;
    }

    try {
        // Just one of these can be true. Preview has no test of its own and is what remains, so a
        // new subcommand needs its line above the last return, or it would run as a preview.
        if (info->parsed())
            return RunInfo(common, infoKeys);
        if (render->parsed())
            return RunRender(common, renderOptions, flags);
        if (stream->parsed())
            return RunStream(common, streamOptions, flags);
        if (validate->parsed())
            return RunValidate(common, validateOptions);
        return RunPreview(common, previewOptions, flags);
    } catch (const UsageError& e) {
        // For combinations the parser cannot judge, such as --fail-call without its check, which
        // RunValidate finds only after parsing. They give the same exit code as a parse error.
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitUsage;
    } catch (const PatternError& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitUsage;
    } catch (const ModuleFailure& e) {
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitModuleFailed;
    } catch (const refhost::CommandError& e) {
        // The sentence is completed by ModuleErrorText, so its text has to read on after "the
        // module's". A command that fails inside a running module gives 1, not the 3 of a
        // ModuleFailure.
        std::fprintf(stderr, "tintpick: the module's %s\n", ModuleErrorText(e).c_str());
        return ExitFailure;
    } catch (const std::exception& e) {
        // The catch-all for standard exceptions must stay last: handlers are tried in order, and
        // it would take any type derived from std::exception before a later handler could give
        // that type its own exit code.
        std::fprintf(stderr, "tintpick: %s\n", e.what());
        return ExitFailure;
    }
}
