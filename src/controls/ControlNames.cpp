// ControlNames.cpp: names of controls and choices, and values as text.

#include "controls/ControlNames.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace tintpick {

std::string
LowerAscii(std::string s)
{
    // Goes through unsigned char because std::tolower is undefined for a negative char, which
    // bytes from 0x80 up can be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string
TrimBlanks(const std::string& s)
{
    // For " ab " a is 1 and b is 2, so two characters are kept. A string of blanks alone gives
    // npos for both, and the next line must catch that before substr.
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string
ShownName(const refhost::ParamDefinition& d)
{
    std::string name = TrimBlanks(d.name);
    // A name made only of blanks counts as missing too, since it has been trimmed by now.
    if (name.empty() && d.checkbox())
        name = TrimBlanks(d.checkbox()->label);
    return name;
}

std::string
ControlLabel(const refhost::ParamDefinition& d, int32_t index)
{
    std::string name = ShownName(d);
    return name.empty() ? "control " + std::to_string(index) : "'" + name + "'";
}

std::string
ControlNamesText(const std::vector<refhost::ParamDefinition>& definitions)
{
    std::string names;
    for (const auto& d : definitions)
        names += (names.empty() ? "" : ", ") + ("'" + ShownName(d) + "'");
    // A control without a name still adds '' to the list, so "none" appears only when there are no
    // definitions.
    return names.empty() ? "none" : names;
}

namespace {

// The control whose shown name, spelt as `spell` spells it, is `wanted`.
template <typename Spell>
ControlLookup
FindControlAs(const std::vector<refhost::ParamDefinition>& definitions, const std::string& wanted,
              const Spell& spell)
{
    ControlLookup found;
    for (size_t i = 0; i < definitions.size(); ++i)
        if (spell(ShownName(definitions[i])) == wanted) {
            // A second match ends the search: with the name at controls 2, 5 and 7 the answer is
            // index 2, other 5. Since indices start at 1, an index of 0 can mean that nothing has
            // matched yet.
            if (found.index) {
                found.other = static_cast<int32_t>(i + 1);
                return found;
            }
            found.index = static_cast<int32_t>(i + 1);
        }
    return found;
}

}  // namespace

ControlLookup
FindControlNamed(const std::vector<refhost::ParamDefinition>& definitions, const std::string& name)
{
    // FindControlAs compares `wanted` as given, so it must be spelt here the way the lambda spells
    // shown names. Those come trimmed from ShownName and need only the lower case.
    return FindControlAs(definitions, LowerAscii(TrimBlanks(name)),
                         [](const std::string& shown) { return LowerAscii(shown); });
}


std::string
KeywordName(std::string_view name)
{
    std::string keyword;
    // Remembers a run of separators until the next kept character, which then writes a single
    // underscore. In "Wait (seconds)" the space and the bracket together give one, and the closing
    // bracket gives none because nothing follows it.
    bool gap = false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80) {
            if (gap && !keyword.empty())
                keyword += '_';
            gap = false;
            // Only ASCII goes through tolower; changing a byte from 0x80 up could break a UTF-8
            // sequence.
            keyword += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
        } else {
            gap = true;
        }
    }
    return keyword;
}



ControlLookup
FindControlByKeyword(const std::vector<refhost::ParamDefinition>& definitions,
                     const std::string& name)
{
    std::string wanted = KeywordName(name);
    // A name of punctuation alone has an empty spelling, which would otherwise match any control
    // whose own spelling is empty.
    if (wanted.empty())
        return {};
    return FindControlAs(definitions, wanted,
                         [](const std::string& shown) { return KeywordName(shown); });
}


std::string
ChoiceFlagName(std::string_view choice)
{
    size_t a = choice.find_first_not_of(" \t"), b = choice.find_last_not_of(" \t");
    std::string name;
    if (a == std::string_view::npos)
        return name;
    // Blanks are cut off before this loop, or they would become hyphens at the ends. Inside, each
    // space or underscore gives its own hyphen, so two spaces give two.
    for (char c : choice.substr(a, b - a + 1)) {
        if (c == ' ' || c == '_')
            name += '-';
        else
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

int32_t
FindChoice(const refhost::PopupDefinition& popup, std::string_view text)
{
    // Line breaks are trimmed here because ChoiceFlagName trims only spaces and tabs.
    size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    std::string wanted = a == std::string_view::npos ? "" : ChoiceFlagName(text.substr(a, b - a + 1));
    if (wanted.empty())
        return 0;
    // When two choices share a flag spelling, the lower number wins.
    for (size_t i = 0; i < popup.choices.size(); ++i)
        if (wanted == ChoiceFlagName(popup.choices[i]))
            return static_cast<int32_t>(i + 1);
    return 0;
}

std::string
ChoiceNamesText(const refhost::PopupDefinition& popup)
{
    std::string names;
    for (const std::string& c : popup.choices)
        names += (names.empty() ? "" : ", ") + ChoiceFlagName(c);
    return names;
}

bool
IsCentreText(const std::string& text)
{
    std::string t = LowerAscii(TrimBlanks(text));
    return t == "center" || t == "centre";
}



std::string
FormatValue(double value, int precision)
{
    // Beyond any control's range a value is shown in its shortest form
    // (1e+308, not 309 digits), and nothing that rounds to zero with a
    // minus sign.
    if (std::fabs(value) >= 1e15)
        return ShortestText(value);
    // Values here are below 1e15 and get at most 6 decimals, so the text stays far below 64
    // characters.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", std::clamp(precision, 0, 6), value);
    std::string shown = text;
    // -0.0004 at 3 decimals prints as "-0.000", with nothing but zeros and the point after the
    // sign, so the sign goes. "-0.010" keeps its sign because of the 1.
    if (shown.front() == '-' && shown.find_first_not_of("0.", 1) == std::string::npos)
        shown.erase(0, 1);
    return shown;
}

std::string
ShortestText(double value)
{
    char text[32];
    // std::to_chars writes no terminating zero, so the string is built from `end`. The shortest
    // form of a double takes at most 24 characters, so 32 are enough and `ec` needs no check.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

bool
IsDownsample(long long numerator, long long denominator)
{
    // The first two tests together keep the denominator at 1 or more, and its upper limit then
    // bounds the numerator as well.
    return numerator >= 1 && denominator >= numerator && denominator <= 0x7FFFFFFF;
}

}  // namespace tintpick
