// The contract-checking host against modules that break the contract.
//
// The fuzzer, the fault-injection and the canary tests pass only because
// the host finds nothing wrong; these tests show that it does find each kind
// of fault. Each row wraps the real module in a small misbehaviour (a stray
// byte written, a call after a failure, a wrong code, a leaked handle, ...)
// and names what the host must report. Writes to the input layer and reads
// past it are not reported but fault, which the death tests show.

#include "EntryPoint.h"
#include "Scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace robust {

namespace {

// The command the bad module misbehaves at; every other command it leaves
// to the real module.
EffectCommand g_target = CmdRender;

uint8_t*
Bytes(void* p)
{
    return static_cast<uint8_t*>(p);
}

ErrorCode
WritesReservedOutputByte(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                         ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // Flipping a bit changes the byte whatever it held, where storing a constant could match the
    // old value and go unseen. The row in kBadModules expects this same offset, 0x10.
    Bytes(out)[0x10] ^= 1;
    return FilterMain(c, in, out, p, o);
}

ErrorCode
WritesBetweenRecords(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                     ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // Indexing by sizeof(ParamRecord) lands on the first byte after record 5. The row expects that
    // offset as 0xb0, so a change to the record's size must be carried into the expected text.
    Bytes(p[5])[sizeof(ParamRecord)] ^= 1;
    return FilterMain(c, in, out, p, o);
}

ErrorCode
WritesOutputPixel(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                  ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    ErrorCode code = FilterMain(c, in, out, p, o);
    // The flip follows the real render. With servicesWrite off, no pixel service changes the
    // output, so this byte stands out on its own.
    o->data[1] ^= 1;
    return code;
}

ErrorCode
ClearsGlobalDataAtRender(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                         ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    ErrorCode code = FilterMain(c, in, out, p, o);
    // Cleared only after the real render has returned, so that FilterMain still runs with the
    // global data in place.
    in->globalData = nullptr;
    return code;
}

ErrorCode
BlendsAfterFailedFill(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                      ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    Pixel8 black {255, 0, 0, 0};
    // The row makes this fill fail with code 9. The code is kept and returned, so the result is
    // right and the blend that follows is the one thing wrong.
    ErrorCode code = in->utilities->fill(in->effectRef, &black, nullptr, o);
    in->utilities->blend(in->effectRef, o, &p[0]->u.layer, 0x8000, o);
    return code;
}

ErrorCode
ChangesTheCode(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p, ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    ErrorCode code = FilterMain(c, in, out, p, o);
    // Only a failure is altered: a blend failing with 9 comes back as 10, while ErrNone passes
    // through unchanged.
    return code != ErrNone ? code + 1 : code;
}

ErrorCode
ReleasesWithoutDisposing(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                         ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // The handle points to the block, and the block's first field is the string table reference.
    // Closing the table and clearing that field by hand leaves the handle itself as the only thing
    // not given back.
    void* ref = *static_cast<void**>(*in->globalData);
    in->stringClose(&ref);
    *static_cast<void**>(*in->globalData) = nullptr;
    in->globalData = out->globalData = nullptr;
    return ErrNone;
}

ErrorCode
ClosesTheBlock(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p, ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // Because the reference is the block's first field, stringClose should get the block's address
    // as a pointer to that field; here the missing step is taking a separate reference, so the
    // host sees the global block itself.
    in->stringClose(static_cast<void**>(*in->globalData));
    return FilterMain(c, in, out, p, o);
}

ErrorCode
SamplesOnAnUnknownCommand(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                          ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // The argument is finite and harmless, so what the host must object to is the call itself:
    // this row sends command 5, for which squareRoot is no service.
    in->utilities->squareRoot(1.0);
    return ErrNone;
}

ErrorCode
CopiesAnUncutName(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p, ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    char name[64];
    // The text has 41 characters and a terminator, 42 bytes, so it fits this 64-byte buffer. The
    // host must judge it by the size of a parameter's name field instead.
    in->utilities->copyText(name, "A name that is far too long for its field");
    return FilterMain(c, in, out, p, o);
}

ErrorCode
CallsAnUnnamedSlot(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                   ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    in->utilities->hostSlot1();
    return FilterMain(c, in, out, p, o);
}

ErrorCode
FillsWithTheWrongBuffer(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                        ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    // The copy holds the same values, pixel pointer included, and differs only in its address. It
    // shows that the host checks for the very buffer it handed out, not for an equal one.
    ImageBuffer copy = *o;
    Pixel8 black {255, 0, 0, 0};
    return in->utilities->fill(in->effectRef, &black, nullptr, &copy);
}

ErrorCode
CallsTheHostFromItsOwnThread(EffectCommand c, HostInput* in, HostOutput* out, ParamRecord** p,
                             ImageBuffer* o)
{
    if (c != g_target)
        return FilterMain(c, in, out, p, o);
    SquareRootProc root = in->utilities->squareRoot;
    // Joining at once keeps the two threads from using the host together and ensures the stray
    // call is over before the real render starts.
    std::thread([root] { root(4.0); }).join();
    return FilterMain(c, in, out, p, o);
}

struct BadModule {
    std::string name;
    FilterMainProc proc;
    EffectCommand command;
    RenderControls controls;
    Service failing;      // made to fail once during the command, if failable
    std::string report;   // a fragment of what the host must report ('|' between choices)
};

// Controls for the fill path: maintainAlpha stays 0, which selects fill over iterate, and the half
// blend makes the render call blend too. The ChangesTheCode row depends on that blend, since it is
// the call made to fail.
RenderControls
Fill()
{
    RenderControls k;
    k.blend = 0x8000;
    return k;
}

const BadModule kBadModules[] = {
    {"WritesReservedOutputByte", WritesReservedOutputByte, CmdRender, Fill(), Service::SquareRoot,
     "HostOutput+0x10"},
    {"WritesBetweenRecords", WritesBetweenRecords, CmdRender, Fill(), Service::SquareRoot,
     "ParamRecord 5+0xb0 (past its end)"},
    {"WritesOutputPixel", WritesOutputPixel, CmdRender, Fill(), Service::SquareRoot,
     "output pixel memory+0x"},
    // The first of the field's bytes that changed is reported, and which
    // that is depends on the pointer it held: any of the eight.
    {"ClearsGlobalDataAtRender", ClearsGlobalDataAtRender, CmdRender, Fill(), Service::SquareRoot,
     "HostInput+0x138|HostInput+0x139|HostInput+0x13a|HostInput+0x13b|HostInput+0x13c|"
     "HostInput+0x13d|HostInput+0x13e|HostInput+0x13f"},
    {"BlendsAfterFailedFill", BlendsAfterFailedFill, CmdRender, Fill(), Service::Fill,
     "blend was called after a service had failed"},
    {"ChangesTheCode", ChangesTheCode, CmdRender, Fill(), Service::Blend,
     "the first failing service gave"},
    {"ReleasesWithoutDisposing", ReleasesWithoutDisposing, CmdGlobalRelease, {},
     Service::SquareRoot, "never disposed of"},
    {"ClosesTheBlock", ClosesTheBlock, CmdGlobalRelease, {}, Service::SquareRoot,
     "stringClose was handed the global block itself"},
    {"SamplesOnAnUnknownCommand", SamplesOnAnUnknownCommand, 5, {}, Service::SquareRoot,
     "squareRoot is no service of this command"},
    {"CopiesAnUncutName", CopiesAnUncutName, CmdDefineParams, {}, Service::SquareRoot,
     "would overrun the name field"},
    {"CallsAnUnnamedSlot", CallsAnUnnamedSlot, CmdRender, Fill(), Service::SquareRoot,
     "unnamed slot at 0x38"},
    {"FillsWithTheWrongBuffer", FillsWithTheWrongBuffer, CmdRender, Fill(), Service::SquareRoot,
     "not the output buffer"},
    {"CallsTheHostFromItsOwnThread", CallsTheHostFromItsOwnThread, CmdRender, Fill(),
     Service::SquareRoot, "squareRoot was called on a thread the host gave no command"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as BadModule. Without it a failure would print the row's raw bytes.
void
PrintTo(const BadModule& bad, std::ostream* os)
{
    *os << bad.name;
}

class ContractHostCatches : public testing::TestWithParam<BadModule> {};

}  // namespace



TEST_P(ContractHostCatches, TheFault)
{
    const BadModule& bad = GetParam();
    ContractHost::Options options;
    options.servicesWrite = false;  // the module's own writes are all that show
    g_target              = bad.command;
    auto host             = MakeSceneHost(options, bad.proc);
    host->run(CmdGlobalInit);
    ASSERT_TRUE(host->violations().empty()) << Describe(host->violations());
    host->setControls(bad.controls);
    bool failedOnce = false;
    host->decide    = [&](const CallInfo& c) {
        Decision d;
        if (c.service == bad.failing && !failedOnce) {
            failedOnce = true;
            d.code     = 9;
        }
        return d;
    };
    host->run(bad.command);
    host->decide = nullptr;
    host->finish();
    bool reported = false;
    std::istringstream choices(bad.report);
    for (std::string choice; std::getline(choices, choice, '|');)
        for (const std::string& v : host->violations())
            reported = reported || v.find(choice) != std::string::npos;
    EXPECT_TRUE(reported) << "expected \"" << bad.report << "\" among:" << Describe(host->violations());
}

INSTANTIATE_TEST_SUITE_P(BadModules, ContractHostCatches, testing::ValuesIn(kBadModules),
                         [](const testing::TestParamInfo<BadModule>& info) {
                             return info.param.name;
                         });



ErrorCode
WritesTheLayer(EffectCommand, HostInput*, HostOutput*, ParamRecord** p, ImageBuffer*)
{
    p[0]->u.layer.data[0] = 1;
    return ErrNone;
}

// With the scene's width of 9 the offset is 4 * 9 = 36, the first byte after row 0's 36 bytes.
ErrorCode
ReadsPastTheLayer(EffectCommand, HostInput*, HostOutput*, ParamRecord** p, ImageBuffer*)
{
    const ImageBuffer& b  = p[0]->u.layer;
    // The scene's layer is bottom-up against the page after it: row 0's
    // last pixel ends the memory.
    volatile uint8_t past = b.data[4 * b.width];
    return past;
}

TEST(ContractHostDeathTest, TheLayerIsReadOnlyAndEndsAtAGuardPage)
{
    // The threadsafe style runs the test program afresh for the child instead of only forking,
    // which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (FilterMainProc proc : {WritesTheLayer, ReadsPastTheLayer}) {
        // The host is built inside the statement, so only the child process faults. The empty
        // pattern accepts whatever the dying child prints.
        EXPECT_DEATH(
            {
                auto host = MakeSceneHost({}, proc);
                host->run(CmdRender);
            },
            "");
    }
}

}  // namespace robust
