// MltPreviewScale.cpp: reading MLT's resolution_scale.yml for tintpick's
// entry.

#include "MltPreviewScale.h"

#include "EffectHost.h"

#include <dlfcn.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace tintpick::frei0r {

namespace {

// Cuts a # comment, then trailing blanks and the \r of a Windows line end. Leading blanks stay,
// because the caller tells a section's lines by their indent.
std::string_view
TrimRight(std::string_view s)
{
    size_t hash = s.find('#');
    if (hash != std::string_view::npos)
        s = s.substr(0, hash);
    size_t end = s.find_last_not_of(" \t\r");
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace



// A line scan for this one entry, not a YAML parser: "tintpick:" at the left margin, and under it
// an indented key 2 with a number, as in "  2: 1.0".
bool
ScalesTintpickRadius(std::string_view yaml)
{
    bool inside = false;  // among the lines under "tintpick:"
    while (!yaml.empty()) {
        size_t eol            = yaml.find('\n');
        std::string_view line = TrimRight(yaml.substr(0, eol));
        // A last line without a newline leaves nothing over, which ends the loop.
        yaml = eol == std::string_view::npos ? std::string_view() : yaml.substr(eol + 1);
        if (line.empty())
            continue;
        bool indented = line[0] == ' ' || line[0] == '\t';
        // Each unindented line opens or closes the section: "tintpick:" opens it, while another
        // key, or "tintpick: 1" with a value on the same line, closes it.
        if (!indented) {
            size_t colon = line.find(':');
            inside = colon != std::string_view::npos && TrimRight(line.substr(0, colon)) == "tintpick"
                     && TrimRight(line.substr(colon + 1)).empty();
            continue;
        }
        if (!inside)
            continue;
        size_t start = line.find_first_not_of(" \t");
        std::string_view entry = line.substr(start);
        size_t colon = entry.find(':');
        if (colon == std::string_view::npos || TrimRight(entry.substr(0, colon)) != "2")
            continue;
        std::string value(entry.substr(colon + 1));
        size_t used = 0;
        // stod throws when no number leads the text or it is out of range; such a line is skipped
        // and the search goes on.
        try {
            std::stod(value, &used);
        } catch (...) {
            continue;
        }
        // stod stops at the first character it cannot use, so "1.0x" needs this test to be turned
        // down.
        if (value.find_first_not_of(" \t", used) == std::string::npos)
            return true;
    }
    return false;
}



void
CheckMltPreviewScale()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // MLT's own answer for its data folder, when MLT is in the process.
        using Environment = const char* (*)(const char*);
        // Looked up at run time, so the bridge needs no link to MLT; in another host the symbol is
        // not found and nothing is said.
        auto environment = reinterpret_cast<Environment>(dlsym(RTLD_DEFAULT, "mlt_environment"));
        if (!environment)
            return;
        const char* data = environment("MLT_DATA");
        if (!data || !*data)
            return;
        const std::string file = std::string(data) + "/frei0r/resolution_scale.yml";
        std::ifstream in(file);
        std::stringstream text;
        if (in)
            text << in.rdbuf();
        if (in && ScalesTintpickRadius(text.str()))
            return;
        // Reading through rdbuf leaves the state of `in` alone, so it still tells a file that did
        // not open from one without the entry.
        Warn(std::string(in ? "MLT's " + file + " has no entry for tintpick"
                            : "MLT has no " + file)
             + ", so a preview at a lower resolution samples a disc too large for its picture; "
               "add the two lines \"tintpick:\" and \"  2: 1.0\" to that file (see the "
               "bridge's README)");
    });
}

}  // namespace tintpick::frei0r
