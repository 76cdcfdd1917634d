// HostServices.cpp: the services the host hands the module, as plain C
// functions, and how each finds the command it serves.

#include "refhost/HostErrors.h"
#include "refhost/PixelServices.h"
#include "refhost/SessionState.h"
#include "refhost/TextServices.h"

#include <cstring>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace refhost::detail {

namespace {

// Implements the C callbacks a module calls and links each call to the command it belongs to.
// `CommandScope` sets this thread's current command, and `LiveCommand` registers a command's
// addresses so that other threads can find it. Services that receive an effectRef or a `HostInput`
// look the command up by that address; the others rely on the current command of the calling
// thread. Problems go to the session's diagnostics, or to the stray ones when the thread has no
// command. `MakeUtilityTable` and `SetInputCallbacks` hand the functions to the module.
thread_local CommandContext* t_current = nullptr;

// Live commands by their address and by the address of their HostInput.
std::mutex g_liveMutex;
// Two keys can lead to one context, so a lookup must also check that the address it was given is
// of the kind it expects. Guarded by `g_liveMutex`.
std::unordered_map<const void*, CommandContext*> g_live;



Diagnostics&
DiagnosticsOf(CommandContext* command)
{
    return command != nullptr ? command->session->diagnostics : StrayDiagnostics();
}



// The room left from `destination` to the end of the current command's
// message area, or 0 when the destination is not inside it.
std::size_t
MessageRoom(const char* destination)
{
    CommandContext* command = t_current;
    if (command == nullptr)
        return 0;
    const char* begin = command->out.message;
    const char* end   = begin + sizeof command->out.message;
    // `end` is one past the area, so any destination accepted here has at least one byte of room,
    // and 0 can only mean "not inside".
    if (destination < begin || destination >= end)
        return 0;
    return static_cast<std::size_t>(end - destination);
}



// Writes a finished text to a module's destination: bounded to the
// message area when it is there, in full (as the contract has it) anywhere
// else.
void
WriteText(char* destination, const char* text, std::size_t length, const char* service)
{
    if (std::size_t room = MessageRoom(destination)) {
        CopyTextBounded({destination, room}, text);
        // `length` leaves out the terminator. With 10 bytes of room, a text of 9 fits exactly and
        // one of 10 is already cut.
        if (length >= room)
            DiagnosticsOf(t_current).report(std::string(service) + ": text of "
                                            + std::to_string(length)
                                            + " bytes cut to fit the message area");
        return;
    }
    // The extra byte carries the terminator, so `text` must be terminated at `length`.
    std::memcpy(destination, text, length + 1);
}



// Finds the command for an effectRef and reports a failed lookup under the service's name. An
// unknown reference leads to no session, so the report goes to whatever command this thread is
// running, if there is one.
CommandContext*
CommandFor(const void* effectRef, const char* service)
{
    CommandContext* command = CommandByEffectRef(effectRef);
    if (command == nullptr)
        DiagnosticsOf(t_current).report(std::string(service)
                                        + ": effectRef is not that of a running command");
    return command;
}



// ---------------------------------------------------------------------------
// The services

extern "C" ErrorCode
HostAddParam(void* effectRef, int32_t index, ParamRecord* definition)
{
    CommandContext* command = CommandFor(effectRef, "addParam");
    if (command == nullptr)
        return ErrHostUnknownCaller;
    Diagnostics& diagnostics = command->session->diagnostics;
    // A null list marks a command that does not accept definitions, even though its effectRef is
    // valid.
    if (command->definitions == nullptr) {
        diagnostics.report("addParam: called outside the parameter-definition command");
        return ErrHostUnknownCaller;
    }
    // Definitions are appended: -1, or the index the next one takes
    // (the input layer being 0).
    const auto next = static_cast<int32_t>(command->definitions->size() + 1);
    // With two definitions stored, `next` is 3, so only -1 and 3 are accepted; a gap or a repeated
    // index is refused.
    if (index != -1 && index != next) {
        diagnostics.report("addParam: index " + std::to_string(index) + " where -1 or "
                           + std::to_string(next) + " was expected");
        return ErrHostBadParamIndex;
    }
    // Read into a local first, so a rejected definition leaves the list unchanged and the next
    // index stays the same.
    ParamDefinition copy;
    if (ErrorCode code = ReadParamDefinition(definition, diagnostics, copy))
        return code;
    command->definitions->push_back(std::move(copy));
    return ErrNone;
}



extern "C" ErrorCode
HostStringOpen(void** tableRef, int32_t code)
{
    // The call carries no effectRef, so the session can only come from the thread's current
    // command.
    CommandContext* command = t_current;
    if (command == nullptr) {
        StrayDiagnostics().report("stringOpen: called outside any command");
        return ErrHostUnknownCaller;
    }
    return command->session->strings.open(tableRef, code);
}



extern "C" const char*
HostStringGet(void* tableRef, int32_t index, int32_t, int32_t)
{
    CommandContext* command = t_current;
    if (command == nullptr) {
        StrayDiagnostics().report("stringGet: called outside any command");
        // An empty string rather than null, so the module can read the result without a check. The
        // last two arguments are ignored.
        return "";
    }
    return command->session->strings.get(tableRef, index);
}



extern "C" void
HostStringClose(void** tableRef)
{
    CommandContext* command = t_current;
    if (command == nullptr) {
        StrayDiagnostics().report("stringClose: called outside any command");
        return;
    }
    command->session->strings.close(tableRef);
}



extern "C" ErrorCode
HostBlend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
          Fixed16 ratio, ImageBuffer* destination)
{
    // The lookup only verifies the caller; the pixel work itself needs nothing from the command.
    // `HostCopy` and `HostFill` follow the same pattern.
    if (CommandFor(effectRef, "blend") == nullptr)
        return ErrHostUnknownCaller;
    return BlendPixels(first, second, ratio, destination);
}



extern "C" ErrorCode
HostCopy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
         const HostArea* sourceArea, const HostArea* destinationArea)
{
    if (CommandFor(effectRef, "copy") == nullptr)
        return ErrHostUnknownCaller;
    return CopyPixels(source, destination, sourceArea, destinationArea);
}



extern "C" ErrorCode
HostFill(void* effectRef, const Pixel8* colour, const HostArea* area, ImageBuffer* destination)
{
    if (CommandFor(effectRef, "fill") == nullptr)
        return ErrHostUnknownCaller;
    return FillPixels(colour, area, destination);
}



extern "C" ErrorCode
HostIterate(HostInput* in, int32_t /*progressBase*/, int32_t /*progressFinal*/,
            const ImageBuffer* source, const HostArea* area, void* context,
            PixelFunction function, ImageBuffer* destination)
{
    // This service is identified by its `HostInput` instead of an effectRef, hence the other
    // lookup. The two progress arguments are not used.
    if (CommandByInput(in) == nullptr) {
        DiagnosticsOf(t_current).report("iterate: HostInput is not that of a running command");
        return ErrHostUnknownCaller;
    }
    return IteratePixels(source, area, context, function, destination);
}



extern "C" Handle
HostNewHandle(uint64_t size)
{
    CommandContext* command = t_current;
    if (command == nullptr) {
        StrayDiagnostics().report("newHandle: called outside any command");
        return nullptr;
    }
    // The handle is tagged with the running command, which is how a later leak listing can say
    // when it was made.
    Handle handle = command->session->handles.make(size, command->command);
    if (handle == nullptr)
        command->session->diagnostics.report("newHandle: " + std::to_string(size)
                                             + " bytes refused");
    return handle;
}



extern "C" void
HostDisposeHandle(Handle handle)
{
    CommandContext* command = t_current;
    if (command == nullptr) {
        StrayDiagnostics().report("disposeHandle: called outside any command");
        return;
    }
    // The result is dropped because the module gets no return value; `dispose` has already
    // recorded any failure.
    command->session->handles.dispose(handle, command->session->diagnostics);
}



extern "C" double
HostSquareRoot(double value)
{
    return SquareRoot(value);
}



extern "C" void
HostFormatText(char* destination, const char* format, ...)
{
    if (destination == nullptr || format == nullptr) {
        DiagnosticsOf(t_current).report("formatText: null destination or format");
        return;
    }
    va_list args;
    va_start(args, format);
    // The whole text is formatted first, so `WriteText` knows its full length and can both bound
    // it and report how much there was.
    std::string text = VFormatTextToString(format, args);
    va_end(args);
    WriteText(destination, text.c_str(), text.size(), "formatText");
}



extern "C" void
HostCopyText(char* destination, const char* source)
{
    if (destination == nullptr || source == nullptr) {
        DiagnosticsOf(t_current).report("copyText: null destination or source");
        return;
    }
    WriteText(destination, source, std::strlen(source), "copyText");
}



// Slots of the table that the contract leaves to the host: a module that
// calls one is told so through the diagnostics rather than jumping to null.
template <std::size_t Offset>
void
UnnamedSlot()
{
    // `Offset` is a template argument because the slot is called without anything that tells which
    // one it is; each offset gets a function of its own.
    std::ostringstream s;
    s << "utility slot at offset 0x" << std::hex << Offset << " called; this host has no "
      << "service there";
    DiagnosticsOf(t_current).report(s.str());
}

// Gives slot `I` the function for byte offset `First + I * sizeof(HostSlot)`. With 8-byte
// pointers, a run starting at 0x60 has its third slot report 0x70.
template <std::size_t First, std::size_t... I>
void
FillSlots(HostSlot* slots, std::index_sequence<I...>)
{
    ((slots[I] = &UnnamedSlot<First + I * sizeof(HostSlot)>), ...);
}

// Takes the slot count from the array type, so a run that changes length needs no change here.
template <std::size_t First, std::size_t N>
void
FillSlots(HostSlot (&slots)[N])
{
    FillSlots<First>(slots, std::make_index_sequence<N>());
}

}  // namespace



CommandContext*
CurrentCommand()
{
    return t_current;
}



// Remembers the command that was current before, so scopes can nest: a command started inside
// another hides it until the inner scope ends.
CommandScope::CommandScope(CommandContext* context) : m_previous(t_current)
{
    t_current = context;
}



// Must run on the thread that made the scope, and nested scopes must end in reverse order, or the
// wrong command becomes current.
CommandScope::~CommandScope()
{
    t_current = m_previous;
}



// The addresses of the context and of its `in` serve as keys, so the context must stay in place
// until this object is destroyed.
LiveCommand::LiveCommand(CommandContext& context) : m_context(context)
{
    std::lock_guard lock(g_liveMutex);
    g_live.emplace(&context, &context);
    g_live.emplace(&context.in, &context);
}



LiveCommand::~LiveCommand()
{
    // Erasing takes the same lock as the lookups, so once this returns no new lookup through the
    // map finds the command.
    std::lock_guard lock(g_liveMutex);
    g_live.erase(&m_context);
    g_live.erase(&m_context.in);
}



CommandContext*
CommandByEffectRef(const void* effectRef)
{
    // A call on the command's own thread is answered without the lock. The map is for calls from
    // threads where that command is not current.
    if (effectRef != nullptr && effectRef == t_current)
        return t_current;
    std::lock_guard lock(g_liveMutex);
    auto it = g_live.find(effectRef);
    // An address filed for a `HostInput` is also in the map, so the match counts only when the
    // address is that of the context itself.
    if (it == g_live.end() || it->second != effectRef)
        return nullptr;
    return it->second;
}



CommandContext*
CommandByInput(const HostInput* in)
{
    if (t_current != nullptr && in == &t_current->in)
        return t_current;
    std::lock_guard lock(g_liveMutex);
    auto it = g_live.find(in);
    // The reverse check: the address must be that of the context's `in`, so an effectRef passed
    // here is refused unless the two addresses coincide.
    if (it == g_live.end() || &it->second->in != in)
        return nullptr;
    return it->second;
}



UtilityTable
MakeUtilityTable()
{
    UtilityTable t{};
    // Each number is the byte offset of the run's first slot in the table. It only shapes the text
    // of the diagnostic, so it has to be kept in step with the layout of `UtilityTable` by hand.
    FillSlots<0x00>(t.hostSlots0);
    t.hostSlot1 = &UnnamedSlot<0x38>;
    t.hostSlot2 = &UnnamedSlot<0x50>;
    FillSlots<0x60>(t.hostSlots3);
    FillSlots<0xA8>(t.hostSlots4);
    FillSlots<0xC0>(t.hostSlots5);
    t.hostSlot6 = &UnnamedSlot<0x140>;
    FillSlots<0x158>(t.hostSlots7);
    t.blend         = &HostBlend;
    t.copy          = &HostCopy;
    t.fill          = &HostFill;
    t.iterate       = &HostIterate;
    t.newHandle     = &HostNewHandle;
    t.disposeHandle = &HostDisposeHandle;
    t.squareRoot    = &HostSquareRoot;
    t.formatText    = &HostFormatText;
    t.copyText      = &HostCopyText;
    return t;
}



void
SetInputCallbacks(HostInput& in)
{
    // Sets just these four callbacks and leaves the other fields of `in` to the caller.
    in.addParam    = &HostAddParam;
    in.stringOpen  = &HostStringOpen;
    in.stringGet   = &HostStringGet;
    in.stringClose = &HostStringClose;
}

}  // namespace refhost::detail
