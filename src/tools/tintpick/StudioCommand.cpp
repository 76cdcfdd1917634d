// StudioCommand.cpp: tintpick studio, which is a program of its own
// (tintpick-studio, installed beside the module): this runs it in place of
// tintpick with the same arguments, telling it how tintpick was typed, so
// that the command its page shows can be run as it was.

#include "Command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tintpick {

int
RunStudio(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "tintpick: cannot find this program's own folder: %s\n",
                     ec.message().c_str());
        return ExitFailure;
    }
    std::vector<fs::path> places = {
        (self.parent_path() / TINTPICK_MODULE_DIR_FROM_BIN / "tintpick-studio").lexically_normal(),
        self.parent_path() / "tintpick-studio"};
    for (const fs::path& studio : places) {
        if (::access(studio.c_str(), X_OK) != 0)
            continue;
        std::string program = studio.string(), exe = self.string();
        // As typed: a path where one was typed, else the name PATH found.
        std::string shown = std::strchr(argv[0], '/') ? argv[0] : "tintpick";
        std::vector<char*> args = {program.data()};
        std::string asFlag = "--tool-as", toolFlag = "--tool";
        args.insert(args.end(), {asFlag.data(), shown.data(), toolFlag.data(), exe.data()});
        for (int i = 2; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(program.c_str(), args.data());
        std::fprintf(stderr, "tintpick: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        return ExitFailure;
    }
    std::fprintf(stderr, "tintpick: the studio is not installed: no tintpick-studio in %s or %s\n",
                 places[0].parent_path().c_str(), places[1].parent_path().c_str());
    return ExitFailure;
}

}  // namespace tintpick
