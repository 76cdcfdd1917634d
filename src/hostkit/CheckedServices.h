// CheckedServices.h: the inside of the checking host, shared by the files
// of its services. Not for the checks built on the host (they use
// CheckingHost.h).
//
// Each service is a static function of `CheckedServices`, a friend of the
// session and of the command host. A service finds its command through the
// thread's current host (`t_host`), which the command host sets for the
// length of each command and iterate hands on to its worker threads;
// called on a thread with no command, a service tells every live session
// and gives a safe answer.

#pragma once

#include "CheckingHost.h"

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

namespace hostkit {

// The command host whose command runs on this thread, or null.
extern thread_local CommandHost* t_host;

inline constexpr size_t kTextBound      = 64 * 1024;  // longest text the host reads
inline constexpr ErrorCode kRefusedCode = ErrOutOfMemory;

bool Terminated(const char* text, size_t bound);
std::string Hex(const void* p);

// The sessions alive, for a service called on a thread no command runs on.
void AddLiveSession(CheckingSession* session);
void RemoveLiveSession(CheckingSession* session);
void ForEachLiveSession(const std::function<void(CheckingSession&)>& tell);

// A service was called with no command current on the thread: every live
// session is told.
void Stray(Service s);

// The services. Each logs itself through enter(), checks its arguments, asks
// the session how a failable call goes, and does the host's work. Called on
// a thread with no command, each tells every live session and gives a safe
// answer.

struct CheckedServices {
    static ServiceType<AddParamProc> AddParam;
    static ServiceType<StringOpenProc> StringOpen;
    static ServiceType<StringGetProc> StringGet;
    static ServiceType<StringCloseProc> StringClose;
    static ServiceType<BlendProc> Blend;
    static ServiceType<CopyProc> Copy;
    static ServiceType<FillProc> Fill;
    static ServiceType<IterateProc> Iterate;
    static ServiceType<NewHandleProc> NewHandle;
    static ServiceType<DisposeHandleProc> DisposeHandle;
    static ServiceType<SquareRootProc> SquareRoot;
    static ServiceType<FormatTextProc> FormatText;
    static void FormatTextList(char* destination, const char* format, va_list values);
    static ServiceType<CopyTextProc> CopyText;
    static void Trap(size_t offset);

    // The checks every pixel service makes; false: the call is refused.
    static bool PixelCall(CommandHost* host, Service s, void* effectRef,
                          const ImageBuffer* destination);
    static ErrorCode Refuse(CommandHost* host, Service s, ErrorCode code = kRefusedCode);
    // How a failable call of the running command goes.
    static Decision Decide(CommandHost* host, Service s, int32_t stringIndex = -1);
    // The capacity of the text field at `destination`: the message area,
    // or during parameter definition a name field; 0 when unknown.
    static size_t TextCapacity(CommandHost* host, const char* destination);
    // The pixel functions of one iterate, called in the session's order.
    static ErrorCode CallPixels(CommandHost* host, const GuardedFrame& from, const HostArea& a,
                                void* context, PixelFunction function, uint64_t limit);
};

}  // namespace hostkit
