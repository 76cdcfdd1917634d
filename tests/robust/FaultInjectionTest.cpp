// Fault injection at every failable host call of every command.
//
// For each command, and for the render command on each of its paths, a
// clean run records the full sequence of service calls. Then, for every
// call index k whose service can fail, the same session runs again with
// call k failing: a non-zero code (each run a different one), a null
// handle for newHandle, a null text for stringGet; a failing stringOpen
// also leaves each of the three things a host may leave in the reference.
// Each time the module must return the failing code unchanged (4 for the
// null handle; success for a null text, which it replaces by its own),
// make no further call (the start-up failure path closes the table and
// copies its message, and nothing else), write nothing the command does not
// own, and leave no handle or table behind. The contract-checking host
// checks all of this at every call; the test adds the result and the call
// count after the fault, so each rule is stated where it is tested.

#include "Scene.h"

#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <iostream>

namespace robust {

namespace {

struct Scenario {
    std::string name;
    EffectCommand command;
    bool initialised = false;  // the module holds global data first
    RenderControls controls {};
    Decision::Ref openRef = Decision::Ref::Keep;  // left by a successful stringOpen
};

// The case's name, not its bytes, in a failure message.
void
PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Scenario>
Scenarios()
{
    std::vector<Scenario> all = {
        {"GlobalInit", CmdGlobalInit},
        {"GlobalInitWithHostsReference", CmdGlobalInit, false, {}, Decision::Ref::HostToken},
        {"About", CmdAbout, true},
        {"DefineParams", CmdDefineParams, true},
        {"DefineParamsWithoutGlobals", CmdDefineParams},
        {"GlobalRelease", CmdGlobalRelease, true},
    };
    for (const RenderPath& p : RenderPaths())
        all.push_back({"Render" + p.name, CmdRender, true, p.controls});
    return all;
}

struct Outcome {
    ErrorCode result = ErrNone;
    std::vector<Call> calls;
    std::vector<std::string> violations;
};

// One session: start-up if the scenario needs it, the command under test
// with `fault` deciding its calls, and the host's release at the end.
Outcome
RunSession(const Scenario& s, const std::function<Decision(const CallInfo&)>& fault)
{
    auto host   = MakeSceneHost();
    host->decide = [&](const CallInfo&) {
        Decision d;
        d.ref = s.openRef;
        return d;
    };
    if (s.initialised)
        host->run(CmdGlobalInit);
    host->setControls(s.controls);
    host->decide = [&](const CallInfo& c) {
        Decision d = fault ? fault(c) : Decision {};
        if (c.service == Service::StringOpen && d.code == ErrNone)
            d.ref = s.openRef;
        return d;
    };
    Outcome out;
    out.result   = host->run(s.command);
    out.calls    = host->calls;
    host->decide = nullptr;
    host->finish();
    out.violations = host->violations();
    return out;
}

// The codes injected, in turn: small, negative, and both ends of int32.
constexpr ErrorCode kCodes[] = {7, -1, INT32_MIN, INT32_MAX, 4, 0x1049, -25536};

// Injected faults across the whole run of this test program.
int g_injected = 0;

class FaultInjection : public testing::TestWithParam<Scenario> {};

}  // namespace



TEST_P(FaultInjection, EveryFailableCallFailsCleanly)
{
    const Scenario& s = GetParam();
    Outcome clean     = RunSession(s, nullptr);
    ASSERT_TRUE(clean.violations.empty()) << "clean run" << Describe(clean.violations);
    ASSERT_EQ(clean.result, ErrNone);
    ASSERT_FALSE(clean.calls.empty());

    int injected = 0;
    for (size_t k = 0; k < clean.calls.size(); ++k) {
        Service service = clean.calls[k].service;
        if (!IsFailable(service))
            continue;
        std::vector<Decision::Ref> leftovers = {Decision::Ref::Keep};
        if (service == Service::StringOpen)
            leftovers = {Decision::Ref::Keep, Decision::Ref::HostToken, Decision::Ref::Null};
        for (Decision::Ref leftover : leftovers) {
            ErrorCode code = kCodes[injected % (sizeof kCodes / sizeof kCodes[0])];
            Outcome run    = RunSession(s, [&](const CallInfo& c) {
                Decision d;
                if (c.index == k) {
                    d.code                = code;
                    d.ref                 = leftover;
                    d.pixelsBeforeFailure = 5;
                }
                return d;
            });
            ++injected;
            std::string where = s.name + ", call " + std::to_string(k) + " ("
                                + ServiceName(service) + ") failing with "
                                + std::to_string(code);
            EXPECT_TRUE(run.violations.empty()) << where << Describe(run.violations);
            ASSERT_GT(run.calls.size(), k) << where;
            EXPECT_EQ(run.calls[k].service, service) << where;

            if (service == Service::StringGet) {
                // A null text is replaced by the module's own; the command
                // goes on as in the clean run.
                EXPECT_EQ(run.result, ErrNone) << where;
                EXPECT_EQ(run.calls.size(), clean.calls.size()) << where;
                continue;
            }
            EXPECT_EQ(run.result, service == Service::NewHandle ? ErrOutOfMemory : code) << where;
            // Only the start-up failure path goes on: stringClose when a
            // reference was left, then the failure message.
            size_t after = 0;
            if (s.command == CmdGlobalInit)
                after = service == Service::StringOpen && leftover == Decision::Ref::Null ? 1 : 2;
            EXPECT_EQ(run.calls.size(), k + 1 + after) << where;
        }
    }
    g_injected += injected;
    std::cout << "[ faults   ] " << s.name << ": " << injected << " injected, " << g_injected
              << " so far\n";
    if (s.command == CmdGlobalRelease)
        EXPECT_EQ(injected, 0) << "release makes no call a host can fail";
    else
        EXPECT_GT(injected, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

}  // namespace robust
