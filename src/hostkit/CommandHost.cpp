// CommandHost.cpp: one thread's records and frames, how a command is run
// as a host runs it, and the checks made when it returns.

#include "CheckedServices.h"

#include "FaultMap.h"
#include "FilledMemory.h"
#include "ProcessState.h"

#include "refhost/ModuleCall.h"
#include "refhost/ResidentMemory.h"
#include "TrapSlots.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace hostkit {

namespace {

// One arena holds the four fixed records and, from the first render on, the `params` array and a
// ParamRecord for the layer and for each definition.
constexpr size_t kArenaSize = 64 * 1024;

// What a command did to the host's bits of a flags word.
std::string
FlagsText(const char* field, uint32_t now, uint32_t host)
{
    char text[256];
    // `host & ~now` leaves just the lost bits: if the host's bits are 0x40000002 and the word now
    // holds 0x40000000, the message names 0x2.
    std::snprintf(text, sizeof text,
                  "out->%s holds 0x%x: the host's bits 0x%x were cleared (the module assigned the "
                  "word instead of adding its bits by OR)",
                  field, now, host & ~now);
    return text;
}

// What differs between two definitions of one control, for a message; empty
// when nothing a host keeps does.
std::string
DefinitionDifference(const ParamRecord& was, const ParamRecord& now)
{
    // Returns at the first difference. The kind is compared before the switch because the cases
    // read the same union member of both records, which has a meaning only when the kinds agree.
    if (was.id != now.id)
        return "its id (" + std::to_string(now.id) + ", was " + std::to_string(was.id) + ")";
    if (was.kind != now.kind)
        return "its kind (" + std::to_string(now.kind) + ", was " + std::to_string(was.kind) + ")";
    // Names, choices and labels may come from the host's string service,
    // which may give other texts another time: they are not compared.
    if (was.flags != now.flags)
        return "its flags";
    // A kind without a case here is compared by id, kind and flags alone.
    switch (now.kind) {
    case KindFixedSlider: {
        const FixedSliderValue& a = was.u.slider;
        const FixedSliderValue& b = now.u.slider;
        if (a.allowedMinimum != b.allowedMinimum || a.allowedMaximum != b.allowedMaximum
            || a.sliderMinimum != b.sliderMinimum || a.sliderMaximum != b.sliderMaximum)
            return "its ranges";
        if (a.defaultValue != b.defaultValue)
            return "its default";
        if (a.precision != b.precision || a.displayFlags != b.displayFlags)
            return "its precision or display flags";
        break;
    }
    case KindPopup:
        if (was.u.popup.choiceCount != now.u.popup.choiceCount)
            return "its number of choices";
        if (was.u.popup.defaultChoice != now.u.popup.defaultChoice)
            return "its default";
        break;
    case KindCheckbox:
        if (was.u.checkbox.defaultValue != now.u.checkbox.defaultValue)
            return "its default";
        break;
    case KindPoint:
        if (was.u.point.defaultX != now.u.point.defaultX || was.u.point.defaultY != now.u.point.defaultY)
            return "its default";
        break;
    default: break;
    }
    return {};
}

}  // namespace



std::string
CommandLabel(EffectCommand command)
{
    switch (command) {
    case CmdAbout: return "about";
    case CmdGlobalInit: return "global setup";
    case CmdGlobalRelease: return "global release";
    case CmdDefineParams: return "parameter definition";
    case CmdRender: return "render";
    default: return "command " + std::to_string(command);
    }
}



// ---------------------------------------------------------------------------
// The host

CommandHost::CommandHost(CheckingSession& session, FrameShape layer, FrameShape output)
    : m_session(session),
      m_layer(layer),
      m_output(output),
      m_noAccess(std::make_unique<GuardedPages>(4096, GuardedPages::Against::Start)),
      m_measure(session.options().measureRenders)
{
    m_noAccess->setNoAccess("the records of a command the module does not know, which it is not to read");
    m_layer.pages().name("the input layer's pixels");
    m_output.pages().name("the output's pixels");
    uint8_t seed = session.options().seed;
    // The two masks give the frames different patterns from one seed: 0xA5 becomes 0xB4 for the
    // layer and 0x99 for the output. The whole span is filled, so the padding between rows has
    // known bytes too.
    FillPattern(m_layer.spanStart(), m_layer.spanSize(), seed ^ 0x11);
    FillPattern(m_output.spanStart(), m_output.spanSize(), seed ^ 0x3C);
    // Last, because it watches the output's span and copies the output buffer's address and shape
    // into the records.
    placeRecords();
}



// The session must outlive its command hosts: its options are read here, and it takes over the
// retired memory.
CommandHost::~CommandHost()
{
    if (!m_session.options().freshRecords)
        return;
    // No later frame or record may take these addresses while the session
    // lives: a module that kept one faults on it.
    m_arena->retire(m_commands > 0 ? "an earlier " + CommandLabel(m_command) : "an earlier command");
    m_session.bury(std::move(m_arena));
    m_effectRef->retire("effectRef of an earlier command, a token that lives only for the command "
                        "that brought it");
    m_session.bury(std::move(m_effectRef));
    // Taking the pages out of each frame moves their ownership to the session, so they are not
    // unmapped when this host's members are destroyed.
    for (GuardedFrame* frame : {&m_layer, &m_output}) {
        std::unique_ptr<GuardedPages> pages = frame->takePages();
        pages->retire(frame == &m_layer ? "the input layer's pixels of an earlier render, retired "
                                          "when it returned: a frame lives only for the render that "
                                          "brought it"
                                        : "the output's pixels of an earlier render, retired when "
                                          "it returned: a frame lives only for the render that "
                                          "brought it");
        m_session.bury(std::move(pages));
    }
}



void
CommandHost::placeRecords()
{
    m_arena     = std::make_unique<RecordArena>(kArenaSize, m_session.options().seed);
    // One byte is enough, since only the address is used, as the value of `effectRef`.
    m_effectRef = std::make_unique<GuardedPages>(1, GuardedPages::Against::End);
    m_effectRef->setNoAccess("effectRef, a token of the host's that is not to be read");
    m_in        = reinterpret_cast<HostInput*>(m_arena->place("HostInput", sizeof(HostInput)));
    m_out       = reinterpret_cast<HostOutput*>(m_arena->place("HostOutput", sizeof(HostOutput)));
    m_utilities = reinterpret_cast<UtilityTable*>(m_arena->place("UtilityTable", sizeof(UtilityTable)));
    m_outputBuffer =
        reinterpret_cast<ImageBuffer*>(m_arena->place("output ImageBuffer", sizeof(ImageBuffer)));
    // `checkOutcome` recognises changes in this region by the label's text, so the label must stay
    // the same in both places.
    m_arena->watch("output pixel memory", m_output.spanStart(), m_output.spanSize());
    // These pointers lead into the arena before this one. Emptying them makes the next render
    // place its records in the new arena.
    m_records.clear();
    m_params         = nullptr;
    m_recordCapacity = 0;
    // Bits of the host's own, which the module is to keep.
    m_out->flags  = HostFlagBits;
    m_out->flags2 = HostFlag2Bits;
    // Needs the four record pointers and `m_effectRef` set above, as it writes through the former
    // and stores the address of the latter.
    setHostFields();
}



// Called by `run` before it sets `m_command`, so the label still names the command that brought
// these records. The old arena and token are buried, still mapped, before new ones are made, so
// the new ones cannot land on the same addresses.
void
CommandHost::renewRecords()
{
    std::unique_ptr<RecordArena> old = std::move(m_arena);
    old->retire("an earlier " + CommandLabel(m_command));
    m_session.bury(std::move(old));
    m_effectRef->retire("effectRef of an earlier command, a token that lives only for the command "
                        "that brought it");
    m_session.bury(std::move(m_effectRef));
    placeRecords();
}



void
CommandHost::reopenLayer()
{
    // Clearing the flag also makes the next `run` seal the layer again. Does nothing while the
    // layer is still writable.
    if (m_layerSealed) {
        m_layer.setReadOnly(false);
        m_layerSealed = false;
    }
}



// Only remembered here; `run` copies the values into HostInput, so they take effect at the next
// command and stay for those after it.
void
CommandHost::setDownsample(int32_t numerator, uint32_t denominator)
{
    m_downsampleNum = numerator;
    m_downsampleDen = denominator;
}



void
CommandHost::setHostFields()
{
    // The traps go in before the services, so that every slot assigned below ends up with its
    // service whatever the fill touched.
    FillWithTraps(m_utilities);
    m_utilities->blend         = CheckedServices::Blend;
    m_utilities->copy          = CheckedServices::Copy;
    m_utilities->fill          = CheckedServices::Fill;
    m_utilities->iterate       = CheckedServices::Iterate;
    m_utilities->newHandle     = CheckedServices::NewHandle;
    m_utilities->disposeHandle = CheckedServices::DisposeHandle;
    m_utilities->squareRoot    = CheckedServices::SquareRoot;
    m_utilities->formatText    = CheckedServices::FormatText;
    m_utilities->copyText      = CheckedServices::CopyText;

    m_in->addParam    = CheckedServices::AddParam;
    m_in->stringOpen  = CheckedServices::StringOpen;
    m_in->stringGet   = CheckedServices::StringGet;
    m_in->stringClose = CheckedServices::StringClose;
    m_in->utilities   = m_utilities;
    m_in->effectRef   = m_effectRef->data();
    m_in->downsampleXNum = m_downsampleNum;
    m_in->downsampleXDen = m_downsampleDen;

    // The buffer's description is written when the records are placed, not at each render.
    m_outputBuffer->data     = m_output.buffer.data;
    m_outputBuffer->rowBytes = m_output.buffer.rowBytes;
    m_outputBuffer->width    = m_output.buffer.width;
    m_outputBuffer->height   = m_output.buffer.height;
}



void
CommandHost::buildRenderRecords()
{
    std::vector<ParamRecord> definitions = m_session.definitions();
    // One more than the definitions, for the layer at index 0: three definitions give four
    // records, and record `i` is made from definition `i - 1`.
    size_t count = definitions.size() + 1;
    if (m_records.empty()) {
        // Placed once, for as many records as the module defined.
        m_recordCapacity = count;
        m_params = reinterpret_cast<ParamRecord**>(m_arena->place("params", count * sizeof(ParamRecord*)));
        for (size_t i = 0; i < count; ++i)
            m_records.push_back(reinterpret_cast<ParamRecord*>(m_arena->place(
                i == 0 ? std::string("ParamRecord 0 (input layer)") : "ParamRecord " + std::to_string(i),
                sizeof(ParamRecord))));
    }
    // With `freshRecords` off, the records stay in place while the session's definitions may grow.
    // If four were placed and six are now wanted, only the first four are filled, which keeps the
    // loop inside `m_records` and `m_params`.
    if (count > m_recordCapacity)
        count = m_recordCapacity;
    // Settings that do not match the definitions one for one are passed over for the defaults, so
    // `controls[i - 1]` is not read past the end.
    std::vector<ControlSetting> controls =
        m_controls.size() == definitions.size() ? m_controls : m_session.defaultControls();
    // Each field set here is written again at every render, so a value changed in an earlier
    // render does not carry over when the records are reused.
    for (size_t i = 0; i < count; ++i) {
        ParamRecord* r = m_records[i];
        m_params[i]    = r;
        if (i == 0) {
            r->id         = 0;
            r->kind       = KindLayer;
            r->u.layer.data     = m_layer.buffer.data;
            r->u.layer.rowBytes = m_layer.buffer.rowBytes;
            r->u.layer.width    = m_layer.buffer.width;
            r->u.layer.height   = m_layer.buffer.height;
            continue;
        }
        const ParamRecord& d = definitions[i - 1];
        r->id   = d.id;
        r->kind = d.kind;
        std::memcpy(r->name, d.name, sizeof r->name);
        r->flags = d.flags;
        // Copies the whole union, with its ranges and defaults. The control's current value must
        // be set after this, or the copy would overwrite it.
        std::memcpy(&r->u, &d.u, sizeof r->u);
        const ControlSetting& c = controls[i - 1];
        switch (d.kind) {
        case KindFixedSlider: r->u.slider.value = c.first; break;
        case KindPoint:
            r->u.point.x = c.first;
            r->u.point.y = c.second;
            break;
        case KindPopup: r->u.popup.value = c.first; break;
        case KindCheckbox: r->u.checkbox.value = c.first; break;
        default: break;
        }
    }
}



// Gives the ranges `checkOutcome` passes to the arena: changes outside them are reported. The
// flags word and the message area are open to each command; the switch adds what the command may
// write besides.
std::vector<ByteRange>
CommandHost::allowedWrites(EffectCommand command) const
{
    std::vector<ByteRange> allowed {{&m_out->flags, 4}, {m_out->message, HostMessageCapacity}};
    switch (command) {
    case CmdGlobalInit:
        allowed.push_back({&m_out->version, 4});
        allowed.push_back({&m_out->flags2, 4});
        allowed.push_back({&m_out->globalData, 8});
        allowed.push_back({&m_in->globalData, 8});
        break;
    case CmdGlobalRelease:
        allowed.push_back({&m_out->globalData, 8});
        allowed.push_back({&m_in->globalData, 8});
        break;
    case CmdDefineParams: allowed.push_back({&m_out->paramCount, 4}); break;
    case CmdRender: {
        // The output's rows, as one range where they adjoin.
        const ImageBuffer& b = m_output.buffer;
        const size_t row     = static_cast<size_t>(b.width) * 4;
        const int64_t step   = b.rowBytes;
        // Rows adjoin when the stride, up or down, equals width * 4. A frame 64 wide with
        // `rowBytes` 256 or -256 becomes one range; with 272 each row has its own range of 256
        // bytes, and the 16 bytes of padding stay outside.
        const bool packed    = step == static_cast<int64_t>(row) || -step == static_cast<int64_t>(row);
        for (int32_t y = 0; y < b.height && b.width > 0; ++y) {
            const auto* start = reinterpret_cast<const uint8_t*>(m_output.at(0, y));
            // `allowed.back()` is the range begun at row 0, as nothing else is added in between.
            // With a positive stride it grows at its end. With a negative one each row lies below
            // the one before, so the start moves down to the new row: after two rows of 256 bytes
            // it begins at row 1 and holds 512.
            if (packed && y > 0 && step > 0)
                allowed.back().size += row;
            else if (packed && y > 0)
                allowed.back() = {start, allowed.back().size + row};
            else
                allowed.push_back({start, row});
        }
        break;
    }
    default: break;
    }
    return allowed;
}



bool
CommandHost::called(Service s) const
{
    std::lock_guard lock(m_callsMutex);
    // Bit `s` stands for the service of that number. The bits last until the next `run` or
    // `runUnknown` clears them.
    return (m_servicesCalled >> static_cast<unsigned>(s) & 1u) != 0;
}



ErrorCode
CommandHost::run(EffectCommand command, Handle noGlobals)
{
    // Renewed at the start of the next command, not at the end of this one, so a caller can still
    // read the records after `run` returns. Pointers taken from the accessors go stale here. The
    // first command uses the records the constructor placed.
    if (m_session.options().freshRecords && m_commands > 0)
        renewRecords();
    ++m_commands;
    if (!m_layerSealed) {
        m_layerSealed = true;
        m_layer.setReadOnly(true, "the input layer's pixels, which are read-only to the module");
    }
    Handle globals   = m_session.m_globals != nullptr ? m_session.m_globals : noGlobals;
    // Kept so that `checkOutcome` can tell a value the module left from the one it was handed.
    m_handedGlobals   = globals;
    m_in->globalData  = globals;
    m_out->globalData = globals;
    // Copied again here because `setDownsample` may have been called since the records were
    // placed.
    m_in->downsampleXNum = m_downsampleNum;
    m_in->downsampleXDen = m_downsampleDen;
    // The message area starts empty; the flags keep whatever bits the host
    // holds, which the module may only add to.
    m_out->message[0] = '\0';
    // With `freshRecords` off, the words still hold what the last command left. The OR brings back
    // host bits it cleared, so one command's mistake is not charged to the next.
    m_out->flags |= HostFlagBits;
    m_out->flags2 |= HostFlag2Bits;
    if (command == CmdRender)
        buildRenderRecords();
    // Commands other than render get null for both the parameters and the output.
    ParamRecord** params = command == CmdRender ? m_params : nullptr;
    ImageBuffer* output  = command == CmdRender ? m_outputBuffer : nullptr;

    {
        std::lock_guard lock(m_callsMutex);
        m_callCount      = 0;
        m_servicesCalled = 0;
        m_failedService.clear();
    }
    m_newDefinitions.clear();
    m_command = command;
    // Must follow the host's last write to the records, or `checkOutcome` would take the host's
    // own bytes for the module's.
    m_arena->snapshot();

    ErrorCode result = callEntry(command, m_in, m_out, params, output);
    checkOutcome(command, result);
    // Comes after `checkOutcome`, so the render's violations are recorded before the exception
    // leaves. An unmeasured render has -1 and cannot pass the budget, which is at least 64 MiB.
    if (command == CmdRender && m_entryBytes > renderBudget()) {
        char text[128];
        std::snprintf(text, sizeof text, "the module used %.1f MiB of memory beyond the host's frames, past "
                      "a render's budget of %.1f MiB", m_entryBytes / 1048576.0, renderBudget() / 1048576.0);
        throw CheckStopped(CommandLabel(command) + (m_detail.empty() ? "" : " " + m_detail) + ": " + text
                           + " (64 MiB and four times the bytes of its two frames): a host renders "
                           "several frames at once and counts the module's memory against its "
                           "memory limit; this check's later renders were not run");
    }
    return result;
}



int64_t
CommandHost::renderBudget() const
{
    auto bytes = [](const ImageBuffer& b) {
        // Widened before the sign is changed, so a bottom-up frame counts as much as a top-down
        // one. Padding counts too, as the stride is used and not the width.
        int64_t stride = b.rowBytes < 0 ? -int64_t {b.rowBytes} : b.rowBytes;
        return b.width > 0 && b.height > 0 ? stride * b.height : 0;
    };
    // For two packed frames of 1920 x 1080, each 7680 * 1080 = 8294400 bytes, the budget is
    // 67108864 + 4 * 16588800 = 133464064 bytes, about 127.3 MiB.
    return (int64_t {64} << 20) + 4 * (bytes(m_layer.buffer) + bytes(m_output.buffer));
}



// Skips the snapshot and `checkOutcome`, and does not renew the records, since the module is given
// none of them. The caller judges the code returned.
ErrorCode
CommandHost::runUnknown(EffectCommand command)
{
    auto* in     = reinterpret_cast<HostInput*>(m_noAccess->data());
    auto* out    = reinterpret_cast<HostOutput*>(m_noAccess->data());
    auto** params = reinterpret_cast<ParamRecord**>(m_noAccess->data());
    auto* output = reinterpret_cast<ImageBuffer*>(m_noAccess->data());
    m_command    = command;
    {
        std::lock_guard lock(m_callsMutex);
        m_callCount      = 0;
        m_servicesCalled = 0;
    }
    return callEntry(command, in, out, params, output);
}



ErrorCode
CommandHost::callEntry(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
                       ImageBuffer* output)
{
    // The current host and the trap handler are saved and put back at the end, so a call made
    // while another host is current on this thread leaves that one in place.
    CommandHost* previous = t_host;
    t_host                = this;
    TrapHandler traps     = SetTrapHandler(CheckedServices::Trap);
    {
        std::lock_guard lock(m_session.m_mutex);
        m_session.m_lastCommand = CommandLabel(command);
    }
    // The session's count covers commands on all its threads and is what `running()` reads;
    // `m_running` below is this host's own.
    ++m_session.m_running;
    m_running = true;
    bool watch = m_session.options().watchProcess;
    ProcessState before;
    if (watch)
        before = CaptureProcessState();
    // -1 stands for no frame named, the case for every command but render.
    int64_t frames[2] = {-1, -1};
    if (command == CmdRender) {
        frames[0] = NameFrame(m_layer.buffer.data, m_layer.buffer.rowBytes, m_layer.buffer.width,
                              m_layer.buffer.height, "the input layer");
        frames[1] = NameFrame(m_output.buffer.data, m_output.buffer.rowBytes, m_output.buffer.width,
                              m_output.buffer.height, "the output");
    }
    // Measured before the fills below, which must be the last the host
    // does to the stack before the module's frames take it.
    int64_t resident = -1;
    // The peak is reset first, so that what is read after the call belongs to this render and not
    // to an earlier, larger one. If the reset fails, `resident` stays -1 and the render counts as
    // unmeasured.
    if (m_measure && command == CmdRender && refhost::ResetPeakResident())
        resident = refhost::ResidentBytes();
    // What the module reads before it writes it is the session's pattern.
    uint8_t seed = m_session.options().seed;
    FillHeap(seed);
    FillStack(seed);
    // Started after the fills, so `m_entrySeconds` does not include the host's own work on the
    // heap and stack.
    auto start       = std::chrono::steady_clock::now();
    m_inEntry        = true;
    ErrorCode result = ErrNone;
    // Catching here lets the clean-up below run whatever the module throws. The failure code put
    // in place of the result keeps `checkOutcome` from treating the command as a success.
    try {
        result = m_session.entry()(command, in, out, params, output);
    } catch (...) {
        violation("a C++ exception escaped FilterMain: " + refhost::DescribeCurrentException()
                  + "; an entry point the host calls as a C function must catch every exception "
                  "and return a code");
        result = kRefusedCode;
    }
    m_inEntry        = false;
    m_entrySeconds   = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ForgetFrame(frames[0]);
    ForgetFrame(frames[1]);
    int64_t peak     = resident >= 0 ? refhost::PeakResidentBytes() : -1;
    // A resident size of 200 MiB before and a peak of 260 MiB give 60 MiB. A peak read below the
    // starting size counts as 0, so that -1 keeps its one meaning, not measured.
    m_entryBytes     = peak >= 0 ? std::max<int64_t>(0, peak - resident) : -1;
    if (watch) {
        ProcessState after = CaptureProcessState();
        std::vector<std::string> changed = Difference(before, after);
        for (const std::string& what : changed)
            violation("the module changed " + what + " and did not put it back: the process is the "
                      "host's, and a module leaves its state as it found it (the host put it back)");
        // Put back after the differences are told, so that the next command starts from the host's
        // state and the same change is not reported again for it.
        if (!changed.empty())
            Restore(before);
    }
    m_running        = false;
    --m_session.m_running;
    SetTrapHandler(traps);
    t_host = previous;
    return result;
}



void
CommandHost::checkDefinitions()
{
    // The text is only built under the lock and is reported after it: `CheckingSession::violation`
    // locks the same mutex.
    std::string problem;
    {
        std::lock_guard lock(m_session.m_mutex);
        std::vector<ParamRecord>& first = m_session.m_definitions;
        // The module's first successful definition becomes the one that later ones are measured
        // against, and replaces any given through `setDefinitions`. Later definitions never change
        // it, so small differences cannot add up unseen.
        if (!m_session.m_definedByModule) {
            first                        = m_newDefinitions;
            m_session.m_definedByModule  = true;
            return;
        }
        // Checked first, because the loop below indexes both lists with the same `i`.
        if (first.size() != m_newDefinitions.size()) {
            problem = "this parameter definition gave " + std::to_string(m_newDefinitions.size())
                      + " control(s), the first " + std::to_string(first.size());
        } else {
            // Stops at the first control that differs, so one definition gives at most one
            // violation.
            for (size_t i = 0; i < first.size() && problem.empty(); ++i) {
                std::string what = DefinitionDifference(first[i], m_newDefinitions[i]);
                if (!what.empty())
                    problem = "control " + std::to_string(i + 1) + " differs from the first "
                              "parameter definition in " + what;
            }
        }
    }
    if (!problem.empty())
        violation(problem + ": a host keeps the controls of the first definition, so every "
                  "definition must give the same ones");
}



// Runs while the records are still those of the command that returned. It compares memory first,
// then the message and flags, failed services and handles, and last what the single command owes.
// Only this last part changes the session's global data and definitions.
void
CommandHost::checkOutcome(EffectCommand command, ErrorCode result)
{
    // Writes the contract does not give the module. The output's padding
    // and the bytes around its pixels are checked at every render; the
    // records only when asked.
    // Bytes of the records one by one (there are few); bytes of the
    // output's memory outside its pixels as one violation, with the first.
    size_t outside = 0, recordBytes = 0;
    std::string firstOutside;
    for (const ByteChange& c : m_arena->changes(allowedWrites(command), 1 << 20)) {
        // `rfind` with position 0 tests only the start of the text, against the label given to the
        // arena in `placeRecords`.
        bool inOutput = c.where.rfind("output pixel memory", 0) == 0;
        char text[256];
        if (inOutput) {
            // All such bytes are counted but only the first is described: five stray bytes give
            // its text "and 4 more bytes outside them".
            if (outside++ == 0) {
                std::snprintf(text, sizeof text, "the module wrote %s, outside the output's pixels (0x%02x, was 0x%02x)",
                              c.where.c_str(), c.now, c.was);
                firstOutside = text;
            }
            continue;
        }
        // The count moves only while records are watched, and stops the reports after 64 bytes.
        // Changes in the output's memory were dealt with above, so they are told even with
        // `watchRecords` off.
        if (!m_session.options().watchRecords || recordBytes++ >= 64)
            continue;
        std::snprintf(text, sizeof text, "the module wrote %s (0x%02x, was 0x%02x)", c.where.c_str(), c.now, c.was);
        violation(text);
    }
    if (outside == 1)
        violation(firstOutside);
    else if (outside > 1)
        violation(firstOutside + ", and " + std::to_string(outside - 1) + " more bytes outside them "
                  "(the padding between rows, or before or after the frame: a row is rowBytes "
                  "apart, and only width x 4 bytes of it are the output's)");
    if (!Terminated(m_out->message, HostMessageCapacity))
        violation("the message area was left without a terminating zero");
    // Only the host's bits are compared, so bits the module added pass.
    if ((m_out->flags & HostFlagBits) != HostFlagBits)
        violation(FlagsText("flags", m_out->flags, HostFlagBits));
    // Tested at global setup alone, the one command for which `allowedWrites` opens this word; at
    // others a change to it shows up among the record changes above.
    if (command == CmdGlobalInit && (m_out->flags2 & HostFlag2Bits) != HostFlag2Bits)
        violation(FlagsText("flags2", m_out->flags2, HostFlag2Bits));
    std::string failed;
    {
        std::lock_guard lock(m_callsMutex);
        failed = m_failedService;
    }
    // A failed stringGet is left out: the command may do without the text and still succeed.
    if (!failed.empty() && result == ErrNone && failed != "stringGet")
        violation(failed + " failed, yet the command returned ErrNone (success)");
    // Gathered under the lock and reported after it, since `CheckingSession::violation` takes the
    // same mutex. One violation covers however many handles were changed.
    bool moved = false;
    {
        std::lock_guard lock(m_session.m_mutex);
        for (const auto& [handle, block] : m_session.m_handles)
            moved = moved || block->master != block->pages->data();
    }
    if (moved)
        violation("the master pointer of a handle was changed by the module (it must stay as "
                  "newHandle made it)");

    switch (command) {
    case CmdGlobalInit: {
        // Null is accepted: a module may keep no global data. Otherwise it must be a live handle,
        // and HostInput's copy must be null or the same handle.
        Handle made = m_out->globalData;
        if (result == ErrNone) {
            if (made != nullptr && !m_session.isLiveHandle(made))
                violation("the global data is not a handle newHandle made");
            if (m_in->globalData != nullptr && m_in->globalData != made)
                violation("HostInput and HostOutput were left different global data");
            m_session.m_globals     = made;
            m_session.m_initialised = true;
            // Takes the host's bit out again: 0x20000044 is kept as 0x40.
            m_session.m_setupFlags2 = m_out->flags2 & ~HostFlag2Bits;
        } else if (made != nullptr && made != m_handedGlobals) {
            violation("a failed setup left global data for the host to keep");
        }
        break;
    }
    // The session forgets the handle whatever code the release returned, so later commands are
    // handed `noGlobals`. If the module kept no global data, a value still in HostOutput is the
    // host's own and is not complained of.
    case CmdGlobalRelease:
        // The host keeps whatever HostOutput holds: a handle left there
        // would be one the module has disposed of, or leaked.
        if (m_session.m_globals != nullptr && m_out->globalData != nullptr)
            violation("the global data was left in HostOutput; once its handle is "
                      "disposed of, it is to be null");
        m_session.m_globals     = nullptr;
        m_session.m_initialised = false;
        break;
    case CmdAbout:
        // A host whose text services write nothing leaves it empty itself.
        if (result == ErrNone && m_out->message[0] == '\0' && m_session.options().servicesWrite)
            violation("the About text is empty");
        break;
    case CmdDefineParams:
        if (result == ErrNone) {
            // Three definitions call for a `paramCount` of 4.
            int32_t want = static_cast<int32_t>(m_newDefinitions.size()) + 1;
            if (m_out->paramCount != want)
                violation("paramCount is " + std::to_string(m_out->paramCount) + " after "
                          + std::to_string(m_newDefinitions.size())
                          + " definitions (the input layer counts too: " + std::to_string(want) + ")");
            // Reached only on success, so a definition cut short by a failed call is neither
            // compared nor stored as the first.
            checkDefinitions();
        }
        break;
    default: break;
    }
}

}  // namespace hostkit
