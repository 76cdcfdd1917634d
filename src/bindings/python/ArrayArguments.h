// ArrayArguments.h: NumPy arrays as the pictures the effect takes.
//
// An array's shape and dtype are checked here, and its layout read, before
// anything is rendered; what the conversion into a frame did to its float
// samples becomes the warnings a render gives. The package
// (tintpick/__init__.py) has made an array of anything np.asarray takes by
// then.

#pragma once

#include "ArrayFrames.h"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace tintpick::python {

// Frames are at most this many pixels on a side, as the command reads them.
constexpr int64_t kMaxSide = 65535;

// "(2160, 3840, 4)"
std::string ShapeText(const pybind11::array& a);

// The layout of `object`, which must be a NumPy array of a shape and dtype
// the effect takes; throws TypeError or ValueError naming `what`.
ArrayLayout LayoutOf(pybind11::handle object, const char* what);

// The warnings of odd float samples, as the command words them.
std::vector<std::string> InputWarnings(const InputCounts& counts);

}  // namespace tintpick::python
