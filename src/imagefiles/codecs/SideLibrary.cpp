// SideLibrary.cpp: finding and opening our shared libraries.

#include "SideLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace tintpick {

namespace {

std::mutex gFolderMutex;
std::string gFolder;

std::string
Locate(const char* file)
{
    {
        std::lock_guard lock(gFolderMutex);
        if (!gFolder.empty())
            return (std::filesystem::path(gFolder) / file).lexically_normal().string();
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n]                   = 0;
        std::filesystem::path bin = std::filesystem::path(self).parent_path();
        for (const std::filesystem::path& candidate :
             {bin / file, bin / TINTPICK_MODULE_DIR_FROM_BIN / file})
            if (::access(candidate.c_str(), R_OK) == 0)
                return candidate.lexically_normal().string();
    }
    return (std::filesystem::path(TINTPICK_CODEC_DIR) / file).string();
}

}  // namespace

std::string
SideFilePath(const char* file)
{
    return Locate(file);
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
    std::string path = Locate(file);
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
