// SettingNames.cpp: identifiers from the controls' names.

#include "SettingNames.h"

#include "controls/ControlNames.h"

#include <cctype>
#include <set>

namespace tintpick::bridge {

// Turns a text into lower-case ASCII letters and digits joined by single hyphens, walking it once;
// ControlIdentifiers builds on it and falls back on a control's index.
std::string
Identifier(std::string_view text)
{
    std::string id;
    bool gap = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 128 && std::isalnum(u) != 0) {
            // A gap is written only when another letter or digit follows, so "(Blend) " gives
            // "blend" with no hyphen at either end.
            if (gap && !id.empty())
                id += '-';
            id += static_cast<char>(std::tolower(u));
            gap = false;
        } else {
            gap = true;
        }
    }
    return id;
}



std::vector<std::string>
ControlIdentifiers(const std::vector<refhost::ParamDefinition>& definitions)
{
    std::vector<std::string> ids;
    std::set<std::string> taken;
    for (size_t i = 0; i < definitions.size(); ++i) {
        std::string id = Identifier(ShownName(definitions[i]));
        const std::string index = std::to_string(i + 1);
        // The third control gives "control-3" when its name yields nothing.
        if (id.empty())
            id = "control-" + index;
        else if (taken.count(id) != 0)
            id += "-" + index;
        taken.insert(id);
        ids.push_back(id);
    }
    return ids;
}

}  // namespace tintpick::bridge
