// ControlNames.h: how controls, their choices and their values are named
// in text, wherever a user names them (a flag, a Python keyword, a
// bridge's parameter, a message).
//
// A control goes by the name `tintpick info` shows (ShownName): its own,
// or for a checkbox without one, its label, blanks trimmed; names compare
// without case. A popup's choice goes by its text in any case, with
// spaces, underscores and hyphens alike ("All Premultiplied",
// "all-premultiplied", "ALL_PREMULTIPLIED"), or by its number from 1; its
// flag spelling is the lower-case, hyphenated one (ChoiceFlagName). Where a
// name must be an identifier (a Python keyword), a control also goes by its
// keyword spelling (KeywordName): "Sample Radius" is sample_radius, "Wait
// (seconds)" wait_seconds.

#pragma once

#include "refhost/ParamDefinition.h"
#include "refhost/Session.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tintpick {

// ASCII letters in lower case; spaces and tabs trimmed from both ends.
std::string LowerAscii(std::string s);
std::string TrimBlanks(const std::string& s);

// The name a user knows a control by, as `tintpick info` shows it.
std::string ShownName(const refhost::ParamDefinition& d);

// A control in messages: "'Sample Radius'", or "control 3" for one
// without a name.
std::string ControlLabel(const refhost::ParamDefinition& d, int32_t index);

// Every control's shown name, quoted and joined: "'Channel', 'Gain'";
// "none" for a module without controls.
std::string ControlNamesText(const std::vector<refhost::ParamDefinition>& definitions);

// The control `name` designates among `definitions` (compared trimmed and
// without case against ShownName): `index` from 1, 0 for none; `other`,
// when not 0, is a second control of that name, which makes the name
// ambiguous.
struct ControlLookup {
    int32_t index = 0;
    int32_t other = 0;
};
ControlLookup FindControlNamed(const std::vector<refhost::ParamDefinition>& definitions,
                               const std::string& name);

// A name as an identifier: ASCII letters in lower case, digits and other
// characters (UTF-8 letters) kept, and every run of other ASCII characters
// (spaces, punctuation) one underscore, none at either end:
// "Wait (seconds)" -> "wait_seconds".
std::string KeywordName(std::string_view name);

// The control whose shown name has the keyword spelling `name` has (so
// "sample_radius", "Sample-Radius" and "sample radius" all find "Sample
// Radius"), as FindControlNamed answers.
ControlLookup FindControlByKeyword(const std::vector<refhost::ParamDefinition>& definitions,
                                   const std::string& name);

// The flag spelling of a popup choice: "All Premultiplied" -> "all-premultiplied".
std::string ChoiceFlagName(std::string_view choice);

// The choice (from 1) `text` names as described above, surrounding
// spaces, tabs and line breaks ignored; 0 for none.
int32_t FindChoice(const refhost::PopupDefinition& popup, std::string_view text);

// The choices' flag spellings joined: "skip-empty, all, all-premultiplied".
std::string ChoiceNamesText(const refhost::PopupDefinition& popup);

// Whether `text` asks for the frame's centre as a point: "center" or
// "centre" in any case, blanks trimmed.
bool IsCentreText(const std::string& text);

// A value as a control shows it: with the definition's decimal places (the
// shortest form from 1e15 on; "0.000", never "-0.000").
std::string FormatValue(double value, int precision);

// A number in the fewest digits that read back as the same double, as a
// typed value is echoed in messages: 0.25, 300, 1e+100, nan.
std::string ShortestText(double value);

// Whether n/d is a downsampling factor: 1 <= n <= d, d within a 32-bit
// signed count.
bool IsDownsample(long long numerator, long long denominator);

}  // namespace tintpick
