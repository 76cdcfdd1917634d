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

// The bytes an array's samples lie within, [first, last): two arrays whose
// spans do not meet share no memory.
struct ByteSpan {
    const std::byte* first = nullptr;
    const std::byte* last  = nullptr;
    bool meets(const ByteSpan& other) const { return first < other.last && other.first < last; }
};
ByteSpan SpanOf(const ArrayLayout& array);

// The frames of a batch `in` that other frames of `out` (the same count)
// may write before those are read: the frames of `in` that share bytes with
// a frame of `out` other than their own. Empty when out is in, frame for
// frame, or shares nothing with it.
std::vector<size_t> FramesOverwrittenByOthers(const std::vector<ArrayLayout>& in,
                                              const std::vector<ArrayLayout>& out);

// The warnings of odd float samples, as the command words them.
std::vector<std::string> InputWarnings(const InputCounts& counts);

}  // namespace tintpick::python
