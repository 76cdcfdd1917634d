// SessionState.h: the inside of a session, shared by the session and the
// extern "C" services it hands the module. Not part of the library's
// public interface.
//
// A `CommandContext` lives for one command: it holds the command's own
// HostInput, HostOutput and UtilityTable, and is what the session hands the
// module as `effectRef`. Services that receive an effectRef or a HostInput
// find their command through it, after checking that it is a live one;
// services without either use the thread's current command.

#pragma once

#include "HostInterface.h"
#include "refhost/CurrentCommand.h"
#include "refhost/ModuleCall.h"
#include "refhost/Session.h"

#include <mutex>
#include <vector>

namespace refhost {

struct Session::State {
    State(std::shared_ptr<const Module> m, SessionOptions options);

    std::shared_ptr<const Module> module;
    std::string entryPoint;
    FilterMainProc entry = nullptr;
    Diagnostics diagnostics;
    HandleTable handles;
    StringService strings;

    // The module's global data, as it stored it at global initialisation.
    Handle globalData = nullptr;
    bool open         = false;

    std::mutex definitionsMutex;
    std::shared_ptr<const std::vector<ParamDefinition>> definitions;
};

namespace detail {

struct CommandContext {
    // First, so that neither the context's address nor that of `in` can be
    // taken for the other.
    Session::State* session = nullptr;
    EffectCommand command   = 0;
    HostInput in{};
    HostOutput out{};
    UtilityTable utilities{};
    // Collects addParam's definitions during the parameter-definition
    // command; null during any other.
    std::vector<ParamDefinition>* definitions = nullptr;
    // The call into the module, for a crash report from a pixel function's
    // thread.
    const ModuleCallInfo* call = nullptr;
};

// Makes the context findable by its address (effectRef) and by the address
// of its HostInput while it lives.
class LiveCommand {
public:
    explicit LiveCommand(CommandContext& context);
    ~LiveCommand();
    LiveCommand(const LiveCommand&)            = delete;
    LiveCommand& operator=(const LiveCommand&) = delete;

private:
    CommandContext& m_context;
};

// The live command whose address is `effectRef`, or null.
CommandContext*
CommandByEffectRef(const void* effectRef);

// The live command whose HostInput is `in`, or null.
CommandContext*
CommandByInput(const HostInput* in);

// The services, as a fresh table for one command.
UtilityTable
MakeUtilityTable();

// Fills the HostInput's service slots.
void
SetInputCallbacks(HostInput& in);

}  // namespace detail

}  // namespace refhost
