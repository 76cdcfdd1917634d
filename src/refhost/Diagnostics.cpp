// Diagnostics.cpp

#include "refhost/Diagnostics.h"

namespace refhost {

// Collects messages in a list that threads can share: each method holds the mutex while it touches
// the entries, and entries() returns a copy, which later reports leave unchanged. StrayDiagnostics
// gives one process-wide instance, built on first use.
void
Diagnostics::report(std::string message)
{
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(message));
}



std::vector<std::string>
Diagnostics::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}



bool
Diagnostics::contains(const std::string& fragment) const
{
    std::lock_guard lock(m_mutex);
    for (const std::string& e : m_entries)
        if (e.find(fragment) != std::string::npos)
            return true;
    return false;
}



void
Diagnostics::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}



Diagnostics&
StrayDiagnostics()
{
    static Diagnostics stray;
    return stray;
}

}  // namespace refhost
