// The command entry: dispatch, global initialisation and release, About and
// the string table, as a recording host sees them.

#include "EntryPoint.h"
#include "FakeHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The expected About text, held apart from the module's own copy. The #{cr}, #{lf} and #{copy}
// marks are plain characters here and must come through unexpanded; only the two %ld are filled
// in.
constexpr char kAboutDefault[] =
    "Tintpick, v%ld.%ld#{cr}#{cr}Copyright #{copy} 2026-{{*CopyYear*}} "
    "Vantor.#{cr}#{cr}Colorize a layer with color sampled from the layer.#{lf}";
constexpr char kStartupFailure[] = "Tintpick could not be initialized.";

// An address used only for comparison. It differs from the descriptor's address, so a test can
// tell a reference the host put in place from one it left alone.
void* const kHostRef = reinterpret_cast<void*>(0x5EF0'0001);

// Sends a command with null params and output, so whatever runs through here has to work from the
// two host blocks alone.
ErrorCode
Command(FakeHost& host, EffectCommand command)
{
    return FilterMain(command, &host.in, &host.out, nullptr, nullptr);
}



// A formatText that records its first two arguments and reads no values.
void
RecordFormatOnly(char* destination, const char* format, ...)
{
    Call c(Service::FormatText);
    c.pointers[0] = destination;
    c.pointers[1] = format;
    FakeHost::current()->calls.push_back(c);
    std::strcpy(destination, "whatever");
}



// Initialises through the host with its own table reference in place.
void
Start(FakeHost& host)
{
    // Has to be set before the command runs, since stringOpen hands it out during global
    // initialisation.
    host.openedRef = kHostRef;
    // A fatal assertion needs a function returning void, and on failure it leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(Command(host, CmdGlobalInit), ErrNone);
    // Drops the calls made by the start, so that index 0 is the first call of the command under
    // test.
    host.calls.clear();
}

}  // namespace



TEST(Dispatch, UnknownCommandsTouchNothing)
{
    for (EffectCommand command : {2, 5, 6, 10, 12, -1, 0x7FFFFFFF}) {
        FakeHost host;
        // A fill other than zero makes a stray write of zero show up in the comparison below.
        std::memset(&host.out, 0x5A, sizeof host.out);
        HostInput inBefore   = host.in;
        HostOutput outBefore = host.out;
        // Garbage params and output: the command must not look at them.
        auto* params = reinterpret_cast<ParamRecord**>(0x10);
        // Both addresses are unmapped on ordinary systems, so reading through either would crash
        // the test instead of passing unnoticed.
        auto* output = reinterpret_cast<ImageBuffer*>(0x20);
        EXPECT_EQ(FilterMain(command, &host.in, &host.out, params, output), ErrNone)
            << "command " << command;
        EXPECT_TRUE(host.calls.empty()) << "command " << command;
        EXPECT_EQ(std::memcmp(&inBefore, &host.in, sizeof inBefore), 0);
        EXPECT_EQ(std::memcmp(&outBefore, &host.out, sizeof outBefore), 0);
    }
}



TEST(GlobalInit, SucceedsWithTheHostsReference)
{
    FakeHost host;
    host.openedRef   = kHostRef;
    // The three presets tell merging from replacing: 0x1001 must become 0x1081, so one bit is
    // added and the others stay, while a version of all ones must end as 0x80E00, which adding
    // bits could not give.
    host.out.flags2  = 0x1001;
    host.out.version = 0xFFFFFFFF;
    host.out.flags   = 0x2;

    ASSERT_EQ(Command(host, CmdGlobalInit), ErrNone);

    EXPECT_EQ(host.sequence(), (std::vector {Service::StringOpen, Service::NewHandle}));
    const Call& open = host.calls[0];
    EXPECT_EQ(open.integers[0], 0x1049);
    // The reference works in both directions: it goes in holding the descriptor's address and
    // comes back holding whatever the host put there.
    EXPECT_EQ(open.heldRef, host.descriptor);
    EXPECT_EQ(host.calls[1].integers[0], 8);
    // Fatal, because the check of the table reference below dereferences the handle twice: once to
    // the block, once to its field.
    ASSERT_NE(host.in.globalData, nullptr);
    EXPECT_EQ(host.out.globalData, host.in.globalData);
    EXPECT_EQ(static_cast<EffectGlobals*>(*host.in.globalData)->tableRef, kHostRef);
    EXPECT_EQ(host.out.flags2, 0x1081u);
    EXPECT_EQ(host.out.version, 0x80E00u);
    EXPECT_EQ(host.out.flags, 0x2u) << "no error flag on success";
}



TEST(GlobalInit, StringOpenFailureClosesAndReports)
{
    FakeHost host;
    // The host's own code, 7, has to come back unchanged as the result of the command.
    host.script(Service::StringOpen, {7});
    // The presets are all non-zero, so the checks can tell a field left alone from one reset. In
    // flags only 0x100 may be added: 0x4 becomes 0x104.
    host.out.flags   = 0x4;
    host.out.flags2  = 0x1;
    host.out.version = 123;
    // Not a real handle: a failed start must neither replace it nor read through it.
    Handle hostHandle = reinterpret_cast<Handle>(0x1234);
    host.in.globalData  = hostHandle;
    host.out.globalData = hostHandle;

    EXPECT_EQ(Command(host, CmdGlobalInit), 7);

    EXPECT_EQ(host.sequence(), (std::vector {Service::StringOpen, Service::StringClose,
                                             Service::CopyText}));
    // The reference still holds the descriptor's address, and is passed all
    // the same.
    EXPECT_EQ(host.calls[1].heldRef, host.descriptor);
    EXPECT_EQ(host.calls[2].pointers[0], host.out.message);
    EXPECT_STREQ(host.out.message, kStartupFailure);
    EXPECT_EQ(host.out.flags, 0x104u);
    EXPECT_EQ(host.out.flags2, 0x1u);
    EXPECT_EQ(host.out.version, 123u);
    EXPECT_EQ(host.in.globalData, hostHandle);
    EXPECT_EQ(host.out.globalData, hostHandle);
}



TEST(GlobalInit, NoMemoryClosesTheOpenedTable)
{
    FakeHost host;
    host.openedRef = kHostRef;
    // Here the table is already open when the allocation fails, so the command has something to
    // undo.
    host.script(Service::NewHandle, {1});

    EXPECT_EQ(Command(host, CmdGlobalInit), ErrOutOfMemory);

    // The table is closed before the failure text is copied, and there is no DisposeHandle because
    // no handle was obtained.
    EXPECT_EQ(host.sequence(), (std::vector {Service::StringOpen, Service::NewHandle,
                                             Service::StringClose, Service::CopyText}));
    // The close receives the reference the host put in place, not the descriptor's address that
    // went in.
    EXPECT_EQ(host.calls[2].heldRef, kHostRef);
    EXPECT_STREQ(host.out.message, kStartupFailure);
    EXPECT_EQ(host.out.flags & 0x100u, 0x100u);
    // Flags2 and version are filled in only once both the table and the handle exist, so they are
    // still 0 here.
    EXPECT_EQ(host.out.flags2, 0u);
    EXPECT_EQ(host.out.version, 0u);
    EXPECT_EQ(host.in.globalData, nullptr);
    EXPECT_EQ(host.liveHandles(), 0u);
}



TEST(GlobalInit, StringOpenThatClearsTheReferenceIsNotClosed)
{
    FakeHost host;
    // A lambda without captures converts to the host's function pointer type; it therefore finds
    // the recording host through current().
    host.in.stringOpen = [](void** ref, int32_t) -> ErrorCode {
        FakeHost::current()->calls.push_back(Call(Service::StringOpen));
        *ref = nullptr;
        return 9;
    };
    EXPECT_EQ(Command(host, CmdGlobalInit), 9);
    // Whether to close depends on the reference, not on the error code: the failure with 7 above
    // left a reference and was closed, this one left null and is not.
    EXPECT_EQ(host.sequence(), (std::vector {Service::StringOpen, Service::CopyText}));
}



TEST(StringTable, LayoutAsTheHostReadsIt)
{
    FakeHost host;
    Start(host);
    const StringTableDescriptor* d = host.descriptor;
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->identifier, "ZORV_Tintpick");
    // Eight texts, indices 0 to 7, and the terminating record at index 8.
    EXPECT_EQ(d->recordCount, 9);
    EXPECT_EQ(d->reserved1, 0);
    EXPECT_EQ(d->reserved2, 0u);

    // Entry 0 stays null because the About text is compared on its own below, as key plus default;
    // the loop skips it but still checks its markers.
    const char* expected[8] = {
        nullptr,
        "$$$/Vantor/Tintpick/LStr/0001=Sample Point",
        "$$$/Vantor/Tintpick/LStr/0002=Sample Radius",
        "$$$/Vantor/Tintpick/LStr/0003=Average Pixel Colors",
        "$$$/Vantor/Tintpick/LStr/0004=Skip Empty|All|All Premultiplied|Including Alpha",
        "$$$/Vantor/Tintpick/LStr/0005= ",
        "$$$/Vantor/Tintpick/LStr/0006=Maintain Original Alpha",
        "$$$/Vantor/Tintpick/LStr/0007=Blend With Original",
    };
    EXPECT_EQ(std::string(d->records[0].text),
              std::string("$$$/Vantor/Tintpick/LStr/0000=") + kAboutDefault);
    for (int i = 0; i < 8; ++i) {
        if (expected[i] != nullptr) {
            EXPECT_STREQ(d->records[i].text, expected[i]);
        }
        EXPECT_EQ(d->records[i].marker1, 0u);
        EXPECT_EQ(d->records[i].marker2, 0u);
        EXPECT_EQ(d->records[i].reserved, 0u);
    }
    // The terminator differs from a text record in two ways: its text is null and both markers
    // have every bit set, where the others have 0.
    EXPECT_EQ(d->records[8].text, nullptr);
    EXPECT_EQ(d->records[8].marker1, ~uint64_t {0});
    EXPECT_EQ(d->records[8].marker2, ~uint64_t {0});
    EXPECT_EQ(d->records[8].reserved, 0u);

    // A second start hands the same descriptor: the pointer never changes.
    FakeHost::current()->calls.clear();
    const StringTableDescriptor* first = host.descriptor;
    ASSERT_EQ(Command(host, CmdGlobalInit), ErrNone);
    EXPECT_EQ(host.descriptor, first);
}



TEST(About, FormatsTheTableTextWithTheVersion)
{
    FakeHost host;
    Start(host);
    // Replaced after the start, so only the About command meets this formatter.
    host.utilities.formatText = RecordFormatOnly;
    host.textOverrides[0] = "Localized v%ld.%ld";
    EXPECT_EQ(Command(host, CmdAbout), ErrNone);
    EXPECT_EQ(host.sequence(), (std::vector {Service::StringGet, Service::FormatText}));
    const Call& get = host.calls[0];
    // The reference comes from the block that global initialisation stored, so this also shows
    // that it outlives that command.
    EXPECT_EQ(get.pointers[0], kHostRef);
    EXPECT_EQ(get.integers[0], 0);
    EXPECT_EQ(get.integers[1], 0);
    EXPECT_EQ(get.integers[2], 0);
    EXPECT_EQ(host.calls[1].pointers[0], host.out.message);
    // Compares addresses, not characters: a text that passes the check is not copied on the way.
    EXPECT_EQ(host.calls[1].pointers[1], host.textOverrides[0])
        << "a safe localized text is handed over as it is";
}



TEST(About, DefaultTextByteForByte)
{
    FakeHost host;
    Start(host);
    EXPECT_EQ(Command(host, CmdAbout), ErrNone);
    const Call& format = host.only(Service::FormatText);
    EXPECT_EQ(format.text, kAboutDefault);
    // The two %ld take 1 and 0 in that order, which gives "v1.0".
    EXPECT_EQ(format.values, (std::vector<int32_t> {1, 0}));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(std::string(host.out.message).rfind("Tintpick, v1.0#{cr}", 0), 0u);
}



// A localized About text is outside input. Anything that would make
// formatText read a missing argument or write past the message area is
// replaced by the module's own text.
TEST(About, UnsafeLocalizedTextsFallBackToTheDefault)
{
    std::string tooLong = "v%ld.%ld " + std::string(HostMessageCapacity, 'x');
    // The limit applies to the formatted length. The eight characters "v%ld.%ld" shrink to the
    // four of "v1.0", so the message has HostMessageCapacity - 1 characters and its zero takes the
    // last place, although the unformatted text is longer than the area.
    std::string fitsExactly =
        "v%ld.%ld" + std::string(HostMessageCapacity - 1 - 4, 'x');  // "v1.0" and x's
    // One more character leaves no room for the terminating zero.
    std::string oneOver = fitsExactly + "x";
    // A safe text has exactly two plain %ld and otherwise at most %% escapes, which take no
    // argument. One %ld is refused as well as three, and so are a width, another length such as
    // %lld, and a lone % at the end.
    struct Case {
        const char* what;
        const char* text;
        bool safe;
    } cases[] = {
        {"two %ld", "Tintpick v%ld.%ld", true},
        {"percent escape", "100%% v%ld.%ld", true},
        {"exact fit", fitsExactly.c_str(), true},
        {"null text", nullptr, false},
        {"stray %s", "Tintpick %s v%ld.%ld", false},
        {"%n", "v%ld.%ld%n", false},
        {"third %ld", "v%ld.%ld.%ld", false},
        {"only one %ld", "v%ld", false},
        {"64-bit %lld", "v%lld.%ld", false},
        {"width", "v%5ld.%ld", false},
        {"trailing %", "v%ld.%ld%", false},
        {"too long", tooLong.c_str(), false},
        {"one over", oneOver.c_str(), false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        Start(host);
        host.textOverrides[0] = c.text;
        EXPECT_EQ(Command(host, CmdAbout), ErrNone) << c.what;
        const Call& format = host.only(Service::FormatText);
        if (c.safe) {
            // The same address proves that the text itself was used, not a copy or the default.
            EXPECT_EQ(format.pointers[1], c.text) << c.what;
            EXPECT_LT(std::strlen(host.out.message), size_t(HostMessageCapacity)) << c.what;
        } else {
            EXPECT_EQ(format.text, kAboutDefault) << c.what;
        }
        // The same two calls in every case: the check happens inside the module and adds no host
        // call.
        EXPECT_EQ(host.sequence(), (std::vector {Service::StringGet, Service::FormatText}))
            << c.what;
    }
}



TEST(GlobalRelease, ClosesClearsAndFrees)
{
    FakeHost host;
    Start(host);
    // Handle and block are noted beforehand, because the release clears globalData and frees the
    // block.
    Handle handle = host.in.globalData;
    void* block   = *handle;

    EXPECT_EQ(Command(host, CmdGlobalRelease), ErrNone);

    EXPECT_EQ(host.sequence(), (std::vector {Service::StringClose, Service::DisposeHandle}));
    const Call& close = host.calls[0];
    EXPECT_EQ(close.heldRef, kHostRef);
    EXPECT_NE(close.pointers[0], block) << "a local copy is closed, not the block";
    EXPECT_EQ(host.calls[1].pointers[0], handle);
    const uint8_t zero[8] = {};
    // The first eight bytes as they were at the moment of disposal: the stored reference is wiped
    // before the block goes back, so no stale one remains in freed memory.
    EXPECT_EQ(std::memcmp(host.calls[1].blockOnDispose, zero, 8), 0);
    EXPECT_EQ(host.in.globalData, nullptr);
    EXPECT_EQ(host.out.globalData, nullptr);
    EXPECT_EQ(host.liveHandles(), 0u);
}



// Without a successful start there is no table to read: About shows the
// module's own text, the definitions use the default texts, and release has
// nothing to free. None of them reads through the absent handle.
TEST(WithoutGlobalInit, CommandsAnswerWithoutTheHandle)
{
    // Two ways to have no block: no handle at all, or a handle whose master pointer is null. The
    // second passes a plain null check on globalData and would crash one step later.
    for (bool nullMaster : {false, true}) {
        void* master = nullptr;
        FakeHost host;
        if (nullMaster) {
            host.in.globalData  = &master;
            host.out.globalData = &master;
        }

        EXPECT_EQ(Command(host, CmdAbout), ErrNone);
        EXPECT_EQ(host.sequence(), (std::vector {Service::FormatText}));
        EXPECT_EQ(host.calls[0].text, kAboutDefault);

        host.calls.clear();
        EXPECT_EQ(Command(host, CmdGlobalRelease), ErrNone);
        // Not even DisposeHandle is called for the handle with the null master pointer.
        EXPECT_TRUE(host.calls.empty());

        host.calls.clear();
        EXPECT_EQ(Command(host, CmdDefineParams), ErrNone);
        // With no table reference there is nothing to ask the host for, yet all five parameters
        // are still added, with the default texts.
        EXPECT_EQ(host.count(Service::StringGet), 0u);
        EXPECT_EQ(host.count(Service::AddParam), 5u);
        EXPECT_STREQ(host.calls.back().definition.name, "Blend With Original");
        EXPECT_EQ(host.out.paramCount, 6);
    }
}
