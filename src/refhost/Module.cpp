// Module.cpp

#include "refhost/Module.h"

#include "refhost/BoundedText.h"
#include "refhost/ModuleCall.h"

#include <dlfcn.h>

namespace refhost {

namespace {

// The registration being collected on this thread; the callback checks the
// host reference it is handed against it.
thread_local RegistrationResult* t_collecting = nullptr;

// Copies one registration text and notes in `result.problems` when it is null or too long. The
// entry is kept either way: null gives an empty string, a long text its first 65536 bytes.
std::string
ModuleText(const char* text, const char* what, RegistrationResult& result)
{
    BoundedText t = ReadBoundedText(text, MaxModuleText);
    if (text == nullptr)
        result.problems.push_back(std::string(what) + " is null");
    else if (!t.terminated)
        result.problems.push_back(std::string(what) + " is cut at "
                                  + std::to_string(MaxModuleText) + " bytes");
    return std::move(t.text);
}



// Finds its result through t_collecting and only compares `hostRef` with it, never dereferencing
// it. A wrong reference therefore costs a problem entry, and the registration is still collected.
extern "C" int32_t
CollectRegistration(void* hostRef, const char* nameKey, const char* identifierName,
                    const char* categoryKey, const char* entryPointName,
                    int32_t fourCharCode, int32_t fixedCodeA, int32_t fixedCodeB,
                    int32_t extraValue)
{
    RegistrationResult* result = t_collecting;
    if (result == nullptr)
        return 0;  // not called from within registrations(): nowhere to put it
    if (hostRef != result)
        result->problems.push_back("registration callback got a host reference other "
                                   "than the one handed in");
    Registration r;
    r.nameKey        = ModuleText(nameKey, "nameKey", *result);
    r.identifierName = ModuleText(identifierName, "identifierName", *result);
    r.categoryKey    = ModuleText(categoryKey, "categoryKey", *result);
    r.entryPointName = ModuleText(entryPointName, "entryPointName", *result);
    r.fourCharCode   = fourCharCode;
    r.fixedCodeA     = fixedCodeA;
    r.fixedCodeB     = fixedCodeB;
    r.extraValue     = extraValue;
    result->entries.push_back(std::move(r));
    return 0;
}

}  // namespace



Module::Module(std::filesystem::path path) : m_path(std::move(path))
{
    // Clears any older loader error, so that a message read after a failure is not a stale one.
    dlerror();
    // Its load-time constructors run now.
    detail::ModuleCall call(m_path.c_str(), "loading");
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
    // keeps the module's symbols from resolving those of libraries loaded later.
    m_library = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    call.end();
    if (!call.movedDirectory().empty())
        m_notes.push_back("the module's load-time constructors moved the working directory to "
                          + call.movedDirectory() + "; the host went back");
    if (m_library == nullptr) {
        const char* why = dlerror();
        throw LoadError("cannot load module " + m_path.string() + ": "
                        + (why != nullptr ? why : "unknown loader error"));
    }
    // The destructor does not run when a constructor throws, so a missing export has to close the
    // library here.
    try {
        m_registrationEntry = reinterpret_cast<PluginDataEntryProc>(
            symbol("PluginDataEntryFunction"));
        m_filterMain = reinterpret_cast<FilterMainProc>(symbol("FilterMain"));
    } catch (...) {
        dlclose(m_library);
        throw;
    }
}



Module::~Module()
{
    // Closing may unmap the module's code, so entry pointers taken from this object must not be
    // called afterwards.
    if (m_library != nullptr)
        dlclose(m_library);
}



void*
Module::symbol(const char* name) const
{
    dlerror();
    void* address = dlsym(m_library, name);
    // dlsym can also return null without an error, for a symbol whose value is null. That counts
    // as missing too, and the message then leaves out the reason.
    if (address == nullptr) {
        const char* why = dlerror();
        throw LoadError("module " + m_path.string() + " does not export " + name
                        + (why != nullptr ? std::string(" (") + why + ")" : std::string()));
    }
    return address;
}



FilterMainProc
Module::commandEntry(const std::string& name) const
{
    // The usual entry was resolved at load; other names are looked up on each call and throw
    // LoadError when absent.
    if (name == "FilterMain")
        return m_filterMain;
    return reinterpret_cast<FilterMainProc>(symbol(name.c_str()));
}



RegistrationResult
Module::registrations() const
{
    RegistrationResult result;
    // Kept so that a nested call on this thread gives the outer collection its target back.
    RegistrationResult* outer = t_collecting;
    t_collecting              = &result;
    {
        detail::ModuleCall call(m_path.c_str(), "registration");
        try {
            // The address of `result` serves as the host reference, which is what the callback
            // compares with t_collecting.
            result.result = m_registrationEntry(&result, &CollectRegistration);
        } catch (...) {
            // Restored before throwing, or t_collecting would be left pointing at the destroyed
            // local `result`. Entries collected up to then are lost with it.
            t_collecting = outer;
            throw LoadError("module " + m_path.string() + ": a C++ exception escaped "
                            "PluginDataEntryFunction: " + DescribeCurrentException());
        }
        call.end();
        if (!call.movedDirectory().empty())
            result.problems.push_back("PluginDataEntryFunction moved the working directory to "
                                      + call.movedDirectory() + "; the host went back");
    }
    t_collecting = outer;
    return result;
}

}  // namespace refhost
