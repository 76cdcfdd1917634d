// LoadedModule.cpp: finding a module, loading it into a session, and
// what the host noticed of it.

#include "render/LoadedModule.h"

#include "render/ModuleCrash.h"

#include "controls/UsageError.h"

#include "refhost/HostErrors.h"
#include "refhost/StringService.h"

#include <algorithm>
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

// What a path that exists but is no regular file is: "a folder", "a
// character device"; "" for a regular file or nothing at all.
std::string
NotAFileKind(const fs::path& p)
{
    std::error_code ec;
    switch (fs::status(p, ec).type()) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    default: return "";
    }
}

[[noreturn]] void
NotFound(const std::string& what, const std::vector<fs::path>& looked)
{
    // Something that is there but no file (a folder, /dev/null) is the
    // likelier mistake.
    for (const fs::path& p : looked) {
        std::string kind = NotAFileKind(p);
        if (!kind.empty())
            throw ModuleFailure("cannot use " + what + ": " + p.string() + " is " + kind
                                + ", not a module file");
    }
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



LoadedModule
LoadModule(const std::string& module, const std::string& localization)
{
    fs::path path = FindModule(module);
    LoadedModule loaded;
    refhost::SessionOptions options;
    try {
        if (!localization.empty())
            options.localization = std::make_shared<refhost::Localization>(
                refhost::Localization::load(localization));
    } catch (const refhost::LocalizationError& e) {
        std::string lines;
        for (const std::string& p : e.problems())
            lines += "\n  " + p;
        throw UsageError("--localization '" + localization + "' "
                         + (e.malformed() ? "has malformed lines:" : "cannot be used:") + lines);
    }
    // A module that exit()s from its constructors or a command does not
    // end the process as a success.
    RefuseModuleExit();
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
HostWarnings(LoadedModule& loaded)
{
    std::vector<std::string> warnings;
    if (loaded.module != nullptr)
        warnings = loaded.module->loadNotes();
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

}  // namespace tintpick
