// Where tintpick finds the module: a path, a bare name in the current
// directory, TINTPICK_MODULE, the installed module folder beside the
// executable's, and an error listing every place it looked.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int code;
    std::string out, err;
};

// Runs `exe` in `directory` with `args`; `module` sets TINTPICK_MODULE when
// not null, which is otherwise unset.
Result
RunTool(const fs::path& exe, const fs::path& directory, const std::vector<std::string>& args,
    const char* module = nullptr)
{
    fs::path outFile = directory / "run.stdout", errFile = directory / "run.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        if (module != nullptr)
            setenv("TINTPICK_MODULE", module, 1);
        else
            unsetenv("TINTPICK_MODULE");
        if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
            _exit(126);
        std::vector<char*> argv {const_cast<char*>(exe.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const fs::path& f) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outFile),
            slurp(errFile)};
}

class ModuleLookup : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::path(testing::TempDir()) / ("lookup." + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "elsewhere");
        fs::copy_file(TINTPICK_MODULE_FILE, root / "work" / "Mine.so");
        fs::copy_file(TINTPICK_MODULE_FILE, root / "elsewhere" / "Other.so");
    }
    void TearDown() override { fs::remove_all(root); }

    // The module path `info --json` reports.
    static std::string LoadedModule(const Result& r)
    {
        size_t at = r.out.find("\"module\":");
        if (at == std::string::npos)
            return "(no module in: " + r.out + r.err + ")";
        size_t start = r.out.find('"', at + 9) + 1;
        return r.out.substr(start, r.out.find('"', start) - start);
    }

    fs::path root;
};

TEST_F(ModuleLookup, ABareNameIsFoundInTheCurrentDirectory)
{
    Result r = RunTool(TINTPICK_EXE, root / "work", {"info", "--json", "--module", "Mine.so"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LoadedModule(r), "./Mine.so");
}

TEST_F(ModuleLookup, TheVariableIsUsedWithoutTheOptionAndTheOptionWins)
{
    std::string other = (root / "elsewhere" / "Other.so").string();
    Result r = RunTool(TINTPICK_EXE, root / "work", {"info", "--json"}, other.c_str());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LoadedModule(r), other);

    r = RunTool(TINTPICK_EXE, root / "work", {"info", "--json", "--module", "Mine.so"}, other.c_str());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LoadedModule(r), "./Mine.so");
}

TEST_F(ModuleLookup, AnInstalledToolFindsTheModuleInItsLibraryFolder)
{
    fs::create_directories(root / "prefix" / "bin");
    fs::create_directories(root / "prefix" / "lib" / "tintpick");
    fs::copy_file(TINTPICK_EXE, root / "prefix" / "bin" / "tintpick");
    fs::copy_file(TINTPICK_MODULE_FILE, root / "prefix" / "lib" / "tintpick" / "Tintpick.so");
    Result r = RunTool(root / "prefix" / "bin" / "tintpick", root / "work", {"info", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LoadedModule(r), (root / "prefix" / "lib" / "tintpick" / "Tintpick.so").string());
}

TEST_F(ModuleLookup, AMissingModuleListsWhereItWasLookedFor)
{
    // An installed tool with no module anywhere.
    fs::create_directories(root / "prefix" / "bin");
    fs::copy_file(TINTPICK_EXE, root / "prefix" / "bin" / "tintpick");
    fs::path exe = root / "prefix" / "bin" / "tintpick";

    Result r = RunTool(exe, root / "work", {"info"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("cannot find Tintpick.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((root / "prefix" / "lib" / "tintpick" / "Tintpick.so").string()),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find((root / "prefix" / "bin" / "Tintpick.so").string()), std::string::npos)
        << r.err;

    r = RunTool(exe, root / "work", {"info", "--module", "Absent.so"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("cannot find the module 'Absent.so'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("./Absent.so"), std::string::npos) << r.err;

    r = RunTool(exe, root / "work", {"info", "--module", "sub/Absent.so"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("sub/Absent.so"), std::string::npos) << r.err;

    // A variable naming nothing is an error, not a reason to fall back.
    r = RunTool(TINTPICK_EXE, root / "work", {"info"}, "/nowhere/Gone.so");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("TINTPICK_MODULE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/nowhere/Gone.so"), std::string::npos) << r.err;
}

}  // namespace
