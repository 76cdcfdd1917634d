// The reference host against a deliberately faulty module.
//
// Whatever a module does wrong within what a host can check (an export
// missing, garbage handed to addParam, string indices out of range, a name
// with no terminating zero, a per-pixel function that fails, a buffer or
// effectRef the host never gave out, a failed start-up), the host must
// come back with a typed error whose message says what happened, or carry
// on with a recorded diagnostic where the contract lets it, and then
// release the module cleanly: never crash, never leak.

#include "BadModuleFault.h"
#include "refhost/HostErrors.h"
#include "refhost/Session.h"

#include <gtest/gtest.h>

#include <ostream>

#include <dlfcn.h>

namespace {

using namespace refhost;

std::shared_ptr<const Module>
LoadBadModule()
{
    static std::shared_ptr<const Module> module = std::make_shared<const Module>(BAD_MODULE_PATH);
    return module;
}

// The fault word of the loaded module.
int32_t&
Fault()
{
    LoadBadModule();
    void* library = dlopen(BAD_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        throw std::logic_error("the bad module is not loaded");
    auto* fault = static_cast<int32_t*>(dlsym(library, "BadModuleFault"));
    dlclose(library);
    if (fault == nullptr)
        throw std::logic_error("the bad module exports no BadModuleFault");
    return *fault;
}

// Releasing the module left nothing behind.
void
ExpectCleanClose(Session& session, const std::string& what)
{
    ReleaseReport report = session.close();
    EXPECT_TRUE(report.leakedHandles.empty()) << what;
    EXPECT_EQ(report.openStringTables, 0u) << what;
    EXPECT_FALSE(session.isOpen()) << what;
}

struct CommandFault {
    const char* name;
    BadFault fault;
    EffectCommand command;
    ErrorCode code;
    const char* diagnostic;  // a fragment the host records, or null
};

// The case's name, not its bytes, in a failure message.
void
PrintTo(const CommandFault& c, std::ostream* os)
{
    *os << c.name;
}

const CommandFault kCommandFaults[] = {
    {"UnknownKind", BadUnknownKind, CmdDefineParams, ErrHostBadParamDefinition,
     "kind 99 cannot be defined"},
    {"NullRecord", BadNullRecord, CmdDefineParams, ErrHostNullArgument, "null definition record"},
    {"ParamIndex", BadParamIndex, CmdDefineParams, ErrHostBadParamIndex, "index 7"},
    {"PixelFunctionFails", BadPixelFunction, CmdRender, BadPixelFunctionCode, nullptr},
    {"ForeignEffectRef", BadEffectRef, CmdRender, ErrHostUnknownCaller, nullptr},
    {"BufferWithoutPixels", BadNullPixels, CmdRender, ErrHostNullPixels, nullptr},
};

class BadModuleCommand : public testing::TestWithParam<CommandFault> {
protected:
    void TearDown() override { Fault() = BadNone; }
};

}  // namespace



TEST(BadModuleLoad, AMissingExportIsALoadErrorNamingIt)
{
    try {
        Module module(BAD_MODULE_WITHOUT_ENTRY_PATH);
        ADD_FAILURE() << "a module without FilterMain loaded";
    } catch (const LoadError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("does not export FilterMain"), std::string::npos) << what;
        EXPECT_NE(what.find(BAD_MODULE_WITHOUT_ENTRY_PATH), std::string::npos) << what;
    }
}



TEST(BadModuleStartUp, AFailedStartUpIsACommandErrorFromTheConstructor)
{
    Fault() = BadStartUp;
    try {
        Session session(LoadBadModule());
        ADD_FAILURE() << "the session started";
    } catch (const CommandError& e) {
        EXPECT_EQ(e.command(), CmdGlobalInit);
        EXPECT_EQ(e.code(), 5);
        EXPECT_NE(std::string(e.what()).find("global init command failed with code 5"),
                  std::string::npos)
            << e.what();
    }
    Fault() = BadNone;
    // The module is not left half started: a new session starts and ends.
    Session again(LoadBadModule());
    ExpectCleanClose(again, "after a failed start-up");
}



TEST_P(BadModuleCommand, IsATypedErrorAndTheSessionClosesCleanly)
{
    const CommandFault& f = GetParam();
    Session session(LoadBadModule());
    session.defineParams();  // the definitions a render needs, made without fault
    Fault() = f.fault;
    Frame input(6, 4, MakePixel(255, 10, 20, 30));
    try {
        if (f.command == CmdRender)
            session.render(input, ControlValues {});
        else
            session.defineParams();
        ADD_FAILURE() << "the command succeeded";
    } catch (const CommandError& e) {
        EXPECT_EQ(e.command(), f.command);
        EXPECT_EQ(e.code(), f.code);
        std::string what = e.what();
        EXPECT_NE(what.find(CommandName(f.command) + " command failed with code "
                            + std::to_string(f.code)),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find(HostErrorName(f.code)), std::string::npos) << what;
    }
    if (f.diagnostic != nullptr) {
        EXPECT_TRUE(session.diagnostics().contains(f.diagnostic)) << f.diagnostic;
    }
    // A failed definition keeps the good ones; the session renders on.
    if (f.command == CmdDefineParams) {
        EXPECT_EQ(session.definitions()->size(), 1u);
    }
    Fault() = BadNone;
    Frame output = session.render(input, ControlValues {});
    EXPECT_EQ(Packed(output.at(5, 3)), Packed(MakePixel(255, 0, 0, 0)));
    ExpectCleanClose(session, f.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, BadModuleCommand, testing::ValuesIn(kCommandFaults),
                         [](const testing::TestParamInfo<CommandFault>& info) {
                             return info.param.name;
                         });



TEST(BadModuleTexts, OutOfRangeIndicesAndAnUnterminatedNameAreDiagnosed)
{
    struct Case {
        BadFault fault;
        std::vector<std::string> diagnostics;
        std::string name;  // as the host took it
    } cases[] = {
        {BadStringIndex, {"stringGet: index 42 out of range", "stringGet: index -1 out of range"},
         ""},
        {BadUnterminatedName, {"name has no terminating zero within its 32 bytes"},
         std::string(32, 'N')},
    };
    for (const Case& c : cases) {
        Session session(LoadBadModule());
        Fault()                                  = c.fault;
        std::vector<ParamDefinition> definitions = session.defineParams();
        Fault()                                  = BadNone;
        ASSERT_EQ(definitions.size(), 1u);
        EXPECT_EQ(definitions[0].name, c.name);
        for (const std::string& d : c.diagnostics)
            EXPECT_TRUE(session.diagnostics().contains(d)) << d;
        ExpectCleanClose(session, c.diagnostics[0]);
    }
}
