// ControlNames.h: a module's controls in the words an application's
// settings use.
//
// Applications name a plug-in's settings by identifiers (GIMP's procedure
// arguments, GEGL's properties, OBS's settings keys) and show them with
// labels; a module names its controls with texts. Here the one becomes the
// other, the same way in every bridge:
//   - a control's label is its name as `tintpick info` shows it, blanks
//     trimmed, or for a checkbox without a name its label;
//   - its identifier is that label in lower case, every run of other
//     characters than letters and digits one hyphen ("Sample Radius" ->
//     "sample-radius"); a label with neither gives "control-N", and a
//     second control of the same identifier gets "-N" after it (N its
//     index);
//   - a popup's choice goes by its identifier the same way ("All
//     Premultiplied" -> "all-premultiplied").
// Values are checked against the definitions with the messages the
// command gives: "'Sample Radius' must be between 0.5 and 200.0; got 300".

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <string>
#include <string_view>
#include <vector>

namespace tintpick::bridge {

std::string TrimmedText(std::string_view text);

// The label of definition `d`.
std::string ShownName(const refhost::ParamDefinition& d);

// The identifier of a text, as described above; empty for none.
std::string Identifier(std::string_view text);

// One identifier per definition, in order, unique.
std::vector<std::string> ControlIdentifiers(const std::vector<refhost::ParamDefinition>& definitions);

// A number with `precision` decimal places (at least one when the number
// is not whole): 0.5, 200.0, 10.0.
std::string FormatNumber(double value, int precision);

// What is wrong with `value` for control `index` (from 1): a slider's
// value outside its allowed range or not a number, a popup's choice
// outside 1 to its count, a point's coordinate not a number or beyond what
// a 16.16 number holds; "" when nothing is.
std::string ValueProblem(const refhost::ParamDefinition& d, const refhost::ControlValue& value);

}  // namespace tintpick::bridge
