// ModuleLocation.cpp: TINTPICK_MODULE, else the path file beside the bridge.

#include "ModuleLocation.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tintpick::bridge {

namespace fs = std::filesystem;

fs::path
BridgeFile(const void* anchor)
{
    Dl_info info {};
    if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return {};
    // The file itself, not a link to it: the path file lies beside the
    // real one (a test, or a user, may link the bridge into a plug-in
    // folder).
    std::error_code ec;
    fs::path file = fs::weakly_canonical(fs::absolute(info.dli_fname, ec), ec);
    return ec ? fs::path() : file;
}



fs::path
FindModule(const fs::path& bridgeFile)
{
    if (const char* named = std::getenv(kModuleVariable); named != nullptr && named[0] != '\0')
        return named;
    return InstalledModule(bridgeFile);
}



fs::path
InstalledModule(const fs::path& bridgeFile)
{
    const std::string remedy = std::string("; set ") + kModuleVariable
                               + " to the path of the effect module (Tintpick.so)";
    if (bridgeFile.empty())
        throw ModuleNotFound("cannot tell which file the bridge was loaded from" + remedy);

    const fs::path pathFile = bridgeFile.parent_path() / kModulePathFile;
    std::ifstream in(pathFile);
    if (!in)
        throw ModuleNotFound("no " + pathFile.string()
                             + " to say where the effect module is installed" + remedy);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (line.empty())
        throw ModuleNotFound(pathFile.string() + " names no file" + remedy);

    fs::path module = fs::path(line).is_absolute() ? fs::path(line)
                                                   : (bridgeFile.parent_path() / line);
    module = module.lexically_normal();
    std::error_code ec;
    if (!fs::exists(module, ec))
        throw ModuleNotFound("no effect module at " + module.string() + " (named by "
                             + pathFile.string() + ")" + remedy);
    return module;
}

}  // namespace tintpick::bridge
