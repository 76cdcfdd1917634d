// SideLibrary.cpp: finding and opening our shared libraries.

#include "SideLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tintpick {

namespace {

std::mutex gFolderMutex;
std::string gFolder;

// Where `file` is, or empty; `looked` lists the places tried. Only a
// folder named (SetSideLibraryFolder), the executable's own, the install
// layout's from it, and the build folder for programs that run inside it:
// a copy of the program elsewhere never runs code out of the build folder
// its build left in it.
std::string
Locate(const char* file, std::string& looked)
{
    namespace fs = std::filesystem;
    {
        std::lock_guard lock(gFolderMutex);
        if (!gFolder.empty()) {
            fs::path named = (fs::path(gFolder) / file).lexically_normal();
            looked         = named.string();
            return ::access(named.c_str(), R_OK) == 0 ? named.string() : std::string();
        }
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        looked = "nowhere: this program's own path cannot be read";
        return {};
    }
    self[n]      = 0;
    fs::path bin = fs::path(self).parent_path();
    std::vector<fs::path> places = {bin, (bin / TINTPICK_MODULE_DIR_FROM_BIN).lexically_normal()};
    static const fs::path build = [] {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(TINTPICK_CODEC_DIR, ec);
        return ec ? fs::path(TINTPICK_CODEC_DIR) : canonical;
    }();
    auto [end, rest] = std::mismatch(build.begin(), build.end(), bin.begin(), bin.end());
    if (end == build.end() && build != bin)
        places.push_back(build);
    for (const fs::path& place : places) {
        fs::path candidate = place / file;
        looked += (looked.empty() ? "" : ", ") + place.string() + "/";
        if (::access(candidate.c_str(), R_OK) == 0)
            return candidate.lexically_normal().string();
    }
    return {};
}

}  // namespace

std::string
SideFilePath(const char* file, std::string& error)
{
    std::string looked;
    std::string path = Locate(file, looked);
    if (path.empty())
        error = std::string(file) + " is not in " + looked;
    return path;
}

void
SetSideLibraryFolder(const std::string& folder)
{
    std::lock_guard lock(gFolderMutex);
    gFolder = folder;
}

void*
SideLibrarySymbol(const char* file, const char* symbol, std::string& error)
{
    std::string path = SideFilePath(file, error);
    if (path.empty())
        return nullptr;
    // dlopen counts references, so opening again finds the same handle.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = dlerror();
        return nullptr;
    }
    void* address = ::dlsym(handle, symbol);
    if (!address)
        error = path + " does not export " + symbol;
    return address;
}

}  // namespace tintpick
