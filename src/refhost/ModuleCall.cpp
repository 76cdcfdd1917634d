// ModuleCall.cpp: the working directory held open around a call, the
// exit() that does not pass for a success, and the thread's current call.

#include "refhost/ModuleCall.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace refhost {

namespace {

thread_local const ModuleCallInfo* t_call = nullptr;
thread_local const char* t_tag           = nullptr;

std::atomic<ModuleExitHandler> g_exitHandler {nullptr};
// The calls under way on any thread, the latest of them for the handler.
std::atomic<int> g_calls {0};
std::atomic<const ModuleCallInfo*> g_latest {nullptr};

void
AtExit()
{
    ModuleExitHandler handler = g_exitHandler.load();
    // exit() from the thread of a call, or from any thread while one runs.
    const ModuleCallInfo* call = t_call != nullptr ? t_call : g_latest.load();
    if (handler != nullptr && g_calls.load() > 0 && call != nullptr)
        handler(*call);
}

std::string
WorkingDirectory()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? path : "(a folder that is gone)";
}

}  // namespace



const ModuleCallInfo*
CurrentModuleCall()
{
    return t_call;
}



ModuleCallTag::ModuleCallTag(const char* tag) : m_previous(t_tag)
{
    t_tag = tag;
}



ModuleCallTag::~ModuleCallTag()
{
    t_tag = m_previous;
}



void
RefuseExitFromModules(ModuleExitHandler handler)
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(AtExit); });
    g_exitHandler.store(handler);
}



std::string
DescribeCurrentException()
{
    std::string type = "of an unknown type";
    if (const std::type_info* t = abi::__cxa_current_exception_type(); t != nullptr) {
        int status  = 0;
        char* plain = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        type        = status == 0 && plain != nullptr ? plain : t->name();
        std::free(plain);
    }
    try {
        throw;
    } catch (const std::exception& e) {
        return type + " (\"" + std::string(e.what()).substr(0, 200) + "\")";
    } catch (...) {
        return type;
    }
}

namespace detail {

ModuleCall::ModuleCall(const char* module, const char* what) : m_previous(t_call)
{
    m_info.module = module;
    m_info.what   = what;
    m_info.tag    = t_tag;
    m_directory   = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    t_call        = &m_info;
    g_latest.store(&m_info);
    ++g_calls;
}



ModuleCall::~ModuleCall()
{
    end();
}



void
ModuleCall::end()
{
    if (m_ended)
        return;
    m_ended = true;
    --g_calls;
    const ModuleCallInfo* expected = &m_info;
    g_latest.compare_exchange_strong(expected, nullptr);
    t_call = m_previous;
    if (m_directory < 0)
        return;
    struct stat was {}, now {};
    if (fstat(m_directory, &was) == 0 && (stat(".", &now) != 0 || now.st_dev != was.st_dev
                                          || now.st_ino != was.st_ino)) {
        m_moved = WorkingDirectory();
        if (fchdir(m_directory) != 0)
            m_moved += " (and the host could not go back)";
    }
    close(m_directory);
    m_directory = -1;
}



ModuleCallScope::ModuleCallScope(const ModuleCallInfo* info) : m_previous(t_call)
{
    t_call = info;
}



ModuleCallScope::~ModuleCallScope()
{
    t_call = m_previous;
}

}  // namespace detail

}  // namespace refhost
