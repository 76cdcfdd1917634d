// SessionTest.cpp: the lifecycle, failures, leaks, the message area's bound
// and addParam, against the probe module.

#include "ProbeAccess.h"

#include "refhost/HostErrors.h"
#include "refhost/Session.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace refhost;

namespace {

// Drives sessions against the probe module, from start-up through commands to release, and checks
// its counters, the session's results and the diagnostics. The fixture resets the probe's control
// block for each test, as it would otherwise carry one test's script and counts into the next.
// Settings must be in the block before the step that reads them: start-up runs in the Session
// constructor, the rest when a command is issued. Small helpers build the options and parameter
// records.
class SessionTest : public testing::Test {
protected:
    std::shared_ptr<const Module> m_module = std::make_shared<Module>(PROBE_MODULE_PATH);
    // Members are initialized in declaration order, so the module is loaded by the time the block
    // is reset.
    ProbeState& m_probe                    = ResetProbe();
};

SessionOptions
DrivingEntry(std::string entryPoint)
{
    SessionOptions options;
    options.entryPoint = std::move(entryPoint);
    return options;
}

ParamRecord
Definition(int32_t id, int32_t kind, const char* name)
{
    // Zero-initialized, so union fields that a test doesn't set stay 0 or null. The strcpy below
    // checks no length: the name, with its zero, has to fit the field.
    ParamRecord r{};
    r.id   = id;
    r.kind = kind;
    std::strcpy(r.name, name);
    return r;
}

}  // namespace

TEST_F(SessionTest, RunsTheLifecycleOnceInOrder)
{
    Session session(m_module);
    EXPECT_EQ(m_probe.initCount, 1);
    EXPECT_EQ(session.entryPoint(), "FilterMain");
    EXPECT_EQ(session.liveHandles().size(), 1u);  // the global data
    EXPECT_EQ(session.about().raw, "Probe v3.4");
    EXPECT_EQ(session.runCommand(2).code, ErrNone);

    ReleaseReport report = session.close();
    EXPECT_EQ(m_probe.releaseCount, 1);
    EXPECT_TRUE(report.leakedHandles.empty());
    EXPECT_EQ(report.openStringTables, 0u);
    EXPECT_FALSE(session.isOpen());
    // Closing again does nothing more: the release count stays at 1.
    session.close();
    EXPECT_EQ(m_probe.releaseCount, 1);
    EXPECT_TRUE(session.diagnostics().entries().empty());
}

TEST_F(SessionTest, FailedStartUpRaisesTheFlaggedMessage)
{
    try {
        // The throw leaves the constructor, so no Session exists and no destructor runs; hence the
        // release count of 0 below. FAIL covers the case in which nothing is thrown.
        Session session(m_module, DrivingEntry("ProbeFailInit"));
        FAIL() << "start-up failure not raised";
    } catch (const CommandError& e) {
        EXPECT_EQ(e.command(), CmdGlobalInit);
        EXPECT_EQ(e.code(), 7);
        EXPECT_EQ(e.moduleMessage(), "Probe could not start.");
        EXPECT_NE(std::string(e.what()).find("Probe could not start."), std::string::npos);
    }
    EXPECT_EQ(m_probe.releaseCount, 0);  // nothing was set up to release
}

TEST_F(SessionTest, ReleaseFollowsAFailedCommand)
{
    m_probe.renderCode = 9;
    {
        // The inner scope leaves the release to the destructor, with no call to close: the count
        // is 0 after the failed render and 1 once the brace is passed.
        Session session(m_module);
        Frame frame(2, 2);
        try {
            session.render(frame, ControlValues());
            FAIL() << "render failure not raised";
        } catch (const CommandError& e) {
            EXPECT_EQ(e.command(), CmdRender);
            EXPECT_EQ(e.code(), 9);
            EXPECT_EQ(e.moduleMessage(), "probe render failed");
        }
        EXPECT_EQ(m_probe.releaseCount, 0);
    }
    EXPECT_EQ(m_probe.releaseCount, 1);
}

TEST_F(SessionTest, ReportsHandlesLeftAtRelease)
{
    Session session(m_module, DrivingEntry("ProbeLeak"));
    ReleaseReport report = session.close();
    ASSERT_EQ(report.leakedHandles.size(), 1u);
    EXPECT_EQ(report.leakedHandles[0].size, 100u);
    EXPECT_EQ(report.leakedHandles[0].madeDuring, CmdGlobalInit);
    EXPECT_TRUE(session.diagnostics().contains("leak: handle of 100 bytes made during global init"));
}

// formatText and copyText into the message area stop at its end, with the
// zero inside it; flags2 right behind the area stays as it was.
TEST_F(SessionTest, MessageAreaWritesAreBounded)
{
    // Fills 1023 of the 1024 bytes and leaves the last one for the terminating zero, which gives
    // the length quoted in both diagnostics below.
    std::memset(m_probe.longText, 'x', sizeof m_probe.longText - 1);
    Session session(m_module);
    for (EffectCommand command : std::initializer_list<EffectCommand>{CmdAbout, ProbeCmdCopyLongText}) {
        CommandResult result = session.runCommand(command);
        EXPECT_EQ(result.message(), std::string(HostMessageCapacity - 1, 'x')) << command;
        EXPECT_EQ(result.out.flags2, 0u) << command;
    }
    EXPECT_TRUE(session.diagnostics().contains("formatText: text of 1023 bytes cut"));
    EXPECT_TRUE(session.diagnostics().contains("copyText: text of 1023 bytes cut"));
}

// The probe scribbles over each record and choices text right after
// addParam; the host's copies must be what it was handed.
TEST_F(SessionTest, DefinitionsAreCopiedDuringAddParam)
{
    ParamRecord slider         = Definition(1, KindFixedSlider, "Amount");
    // In 16.16 fixed point, 0x8000 is 32768 / 65536, the 0.5 expected below.
    slider.u.slider.value      = 0x8000;
    slider.u.slider.precision  = 2;
    ParamRecord popup          = Definition(2, KindPopup, "Choice");
    popup.u.popup.choiceCount  = 3;
    popup.u.popup.defaultChoice = 2;
    ParamRecord checkbox       = Definition(3, KindCheckbox, "Box");
    checkbox.u.checkbox.label  = "Label";
    m_probe.definitionCount = 3;
    // An index of -1 appends. The layer holds position 0, so the slider becomes 1, the popup's
    // explicit 2 is the next free position, and the checkbox follows as 3.
    m_probe.indices[0] = -1;
    m_probe.indices[1] = 2;  // the next position, given explicitly
    m_probe.indices[2] = -1;
    m_probe.definitions[0] = slider;
    m_probe.definitions[1] = popup;
    m_probe.definitions[2] = checkbox;
    std::strcpy(m_probe.choices[1], "One|Two|Three");

    Session session(m_module);
    std::vector<ParamDefinition> d = session.defineParams();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].name, "Amount");
    EXPECT_EQ(d[0].slider()->value, 0.5);
    EXPECT_EQ(d[0].slider()->precision, 2);
    // Compares the whole raw record with the local one. The probe's block holds a copy, so its
    // scribbling can't change both sides alike.
    EXPECT_EQ(std::memcmp(d[0].raw.data(), &slider, sizeof slider), 0);
    EXPECT_EQ(d[1].name, "Choice");
    EXPECT_EQ(d[1].popup()->choices, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(d[1].popup()->defaultChoice, 2);
    EXPECT_EQ(d[2].checkbox()->label, "Label");
    EXPECT_TRUE(session.diagnostics().entries().empty());
}

TEST_F(SessionTest, AddParamRefusesWhatItCannotUse)
{
    Session session(m_module);
    m_probe.definitionCount = 1;
    m_probe.indices[0]      = -1;
    m_probe.definitions[0]  = Definition(1, KindCheckbox, "Kept");
    ASSERT_EQ(session.defineParams().size(), 1u);

    // Each definition command counts positions from 1 again: with "Kept" at 1, index 2 would be
    // the next if the command added to the old list, yet it is refused.
    struct Case {
        const char* what;
        int32_t index;
        bool nullRecord;
        ParamRecord record;
        ErrorCode expected;
    } cases[] = {
        {"index past the next", 2, false, Definition(1, KindCheckbox, "A"), ErrHostBadParamIndex},
        {"index of the layer", 0, false, Definition(1, KindCheckbox, "A"), ErrHostBadParamIndex},
        {"null record", -1, true, {}, ErrHostNullArgument},
        {"layer kind", -1, false, Definition(1, KindLayer, "A"), ErrHostBadParamDefinition},
        {"unknown kind", -1, false, Definition(1, 3, "A"), ErrHostBadParamDefinition},
        {"popup without choices", -1, false, Definition(1, KindPopup, "A"),
         ErrHostBadParamDefinition},
        // Last, as it replaces the definitions.
        {"all 32 bits set", static_cast<int32_t>(0xFFFFFFFF), false,
         Definition(1, KindCheckbox, "A"), ErrNone},
    };
    // Entry 0 is rewritten in full each time, so no case inherits a field from the one before. In
    // the last case 0xFFFFFFFF becomes -1, the append index.
    for (const Case& c : cases) {
        m_probe.indices[0]     = c.index;
        m_probe.nullRecord[0]  = c.nullRecord;
        m_probe.definitions[0] = c.record;
        CommandResult result   = session.runCommand(CmdDefineParams);
        EXPECT_EQ(result.code, c.expected) << c.what;
        if (c.expected != ErrNone) {
            // A failed definition command leaves the last good definitions.
            ASSERT_EQ(session.definitions()->size(), 1u) << c.what;
            EXPECT_EQ(session.definitions()->at(0).name, "Kept") << c.what;
        }
    }
}
