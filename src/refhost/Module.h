// Module.h: loading an effect module and asking it what it holds.
//
// A module is a shared library exporting two plain C functions:
// `PluginDataEntryFunction`, through which the host learns the module's
// effects, and `FilterMain`, the command entry. `Module` opens the file
// (RTLD_NOW | RTLD_LOCAL, so every symbol resolves at load and none leaks
// into the process), resolves both exports, and closes the file when it
// goes. Any failure raises `LoadError` naming the file and the missing
// symbol, or carrying the loader's own message.
//
// `registrations()` calls the registration entry with the host's callback
// and returns what the module offered, as copied values; an entry's
// `entryPointName` is the export the host resolves, with `commandEntry`, to
// drive that effect.

#pragma once

#include "HostInterface.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One effect as the module registered it.
struct Registration {
    std::string nameKey;         // display name, as a localized-text key
    std::string identifierName;  // language-independent name
    std::string categoryKey;     // category, as a localized-text key
    std::string entryPointName;  // export that takes the effect's commands
    int32_t fourCharCode = 0;
    int32_t fixedCodeA   = 0;
    int32_t fixedCodeB   = 0;
    int32_t extraValue   = 0;
};

struct RegistrationResult {
    std::vector<Registration> entries;
    // What PluginDataEntryFunction returned.
    int32_t result = 0;
    // Oddities of the call: a host reference not handed back unchanged,
    // null or unterminated texts.
    std::vector<std::string> problems;
};

class Module {
public:
    // Loads the module at `path`; throws LoadError.
    explicit Module(std::filesystem::path path);
    ~Module();
    Module(const Module&)            = delete;
    Module& operator=(const Module&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    FilterMainProc filterMain() const { return m_filterMain; }
    PluginDataEntryProc registrationEntry() const { return m_registrationEntry; }

    // The command entry exported as `name`, as a registration names it;
    // throws LoadError when the module has no such export.
    FilterMainProc commandEntry(const std::string& name) const;

    // Calls the registration entry; the host's callback takes every entry
    // and answers 0. Thread-safe: each call collects on its own.
    RegistrationResult registrations() const;

    // What the host noticed while loading the module (a working directory
    // its constructors moved, which the host moved back).
    const std::vector<std::string>& loadNotes() const { return m_notes; }

private:
    void* symbol(const char* name) const;

    std::filesystem::path m_path;
    void* m_library = nullptr;
    FilterMainProc m_filterMain              = nullptr;
    PluginDataEntryProc m_registrationEntry = nullptr;
    std::vector<std::string> m_notes;
};

}  // namespace refhost
