// ControlArguments.h: a module's controls as Python arguments.
//
// A control is named by a keyword or a dict key: its name as `tintpick
// info` shows it (case and surrounding spaces do not matter; a checkbox
// without a name goes by its label), its index there as an int, or, for a
// module with Tintpick's five controls, point, radius, mode,
// maintain_alpha and blend, the Python spellings of the command's flags.
// Values are Python's own, checked against the control's definition as
// the command checks its flags:
//   point     (x, y) in pixels, any two real numbers, or "center"
//   slider    a real number within the allowed range
//   popup     a choice by name ("all-premultiplied", "All Premultiplied",
//             "all_premultiplied") or by number from 1
//   checkbox  True or False (or 1 or 0)
// A wrong type raises TypeError, as does a control the module does not
// have or one given twice; a value outside its range ValueError, naming
// the control and its range.

#pragma once

#include "ControlFlags.h"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace tintpick::python {

// One control as the caller set it.
struct Setting {
    int32_t index = 0;             // from 1, as tintpick info numbers it
    refhost::ControlValue value;   // unless `center`
    bool center = false;           // a point at the picture's centre
};

// The settings of `controls` (a dict, or None) and `named` (keywords), in
// that order, against `definitions`. Throws pybind11 errors.
std::vector<Setting> ParseSettings(const std::vector<refhost::ParamDefinition>& definitions,
                                   bool tintpick, pybind11::handle controls,
                                   const pybind11::dict& named);

// `downsample` as (numerator, denominator): whole numbers, 1 <= n <= d.
refhost::Downsample DownsampleArgument(pybind11::handle downsample);

// The controls of one picture of the given size: every control's value
// (the definitions' defaults, then the settings), and Tintpick's own where
// the module has them.
ResolvedControls Resolve(const std::vector<refhost::ParamDefinition>& definitions,
                         bool tintpick, const std::vector<Setting>& settings,
                         refhost::Downsample downsample, int32_t width, int32_t height);

// The settings as the command's flags (--set INDEX=VALUE, --downsample N/D),
// which read back as the very same values.
ControlFlags AsFlags(const std::vector<Setting>& settings, refhost::Downsample downsample);

}  // namespace tintpick::python
