// Command.cpp: what every tintpick subcommand shares.

#include "Command.h"

#include "Preview.h"

#include "refhost/StringService.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace tintpick {

namespace {

constexpr char kModuleFile[] = "Tintpick.so";

fs::path
DefaultModulePath()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(kModuleFile) : self.parent_path() / kModuleFile;
}

}  // namespace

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
    app->add_option("--point", flags.point,
                    "Sample point X,Y in pixels from the picture's top-left (an OpenEXR's "
                    "display window), or 'center'");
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

}  // namespace tintpick
