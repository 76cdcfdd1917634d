// CurrentCommand.h: which command is running on this thread.
//
// Host services without an effectRef or HostInput argument (stringOpen,
// newHandle, formatText, ...) find their session through the command that
// is running on the calling thread. A session sets it for the length of
// each command; the iterate service hands it on to the worker threads that
// run the module's pixel function, so a service called from there finds the
// same command. The context itself is the session's business; here it is
// only a pointer.

#pragma once

namespace refhost::detail {

struct CommandContext;

// The command running on this thread, or null.
CommandContext*
CurrentCommand();

// Makes `context` the current command until destroyed, then restores the
// one before (commands do not nest, but a worker may run tasks of
// different commands in turn).
class CommandScope {
public:
    explicit CommandScope(CommandContext* context);
    ~CommandScope();
    CommandScope(const CommandScope&)            = delete;
    CommandScope& operator=(const CommandScope&) = delete;

private:
    CommandContext* m_previous;
};

}  // namespace refhost::detail
