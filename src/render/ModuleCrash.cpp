// ModuleCrash.cpp: the fault handler, which only reads what is ready,
// write()s, unlink()s and raises the signal again; render threads of the
// host's stack; and the exit() a module's call does not pass for success.

#include "render/ModuleCrash.h"

#include "render/StopReport.h"

#include "imagefiles/safewrite/TemporaryFiles.h"
#include "refhost/ModuleCall.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tintpick {

namespace {

// Reports a module's crash or exit() on standard error as the process ends, and runs render work
// on threads with a fixed stack size. A CrashReport installs OnFault for these signals; OnFault
// asks refhost which module call is current, prints it, ends the writing, fills in the stop report
// if there is one and raises the signal again. The handler's alternate stack belongs to one
// thread, so render threads get theirs before their work starts. RefuseModuleExit registers
// OnModuleExit separately, which prints a similar message and leaves with an exit code.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kAltStack = 64 * 1024;

// Borrowed, not owned: the report has to stay alive while a fault can still find it here. It is
// atomic because the handler reads it without the mutex, which a signal handler must not lock.
std::atomic<const StopReport*> g_report {nullptr};
// CrashReport objects alive; the handlers change only as this goes from 0 to 1 and back.
std::atomic<int> g_installed {0};
struct sigaction g_previous[std::size(kSignals)];
std::mutex g_installMutex;

// write() may be called from a signal handler; stdio may not, as the fault can strike while its
// lock is held.
void
Say(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

const char*
SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    }
    return "a signal";
}

// Whether the instruction at `pc` lies in the file at `module`.
bool
InModule(uintptr_t pc, const char* module)
{
    // dladdr finds the loaded object that holds the address. The names are compared as text, so
    // `module` has to be spelled as the loader recorded it.
    Dl_info info {};
    return pc != 0 && dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr
           && std::strcmp(info.dli_fname, module) == 0;
}

// The signal stays blocked while its own handler runs, so the one raised at the end is delivered
// when the handler returns.
void
OnFault(int sig, siginfo_t*, void* context)
{
    uintptr_t pc = 0;
#if defined(__x86_64__)
    pc = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    const refhost::ModuleCallInfo* call = refhost::CurrentModuleCall();
    bool inModule = call != nullptr && InModule(pc, call->module);
    Say("\ntintpick: ");
    if (call != nullptr) {
        Say("the module ");
        Say(call->module);
        Say(" crashed with ");
        Say(SignalName(sig));
        // abort() raises its signal from inside the C library, so for SIGABRT an address outside
        // the module does not show that a host service failed.
        if (!inModule && sig != SIGABRT)
            Say(" (in a host service it called)");
        Say(" during its ");
        Say(call->what);
        if (call->tag != nullptr) {
            Say(" of ");
            Say(call->tag);
        }
    } else {
        Say("crashed with ");
        Say(SignalName(sig));
        Say(", outside the module's calls (a fault of tintpick's own)");
    }
    Say(": the frames written before are kept whole; no frame in flight was written\n");
    // This has to come before the raise, as the process does not get past that.
    EndWriting();
    if (const StopReport* report = g_report.load()) {
        StopReport::Crash crash;
        crash.signal   = SignalName(sig);
        crash.module   = call != nullptr ? call->module : "";
        crash.during   = call != nullptr ? call->what : "tintpick's own work";
        // Null both outside a module call and for a call without a tag.
        crash.frame    = call != nullptr ? call->tag : nullptr;
        crash.inModule = inModule;
        report->writeCrash(crash);
    }
    // Reset on entry (SA_RESETHAND): the signal raised again, or met again
    // when the instruction is retried, ends the process as it would have.
    raise(sig);
}

struct AltStack {
    void* memory = nullptr;
    ~AltStack()
    {
        if (memory == nullptr)
            return;
        // The kernel is told to stop using the stack before it is unmapped; the other way round, a
        // signal in between would run on memory that is gone.
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStack);
    }
};

thread_local AltStack t_altStack;

// Room for the handler when the thread's own stack is what ran out.
void
GiveAltStack()
{
    // A second call on the same thread keeps the stack it has, so callers need not check.
    if (t_altStack.memory != nullptr)
        return;
    void* memory = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack {};
    stack.ss_sp   = memory;
    stack.ss_size = kAltStack;
    // Recorded only once the kernel has accepted it, so the destructor undoes just what took
    // effect.
    if (sigaltstack(&stack, nullptr) == 0)
        t_altStack.memory = memory;
    else
        munmap(memory, kAltStack);
}

// The stack this thread may grow to: the main thread's limit, another
// thread's size.
size_t
StackOfThisThread()
{
    // The main thread's id equals the process id. A failed query gives 0, which makes
    // RunOnRenderThreads start a thread of known size instead, and no limit gives SIZE_MAX, which
    // passes its test.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
        rlimit limit {};
        if (getrlimit(RLIMIT_STACK, &limit) != 0)
            return 0;
        return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
    }
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// `work` points at the caller's function, which outlives the threads because RunOnRenderThreads
// joins them before it returns.
struct ThreadStart {
    const std::function<void(unsigned)>* work;
    unsigned index;
};

// Nothing here catches, so an exception that leaves the work ends the process through
// std::terminate.
void*
RenderThreadMain(void* p)
{
    const auto* start = static_cast<const ThreadStart*>(p);
    GiveAltStack();
    (*start->work)(start->index);
    return nullptr;
}

void
OnModuleExit(const refhost::ModuleCallInfo& call)
{
    Say("\ntintpick: the module ");
    Say(call.module);
    Say(" ended the process (an exit() of its own) during its ");
    Say(call.what);
    if (call.tag != nullptr) {
        Say(" of ");
        Say(call.tag);
    }
    Say(": the work was not done\n");
    EndWriting();
    // These labels are matched exactly against what the host calls the step: a match exits with 3,
    // anything else with 1. _exit skips the exit handlers and static destructors.
    bool starting = std::strcmp(call.what, "loading") == 0 || std::strcmp(call.what, "registration") == 0
                    || std::strcmp(call.what, "global init") == 0;
    ::_exit(starting ? 3 : 1);
}

}  // namespace



CrashReport::CrashReport(const StopReport* report)
{
    std::lock_guard lock(g_installMutex);
    g_report.store(report);
    GiveAltStack();
    // Installing again would save OnFault itself as the previous handler, and the original ones
    // would be lost.
    if (g_installed++ > 0)
        return;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_SIGINFO passes the context OnFault reads the address from, and SA_ONSTACK runs it on the
    // stack from GiveAltStack.
    action.sa_flags     = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}



CrashReport::~CrashReport()
{
    std::lock_guard lock(g_installMutex);
    if (--g_installed > 0)
        return;
    // Cleared before the old handlers return, so a fault in between finds no report rather than
    // one about to be destroyed.
    g_report.store(nullptr);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
}



size_t
RenderThreadBytes()
{
    // The page is for the guard that pthreads puts at the end of a stack by default.
    return RenderThreadStack + static_cast<size_t>(sysconf(_SC_PAGESIZE)) + kAltStack;
}



void
RunOnRenderThreads(unsigned threads, const std::function<void(unsigned)>& work)
{
    // One thread's work on this thread, when its stack is as large.
    if (threads <= 1 && StackOfThisThread() >= RenderThreadStack) {
        GiveAltStack();
        work(0);
        return;
    }
    std::vector<pthread_t> started;
    // Sized once and never grown, since each thread holds a pointer to its element.
    std::vector<ThreadStart> starts(threads);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, RenderThreadStack) != 0)
        throw std::runtime_error("cannot set up a render thread's stack");
    for (unsigned t = 0; t < threads; ++t) {
        starts[t] = {&work, t};
        pthread_t thread {};
        // If 8 are asked for and the sixth fails, only indexes 0 to 4 run, so the work must not
        // count on a call for each index.
        if (pthread_create(&thread, &attributes, RenderThreadMain, &starts[t]) != 0)
            break;
        started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    // Fewer threads than asked when the system refuses more: the work
    // still gets done by those that started; none at all, here.
    if (started.empty())
        work(0);
    for (pthread_t thread : started)
        pthread_join(thread, nullptr);
}



void
RefuseModuleExit()
{
    // LoadModule calls this before it creates the module, so that an exit() while loading is
    // caught too.
    refhost::RefuseExitFromModules(OnModuleExit);
}

}  // namespace tintpick
