// ModuleTest.cpp: loading modules, the loader's errors and registration.

#include "ProbeAccess.h"

#include "refhost/Module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace refhost;

// Checks both ends of loading a module: the constructor throws LoadError when the file cannot
// serve as a module, and a loaded module lists its registrations and turns their entry names into
// functions. The probe module supplies the good case.
TEST(Module, LoadErrorsNameTheFileAndTheCause)
{
    // The process id keeps test processes that run at the same time from sharing the file.
    std::filesystem::path notALibrary =
        std::filesystem::temp_directory_path() / ("refhost_text_" + std::to_string(getpid()));
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before the loader opens it.
    std::ofstream(notALibrary) << "not a shared object\n";
    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {"/nonexistent/Missing.so", "No such file"},
        {notALibrary.string(), "cannot load module"},
        {NO_ENTRY_MODULE_PATH, "does not export FilterMain"},
    };
    for (const Case& c : cases) {
        try {
            Module module(c.path);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.path << " loaded";
        } catch (const LoadError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
            EXPECT_NE(what.find(c.cause), std::string::npos) << what;
        }
    }
    std::filesystem::remove(notALibrary);
}

TEST(Module, ReturnsTheRegistrationsAndResolvesTheirEntries)
{
    Module module(PROBE_MODULE_PATH);
    RegistrationResult registered = module.registrations();
    EXPECT_EQ(registered.result, 0);
    EXPECT_TRUE(registered.problems.empty());
    ASSERT_EQ(registered.entries.size(), 3u);
    // Entries keep the order in which the probe registers them: FilterMain, ProbeFailInit,
    // ProbeLeak.
    const Registration& leak = registered.entries[2];
    EXPECT_EQ(leak.nameKey, "probe/name=Probe");
    EXPECT_EQ(leak.identifierName, "TEST Probe");
    EXPECT_EQ(leak.categoryKey, "probe/category=Tests");
    EXPECT_EQ(leak.entryPointName, "ProbeLeak");
    EXPECT_EQ(leak.fourCharCode, RegCodeEffectKind);
    // Looking up FilterMain by name must give the same function that the module found on loading.
    EXPECT_EQ(module.commandEntry(registered.entries[0].entryPointName), module.filterMain());
    EXPECT_NE(module.commandEntry(leak.entryPointName), nullptr);
    EXPECT_NE(module.commandEntry(leak.entryPointName), module.filterMain());
    // Caught by hand because the message has to be read as well.
    try {
        module.commandEntry("NoSuchEntry");
        ADD_FAILURE() << "a missing entry resolved";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("NoSuchEntry"), std::string::npos);
    }
}
