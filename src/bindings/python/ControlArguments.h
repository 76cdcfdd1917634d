// ControlArguments.h: a module's controls as Python arguments.
//
// A control is named by a keyword or a dict key: its name as `tintpick
// info` shows it (case and surrounding spaces do not matter; a checkbox
// without a name goes by its label), that name spelt as a keyword
// (sample_radius for "Sample Radius", controls/ControlNames.h), its index
// there as an int, or, for a module with Tintpick's five controls, point,
// radius, mode, maintain_alpha and blend, the Python spellings of the
// command's flags.
// Values are Python's own, translated into the controls library's typed
// setters (controls/ModuleControls.h), which check them as they check the
// command's flags:
//   point     (x, y) in pixels, any two real numbers, or "center"
//   slider    a real number within the allowed range
//   popup     a choice by name ("all-premultiplied", "All Premultiplied",
//             "all_premultiplied") or by number from 1
//   checkbox  True or False (or 1 or 0)
// A wrong type raises TypeError, as does a control the module does not
// have or one given twice; a value outside its range ValueError, naming
// the control and its range.

#pragma once

#include "controls/ModuleControls.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace tintpick::python {

// The module's controls set from `controls` (a dict, or None) and `named`
// (keywords), in that order, and from `downsample`. Throws pybind11 errors.
ModuleControls ControlsFromArguments(std::shared_ptr<const ModuleControls::Definitions> definitions,
                                     pybind11::handle controls, const pybind11::dict& named,
                                     pybind11::handle downsample);

// For a batch of `frames` pictures: a control given one value a frame (a
// list, tuple or array of them; for a point, of pairs) takes the frame's
// own, the others stay fixed. One ModuleControls when none varies, else
// one a frame. Throws ValueError for a count of values that is not
// `frames`, and the errors above, naming the frame.
std::vector<ModuleControls> ControlsForFrames(
    std::shared_ptr<const ModuleControls::Definitions> definitions, pybind11::handle controls,
    const pybind11::dict& named, pybind11::handle downsample, size_t frames);

}  // namespace tintpick::python
