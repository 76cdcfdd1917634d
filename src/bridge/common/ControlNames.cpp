// ControlNames.cpp: labels, identifiers and value checks.

#include "ControlNames.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace tintpick::bridge {

// Derives labels and identifiers from a module's control names, and checks values against the
// definitions. Trimmed names become labels, and labels feed both the identifiers and the messages,
// so a change to the trimming reaches all of them. Problems are returned as text and not thrown.
std::string
TrimmedText(std::string_view text)
{
    // For a text of blanks only, both searches give npos, so that case is tested before the length
    // is worked out.
    size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    return a == std::string_view::npos ? std::string() : std::string(text.substr(a, b - a + 1));
}



std::string
ShownName(const refhost::ParamDefinition& d)
{
    std::string name = TrimmedText(d.name);
    if (name.empty() && d.checkbox() != nullptr)
        name = TrimmedText(d.checkbox()->label);
    return name;
}



std::string
Identifier(std::string_view text)
{
    std::string id;
    // A hyphen is owed, not written, until the next kept character, so none starts or ends the
    // result: " Sample  Radius!" gives "sample-radius".
    bool gap = false;
    for (char c : text) {
        // The character tests need a value that is not negative, and the limit of 128 keeps out
        // bytes of UTF-8 letters in any locale.
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 128) {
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
        // Two controls named "Mix" become "mix" and "mix-2".
        if (id.empty())
            id = "control-" + index;
        else if (taken.count(id) != 0)
            id += "-" + index;
        taken.insert(id);
        ids.push_back(id);
    }
    return ids;
}



std::string
FormatNumber(double value, int precision)
{
    if (std::isnan(value))
        return "nan";
    // Without a set precision, 200 prints as "200.0" and 0.25 as "0.250000".
    int places = precision > 0 ? precision : (value == std::floor(value) ? 1 : 6);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}



std::string
ValueProblem(const refhost::ParamDefinition& d, const refhost::ControlValue& value)
{
    const std::string label = "'" + ShownName(d) + "'";
    // What a 16.16 number holds.
    constexpr double kFixedLimit = 32767.99998;
    // The fewest digits that read back as the same number: 300, 0.25.
    auto number = [](double v) {
        char text[64];
        auto [end, ec] = std::to_chars(text, text + sizeof text, v);
        return ec == std::errc() ? std::string(text, end) : std::string("?");
    };
    if (const auto* s = d.slider(); s != nullptr && std::holds_alternative<double>(value)) {
        double v = std::get<double>(value);
        // Written as "not within" because NaN fails every comparison and so is caught too; the
        // point check below does the same.
        if (!(v >= s->allowedMinimum && v <= s->allowedMaximum))
            return label + " must be between " + FormatNumber(s->allowedMinimum, s->precision)
                   + " and " + FormatNumber(s->allowedMaximum, s->precision) + "; got "
                   + number(v);
    }
    if (const auto* p = d.popup(); p != nullptr && std::holds_alternative<int32_t>(value)) {
        int32_t v = std::get<int32_t>(value);
        int32_t count = static_cast<int32_t>(p->choices.size());
        if (v < 1 || v > count)
            return label + " must be a choice from 1 to " + std::to_string(count) + "; got "
                   + std::to_string(v);
    }
    if (d.point() != nullptr && std::holds_alternative<refhost::PointControl>(value)) {
        const auto& pt = std::get<refhost::PointControl>(value);
        for (double v : {pt.x, pt.y})
            if (!(std::fabs(v) <= kFixedLimit))
                return label + " must be a position within -32767 to 32767 pixels; got "
                       + number(pt.x) + ", " + number(pt.y);
    }
    // Also reached by a checkbox, and by a value whose type does not belong to the control's kind.
    return {};
}

}  // namespace tintpick::bridge
