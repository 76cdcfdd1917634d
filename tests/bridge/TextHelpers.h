// TextHelpers.h: reading what a plug-in or a command wrote, for the bridge
// tests.

#pragma once

#include "RunProcess.h"  // ReadFile

#include <string>

// How often `fragment` stands in `text`.
inline size_t
Count(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1))
        ++n;
    return n;
}
