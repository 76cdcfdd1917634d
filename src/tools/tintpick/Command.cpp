// Command.cpp: what every tintpick subcommand shares.

#include "Command.h"

#include "Preview.h"

#include "refhost/HostErrors.h"
#include "refhost/StringService.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace tintpick {

namespace {

constexpr char kModuleFile[] = "Tintpick.so";
constexpr char kModuleVariable[] = "TINTPICK_MODULE";

// The folders a module is looked for in when none is named by path: the
// installed module folder (bin/../lib/tintpick in a default install) and, in a build tree, the
// folder of the executable itself.
std::vector<fs::path>
ModuleFolders()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    fs::path bin = self.parent_path();
    return {(bin / TINTPICK_MODULE_DIR_FROM_BIN).lexically_normal(), bin};
}

bool
IsFile(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool
IsFolder(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

[[noreturn]] void
NotFound(const std::string& what, const std::vector<fs::path>& looked)
{
    // A folder where the module was looked for is the likelier mistake.
    for (const fs::path& p : looked)
        if (IsFolder(p))
            throw ModuleFailure("cannot use " + what + ": " + p.string()
                                + " is a folder, not a module file");
    std::string text = "cannot find " + what + "; looked at:";
    for (const fs::path& p : looked)
        text += "\n  " + p.string();
    throw ModuleFailure(text);
}

}  // namespace



fs::path
FindModule(const std::string& option)
{
    std::vector<fs::path> looked;
    if (!option.empty()) {
        fs::path named(option);
        if (option.find('/') != std::string::npos) {
            if (!IsFile(named))
                NotFound("the module '" + option + "'", {named});
            return named;
        }
        // A bare name: the current directory first, then the module folders.
        // dlopen would search the library path for it; "./" keeps it local.
        looked.push_back(fs::path(".") / named);
        for (const fs::path& folder : ModuleFolders())
            looked.push_back(folder / named);
        for (const fs::path& p : looked)
            if (IsFile(p))
                return p;
        NotFound("the module '" + option + "'", looked);
    }
    if (const char* variable = std::getenv(kModuleVariable); variable != nullptr && *variable != 0) {
        fs::path named(variable);
        if (std::string(variable).find('/') == std::string::npos)
            named = fs::path(".") / named;
        if (!IsFile(named))
            NotFound(std::string("the module ") + kModuleVariable + " names", {named});
        return named;
    }
    for (const fs::path& folder : ModuleFolders())
        looked.push_back(folder / kModuleFile);
    for (const fs::path& p : looked)
        if (IsFile(p))
            return p;
    NotFound(std::string(kModuleFile) + " (name one with --module or " + kModuleVariable + ")",
             looked);
}



Loaded
LoadModule(const CommonOptions& common)
{
    fs::path path = FindModule(common.module);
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
        throw ModuleFailure("the module '" + path.string() + "' failed to start: its "
                            + ModuleErrorText(e));
    } catch (const refhost::LoadError& e) {
        throw ModuleFailure(e.what());
    } catch (const std::invalid_argument& e) {
        throw ModuleFailure("the module '" + path.string() + "': " + e.what());
    }
    return loaded;
}

std::vector<std::string>
HostWarnings(Loaded& loaded)
{
    std::vector<std::string> warnings;
    if (loaded.session == nullptr)
        return warnings;
    try {
        loaded.session->close();
    } catch (const std::exception& e) {
        warnings.push_back(std::string("global release: ") + e.what());
    }
    for (const auto* d : {&loaded.session->diagnostics(), &refhost::StrayDiagnostics()})
        for (const std::string& entry : d->entries())
            if (std::find(warnings.begin(), warnings.end(), entry) == warnings.end())
                warnings.push_back(entry);
    return warnings;
}



void
PrintHostWarnings(const std::vector<std::string>& warnings)
{
    for (const std::string& w : warnings)
        std::fprintf(stderr, "tintpick: warning: the host noticed: %s\n", w.c_str());
}



std::string
ModuleErrorText(const refhost::CommandError& error)
{
    std::string code = std::to_string(error.code());
    std::string name = refhost::HostErrorName(error.code());
    std::string text = refhost::CommandName(error.command()) + " failed with code " + code;
    if (name != "code " + code)
        text += " (" + name + ")";
    if (!error.moduleMessage().empty())
        text += ": " + error.moduleMessage();
    return text;
}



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
AddMemoryFlags(CLI::App* app, std::string& limit, uint64_t* maxPixels)
{
    std::string what = maxPixels ? "fewer frames are in flight when more would not fit, and a "
                                   "frame that alone would not is refused before its pixels "
                                   "are read"
                                 : "fewer frames are rendered at once and queued when more "
                                   "would not fit";
    app->add_option("--memory-limit", limit,
                    "Memory the run may take, such as 600M or 4G (K, M, G, T in 1024s; also "
                    "TINTPICK_MEMORY_LIMIT): "
                        + what)
        ->default_str(DefaultMemoryLimitText());
    if (maxPixels)
        app->add_option("--max-pixels", *maxPixels,
                        "The most pixels a frame may have; a file declaring more is refused "
                        "before its pixels are read")
            ->check(CLI::PositiveNumber)
            ->default_str(std::to_string(ReadLimits {}.maxPixels) + ", 16384 x 16384");
}

void
KeepFrameMemoryBounded()
{
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::string
RunMemory::text() const
{
    if (limit.from == "the default")
        return "the default memory limit of " + FormatBytes(limit.bytes) + " (--memory-limit)";
    return limit.from + " " + FormatBytes(limit.bytes);
}

RunMemory
PlanMemory(const std::string& flag, uint64_t maxPixels)
{
    RunMemory memory;
    memory.limit = ChooseMemoryLimit(flag);
    memory.own   = ResidentBytes();
    if (memory.limit.bytes <= memory.own)
        throw UsageError(memory.text() + " is no more than tintpick holds before reading a frame ("
                         + FormatBytes(memory.own) + ")");
    memory.frames = memory.limit.bytes - memory.own;
    SetReadLimits({maxPixels, memory.frames});
    return memory;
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
WriteControlValue(JsonWriter& j, const refhost::ControlValue& value)
{
    if (const auto* p = std::get_if<refhost::PointControl>(&value))
        j.beginArray().value(p->x).value(p->y).endArray();
    else if (const auto* d = std::get_if<double>(&value))
        j.value(*d);
    else if (const auto* i = std::get_if<int32_t>(&value))
        j.value(int64_t(*i));
    else
        j.value(std::get<bool>(value));
}

void
WriteControls(JsonWriter& j, const ModuleControls& controls, const ResolvedControls& c)
{
    j.beginObject();
    if (c.effect) {
        j.key("point").beginArray().value(c.x).value(c.y).endArray();
        j.key("radius").value(c.radius);
        j.key("mode").value(int64_t(c.mode));
        j.key("modeName").value(c.modeName);
        j.key("maintainAlpha").value(c.maintainAlpha);
        j.key("blend").value(c.blend);
    }
    j.key("downsample").beginArray().value(int64_t(c.downsample.numerator))
        .value(int64_t(c.downsample.denominator)).endArray();
    // Every control of the module, by index, as the render received it.
    j.key("values").beginArray();
    const auto& definitions = controls.definitions();
    for (const auto& [index, value] : c.values.all()) {
        j.beginObject();
        j.key("index").value(int64_t(index));
        if (index >= 1 && size_t(index) <= definitions.size())
            j.key("name").value(definitions[index - 1].name);
        j.key("value");
        WriteControlValue(j, value);
        j.endObject();
    }
    j.endArray();
    j.endObject();
}

namespace {

// Help with each option's default at the end of its description, in words
// where the default is not a plain value, rather than squeezed beside the
// option's type.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        std::string opts;
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty())
            opts += " " + get_label(opt->get_type_name());
        if (opt->get_required())
            opts += " " + get_label("REQUIRED");
        return opts;
    }

    std::string make_option_desc(const CLI::Option* opt) const override
    {
        std::string desc = opt->get_description();
        if (!opt->get_default_str().empty())
            desc += " (default: " + opt->get_default_str() + ")";
        return desc;
    }
};

}  // namespace

std::shared_ptr<CLI::Formatter>
MakeHelpFormatter()
{
    return std::make_shared<HelpFormatter>();
}

}  // namespace tintpick
