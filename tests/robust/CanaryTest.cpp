// Canaries around and inside every host record, in every command.
//
// The host's records (HostInput, HostOutput, the six ParamRecords with the
// input layer's ImageBuffer, the output ImageBuffer, the params array, the
// UtilityTable) lie between pattern bytes, and every byte of them the host
// does not set holds the pattern too, as does the output's pixel memory.
// The host's services write nothing here, not even the pixels or texts
// they would normally produce, so any byte that changes was written by the
// module itself. The contract gives the module these fields and no others:
// version, globalData and flags2 of HostOutput and globalData of HostInput
// at a successful start-up, flags and message at a failed one, message at
// About, paramCount at a successful parameter definition, both globalData
// fields at release; nothing at render or any other command. Each case
// runs under a pattern and under its complement, so that a write of any
// value changes a byte under one of the two.

#include "Scene.h"

#include <gtest/gtest.h>

#include <ostream>

#include <climits>

namespace robust {

namespace {

struct CanaryCase {
    std::string name;
    EffectCommand command;
    bool initialised = true;
    RenderControls controls {};
    NoGlobals noGlobals = NoGlobals::NullHandle;
    std::function<Decision(const CallInfo&)> decide = nullptr;
};

// The case's name, not its bytes, in a failure message.
void
PrintTo(const CanaryCase& c, std::ostream* os)
{
    *os << c.name;
}

std::function<Decision(const CallInfo&)>
Failing(Service service, ErrorCode code, Decision::Ref ref = Decision::Ref::Keep)
{
    return [=](const CallInfo& c) {
        Decision d;
        d.ref = ref;
        if (c.service == service)
            d.code = code;
        return d;
    };
}

// stringGet gives `text` for every index.
std::function<Decision(const CallInfo&)>
Texts(std::string text)
{
    return [=](const CallInfo& c) {
        Decision d;
        if (c.service == Service::StringGet)
            d.useText = true, d.text = text;
        return d;
    };
}

std::vector<CanaryCase>
Cases()
{
    using R = Decision::Ref;
    std::vector<CanaryCase> all = {
        {"GlobalInit", CmdGlobalInit, false},
        {"GlobalInitOpenFails", CmdGlobalInit, false, {}, {}, Failing(Service::StringOpen, 7)},
        {"GlobalInitOpenFailsLeavingNull", CmdGlobalInit, false, {}, {},
         Failing(Service::StringOpen, -1, R::Null)},
        {"GlobalInitOpenFailsLeavingItsOwn", CmdGlobalInit, false, {}, {},
         Failing(Service::StringOpen, 7, R::HostToken)},
        {"GlobalInitNoMemory", CmdGlobalInit, false, {}, {}, Failing(Service::NewHandle, 1)},
        {"About", CmdAbout},
        {"AboutLocalized", CmdAbout, true, {}, {}, Texts("\xc3\x9c" "ber Tintpick v%ld.%ld %%")},
        {"AboutWithOtherConversions", CmdAbout, true, {}, {}, Texts("%s v%ld.%ld%n")},
        {"AboutTooLong", CmdAbout, true, {}, {}, Texts(std::string(300, 'x') + "%ld%ld")},
        {"AboutNullText", CmdAbout, true, {}, {}, Failing(Service::StringGet, 1)},
        {"AboutWithoutGlobals", CmdAbout, false},
        {"AboutWithEmptyHandle", CmdAbout, false, {}, NoGlobals::EmptyHandle},
        {"DefineParams", CmdDefineParams},
        {"DefineParamsLongTexts", CmdDefineParams, true, {}, {},
         // 29 bytes, then a three-byte character across the 32nd: the name
         // is cut before it.
         Texts("Sample " + std::string(22, 'x') + "\xe2\x82\xac" + "tail")},
        {"DefineParamsNullTexts", CmdDefineParams, true, {}, {}, Failing(Service::StringGet, 1)},
        {"DefineParamsAddFails", CmdDefineParams, true, {}, {}, Failing(Service::AddParam, 12)},
        {"DefineParamsWithoutGlobals", CmdDefineParams, false},
        {"DefineParamsWithEmptyHandle", CmdDefineParams, false, {}, NoGlobals::EmptyHandle},
        {"GlobalRelease", CmdGlobalRelease},
        {"GlobalReleaseWithoutGlobals", CmdGlobalRelease, false},
        {"GlobalReleaseWithEmptyHandle", CmdGlobalRelease, false, {}, NoGlobals::EmptyHandle},
    };
    for (const RenderPath& p : RenderPaths())
        all.push_back({"Render" + p.name, CmdRender, true, p.controls});
    RenderPath fill = RenderPaths()[2], iterate = RenderPaths()[4];
    for (int32_t mode : {0, 5, INT32_MIN}) {
        RenderControls k = fill.controls;
        k.mode           = mode;
        all.push_back({"RenderMode" + std::to_string(mode == INT32_MIN ? 0 : mode)
                           + (mode == INT32_MIN ? "Min" : ""),
                       CmdRender, true, k});
    }
    all.push_back({"RenderFillFails", CmdRender, true, fill.controls, {},
                   Failing(Service::Fill, 3)});
    all.push_back({"RenderIterateFails", CmdRender, true, iterate.controls, {},
                   Failing(Service::Iterate, 3)});
    all.push_back({"RenderBlendFails", CmdRender, true, fill.controls, {},
                   Failing(Service::Blend, 3)});
    all.push_back({"RenderCopyFails", CmdRender, true, RenderPaths()[0].controls, {},
                   Failing(Service::Copy, 3)});
    for (EffectCommand c : {2, 5, 10, 12, -1, INT32_MIN, INT32_MAX})
        for (bool initialised : {true, false})
            all.push_back({"Command" + std::to_string(c < 0 ? -static_cast<int64_t>(c) : c)
                               + (c < 0 ? "Negative" : "") + (initialised ? "" : "WithoutGlobals"),
                           c, initialised});
    return all;
}

class Canaries : public testing::TestWithParam<std::tuple<CanaryCase, uint8_t>> {};

}  // namespace



TEST_P(Canaries, TheModuleWritesOnlyItsOwnFields)
{
    const auto& [c, seed] = GetParam();
    ContractHost::Options options;
    options.patternSeed   = seed;
    options.servicesWrite = false;
    auto host             = MakeSceneHost(options);
    if (c.initialised) {
        host->run(CmdGlobalInit);
        ASSERT_TRUE(host->initialised()) << Describe(host->violations());
    }
    host->setControls(c.controls);
    host->decide = c.decide;
    host->run(c.command, c.noGlobals);
    host->decide = nullptr;
    host->finish();
    EXPECT_TRUE(host->violations().empty()) << Describe(host->violations());
}

// Two patterns, each the other's complement.
INSTANTIATE_TEST_SUITE_P(Commands, Canaries,
                         testing::Combine(testing::ValuesIn(Cases()),
                                          testing::Values(uint8_t {0x00}, uint8_t {0xFF})),
                         [](const testing::TestParamInfo<std::tuple<CanaryCase, uint8_t>>& info) {
                             return std::get<0>(info.param).name
                                    + (std::get<1>(info.param) == 0 ? "" : "Complement");
                         });

}  // namespace robust
