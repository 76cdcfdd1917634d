// Diagnostics.h: what the host noticed but did not treat as a failure.
//
// Host services never crash on a misbehaving module: a double-freed handle,
// a string index out of range or an unterminated name are recorded here and
// the call carries on with a safe answer. Each session owns one
// `Diagnostics`; services called outside any command report to
// `StrayDiagnostics()`. Recording is thread-safe, since renders on one
// session may run on many threads at once.

#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace refhost {

class Diagnostics {
public:
    void report(std::string message);

    // A copy of everything recorded so far, oldest first.
    std::vector<std::string> entries() const;

    // Whether any entry contains `fragment`.
    bool contains(const std::string& fragment) const;

    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// Where services report when no command of any session is running on the
// calling thread.
Diagnostics&
StrayDiagnostics();

}  // namespace refhost
