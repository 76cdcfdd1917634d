// Where tintpick finds the module: a path, a bare name in the current
// directory, TINTPICK_MODULE, the installed module folder beside the
// executable's, and an error listing every place it looked.

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = ProcessResult;

// Runs `exe` in `directory` with `args`; `module` sets TINTPICK_MODULE when
// not null, which is otherwise unset.
Result
RunTool(const fs::path& exe, const fs::path& directory, const std::vector<std::string>& args,
        const char* module = nullptr)
{
    ProcessOptions options;
    options.directory = directory;
    // The entry is added even when `module` is null, so a TINTPICK_MODULE inherited from the shell
    // that runs the tests cannot decide a lookup.
    options.environment.push_back(
        {"TINTPICK_MODULE", module != nullptr ? std::optional<std::string>(module) : std::nullopt});
    return RunProcess(exe, args, options);
}

// Gives each test a fresh tree with one module copy in `work`, where the tool is run, and another
// in `elsewhere`. The copies have different names, so the reported path shows which lookup rule
// won, and neither is called Tintpick.so, the name the default search wants.
class ModuleLookup : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // folders. Clearing the folder first matters because copy_file fails on a file that
        // already exists.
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
        // The key is 9 characters long, so `at + 9` is just past its colon. In `"module":
        // "./Mine.so"` the value's opening quote is at 10, `start` is 11 and the closing quote is
        // at 20, which leaves the 9 characters ./Mine.so.
        size_t at = r.out.find("\"module\":");
        // ASSERT_ macros cannot be used in a function that returns a value, so the whole output is
        // returned instead and shows up in the caller's failed comparison.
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
    // `work` holds no Other.so, so only the variable can lead to it.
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
    // The tool is copied and the copy is run, because the folder searched depends on where the
    // executable lies.
    fs::copy_file(TINTPICK_EXE, root / "prefix" / "bin" / "tintpick");
    fs::copy_file(TINTPICK_MODULE_FILE, root / "prefix" / "lib" / "tintpick" / "Tintpick.so");
    Result r = RunTool(root / "prefix" / "bin" / "tintpick", root / "work", {"info", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Compared as text, so the path must come out without a detour such as bin/../lib.
    EXPECT_EQ(LoadedModule(r), (root / "prefix" / "lib" / "tintpick" / "Tintpick.so").string());
}

TEST_F(ModuleLookup, AMissingModuleListsWhereItWasLookedFor)
{
    // An installed tool with no module anywhere.
    fs::create_directories(root / "prefix" / "bin");
    fs::copy_file(TINTPICK_EXE, root / "prefix" / "bin" / "tintpick");
    fs::path exe = root / "prefix" / "bin" / "tintpick";

    Result r = RunTool(exe, root / "work", {"info"});
    // EXPECT rather than ASSERT, so a wrong exit code still lets the message be checked.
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

    // With a folder in the name, the message must still repeat the path as given.
    r = RunTool(exe, root / "work", {"info", "--module", "sub/Absent.so"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("sub/Absent.so"), std::string::npos) << r.err;

    // A variable naming nothing is an error, not a reason to fall back.
    r = RunTool(TINTPICK_EXE, root / "work", {"info"}, "/nowhere/Gone.so");
    EXPECT_EQ(r.code, 3);
    // Both the variable and its value must appear, so the user can tell where the bad path came
    // from.
    EXPECT_NE(r.err.find("TINTPICK_MODULE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/nowhere/Gone.so"), std::string::npos) << r.err;
}

// A copied tool runs no code out of the build folder it was built in,
// though the codec libraries are there: it looks beside itself and in the
// install layout's library folder, and says where it looked.
TEST_F(ModuleLookup, ACopiedToolLoadsCodecsOnlyFromItsOwnLayout)
{
    fs::path lib = root / "prefix" / "lib" / "tintpick";
    fs::create_directories(root / "prefix" / "bin");
    fs::create_directories(lib);
    fs::copy_file(TINTPICK_EXE, root / "prefix" / "bin" / "tintpick");
    fs::copy_file(TINTPICK_MODULE_FILE, lib / "Tintpick.so");
    fs::path exe = root / "prefix" / "bin" / "tintpick";
    std::vector<std::string> render = {"render", TINTPICK_SAMPLE_PNG, "out.png"};

    Result r = RunTool(exe, root / "work", render);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot load the image library tintpick_png.so: tintpick_png.so is not in "
                         + (root / "prefix" / "bin").string() + "/, " + lib.string() + "/\n"),
              std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root / "work" / "out.png"));

    fs::copy_file(TINTPICK_PNG_CODEC, lib / "tintpick_png.so");
    r = RunTool(exe, root / "work", render);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(root / "work" / "out.png"));
}

}  // namespace
