// ControlFlags.cpp: the control flags, translated into the module's
// controls.

#include "tools/commandline/ControlFlags.h"

#include "controls/ControlNames.h"
#include "controls/TintpickControls.h"

#include <charconv>

namespace tintpick {

namespace {

// The control `name` designates: its index as `info` shows it, or its name.
int32_t
FindControl(const ModuleControls::Definitions& definitions, const std::string& name,
            const std::string& quoted)
{
    std::string wanted = TrimBlanks(name);
    long number = 0;
    // from_chars stops at the first character that is not part of a number, so the text counts as
    // an index only if parsing reached its end. "3" is an index, while "3rd" stops after the 3 and
    // is looked up as a name, as is a number too big for a long. A control whose name is itself a
    // whole number can therefore be reached only by its index.
    auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
    if (!wanted.empty() && ec == std::errc() && end == wanted.data() + wanted.size()) {
        // Indexes count from 1. The test for less than 1 comes first so that a negative number,
        // which from_chars accepts, is refused before the cast to size_t would turn it into a huge
        // one.
        if (number < 1 || size_t(number) > definitions.size())
            throw UsageError(quoted + ": the module's controls are numbered 1 to "
                             + std::to_string(definitions.size()) + " (see tintpick info)");
        return static_cast<int32_t>(number);
    }
    // In the result, index 0 means that nothing matched, and a nonzero other is a second control
    // of the same name. An ambiguous name is refused rather than settled in favour of the first
    // match.
    ControlLookup found = FindControlNamed(definitions, wanted);
    if (found.other)
        throw UsageError(quoted + ": the module has two controls named '" + wanted + "' ("
                         + std::to_string(found.index) + " and " + std::to_string(found.other)
                         + "); give the index instead");
    if (!found.index)
        throw UsageError(quoted + ": the module has no control named '" + wanted
                         + "'; its controls are " + ControlNamesText(definitions));
    return found.index;
}

}  // namespace



// The options hold references to the fields of flags, which are filled when app parses, so flags
// must outlive that parse.
void
AddControlFlags(CLI::App* app, ControlFlags& flags)
{
    // The controls' defaults are the module's own, read when it is loaded.
    const std::string kModules = "the module's, as tintpick info shows";
    // A vector option would otherwise go on taking the arguments after its first value, such as a
    // file name. Here each --set takes exactly one, and TakeAll keeps the values of every repeat.
    app->add_option("--set", flags.sets,
                    "Set any control of the module: NAME=VALUE, NAME as tintpick info shows it "
                    "or its index; a slider's number, a popup's choice or its number, a "
                    "checkbox's on/off, a point's X,Y in pixels. Points and sliders take "
                    "keyframes as --point does. Repeat for each control")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->default_str("none");
    app->add_option("--point", flags.point,
                    "Sample point X,Y in pixels from the picture's top-left (an OpenEXR's "
                    "display window), or 'center'. Keyframes: FRAME:X,Y "
                    "pairs separated by ';', such as \"1:100,80;48:300,200\": linear in pixels "
                    "between keys, held before the first and after the last; FRAME is the "
                    "sequence's frame number, or a stream's frame index from 0")
        ->default_str(kModules);
    app->add_option("--radius", flags.radius,
                    "Sample radius in pixels; keyframes FRAME:R;... "
                    "as for --point, linear in pixels")
        ->default_str(kModules);
    app->add_option("--mode", flags.mode,
                    "Averaging: skip-empty, all, all-premultiplied or including-alpha")
        ->default_str(kModules);
    app->add_flag("--maintain-alpha", flags.maintainAlpha, "Keep each source pixel's alpha")
        ->default_str("off");
    app->add_option("--blend", flags.blend,
                    "Mix the input back in, 0 to 1 (1: a copy); keyframes FRAME:F;... as for "
                    "--point, linear in the 0 to 1 value")
        ->default_str(kModules);
    // A malformed factor is a usage error before anything is loaded.
    app->add_option("--downsample", flags.downsample,
                    "Render as the host does at N/D resolution, e.g. 1/2")
        ->check([](const std::string& text) {
            // CLI11 reads an empty string from a check as success and any other as the error to
            // show. The parsed factor is dropped here; ControlsFromFlags parses the text again.
            try {
                ParseDownsample(text);
                return std::string();
            } catch (const UsageError& e) {
                return std::string(e.what());
            }
        })
        ->default_str("1/1, full resolution");
}



refhost::Downsample
ParseDownsample(const std::string& text)
{
    // Builds the error without throwing it, so that each failing branch below has its own visible
    // throw.
    auto fail = [&]() {
        return UsageError("--downsample '" + text
                          + "': expected N/D with whole numbers 1 <= N <= D, such as 1/2");
    };
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw fail();
    // The split is at the first slash. "1/2/3" leaves "2/3" as the second part, where from_chars
    // stops at the slash short of the end, so the text is refused.
    std::string n = TrimBlanks(text.substr(0, slash)), d = TrimBlanks(text.substr(slash + 1));
    long long num = 0, den = 0;
    auto r1 = std::from_chars(n.data(), n.data() + n.size(), num);
    auto r2 = std::from_chars(d.data(), d.data() + d.size(), den);
    // IsDownsample comes last so that it judges only numbers that were read whole; the narrowing
    // casts below rely on its having accepted them.
    if (n.empty() || d.empty() || r1.ec != std::errc() || r1.ptr != n.data() + n.size()
        || r2.ec != std::errc() || r2.ptr != d.data() + d.size() || !IsDownsample(num, den))
        throw fail();
    return {static_cast<int32_t>(num), static_cast<uint32_t>(den)};
}



ModuleControls
ControlsFromFlags(std::shared_ptr<const ModuleControls::Definitions> definitions,
                  const ControlFlags& flags)
{
    // The pointer is moved from here, so the definitions are read through controls from now on.
    ModuleControls controls(std::move(definitions));
    const ModuleControls::Definitions& defs = controls.definitions();
    // Set by `source`, which names it to the user; a second setting of the
    // same control, once it parses, is refused.
    auto set = [&](int32_t index, const std::string& source, auto&& apply) {
        // The earlier source is copied before apply runs, since apply may replace the setting that
        // t points to. Testing it only afterwards lets a malformed second value be reported as
        // malformed rather than as a repeat.
        std::string before;
        if (const ControlTrack* t = controls.setting(index))
            before = t->source;
        apply(SettingSource {source, "", ""});
        if (!before.empty())
            throw UsageError(ControlLabel(defs[index - 1], index) + " (" + before
                             + ") is set twice, by " + before + " and by " + source
                             + "; give it once");
    };

    // Runs parallel to kTintpickControls: entry i holds the text for control i, and the two must
    // keep the same order and length. The null entry marks the switch, which has no text.
    const std::optional<std::string>* named[] = {&flags.point, &flags.radius, &flags.mode,
                                                 nullptr, &flags.blend};
    for (size_t i = 0; i < kTintpickControls.size(); ++i) {
        const TintpickControl& c = kTintpickControls[i];
        std::string flag = std::string("--") + c.name;
        bool given = named[i] ? bool(*named[i]) : flags.maintainAlpha;
        if (!given)
            continue;
        // Tested only once such a flag was given, so a module without these controls still works
        // with --set alone.
        if (!controls.isTintpick())
            throw UsageError(flag
                             + " sets a control of Tintpick, and this module does not have "
                               "Tintpick's controls; set its own with --set NAME=VALUE "
                               "(tintpick info lists them)");
        if (!named[i]) {
            set(c.index, flag, [&](const SettingSource& from) {
                controls.setSwitch(c.index, true, from);
            });
            continue;
        }
        // The first dereference is the table's pointer, the second the optional, which is known to
        // hold a value because given was true.
        const std::string& text = **named[i];
        set(c.index, flag, [&](SettingSource from) {
            from.quoted = flag + " '" + text + "'";
            controls.setText(c.index, text, from);
        });
    }

    // These come after the named flags, so when both set one control the error names the flag
    // first, whatever order they were typed in.
    for (const std::string& setting : flags.sets) {
        std::string quoted = "--set '" + setting + "'";
        // Only the first equals sign splits, so "A=B=C" gives the name "A" and the value "B=C". A
        // control with an equals sign in its name has to be given by index.
        size_t eq = setting.find('=');
        if (eq == std::string::npos || TrimBlanks(setting.substr(0, eq)).empty())
            throw UsageError(quoted + ": expected NAME=VALUE, NAME a control's name or index "
                                      "as tintpick info shows it");
        int32_t index = FindControl(defs, setting.substr(0, eq), quoted);
        set(index, "--set", [&](SettingSource from) {
            from.quoted = quoted;
            controls.setText(index, setting.substr(eq + 1), from);
        });
    }

    if (flags.downsample)
        controls.setDownsample(ParseDownsample(*flags.downsample));
    return controls;
}

}  // namespace tintpick
