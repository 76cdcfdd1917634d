// TextHelpers.h: reading what a plug-in or a command wrote, for the bridge
// tests.

#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The whole file as text; empty when it cannot be read.
inline std::string
ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
