// Keyframes.h: a control's setting over the frames of a sequence.
//
// Points and sliders may be animated: keys (frame, value) in increasing
// frame order. Between keys (f0, v0) and (f1, v1) the value at frame f is
// v0 + (v1 - v0) * t with t = (f - f0) / (f1 - f0), in double precision and
// in the control's own units (pixels for a point, each coordinate on its
// own; the slider's value for a slider), then rounded to 16.16 as every
// value is; before the first key it is the first key's value, after the
// last the last's. A frame is a sequence's frame number, or a stream's
// frame index counted from 0. One key is a constant.

#pragma once

#include "refhost/Controls.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tintpick {

struct ControlTrack {
    struct Key {
        long frame = 0;
        refhost::ControlValue value;
        bool center = false;  // a point at the frame's centre
    };
    int32_t index = 0;    // parameter index, 1 for the first definition
    std::string source;   // how the user named it (a flag, a keyword), for messages
    std::vector<Key> keys;
    bool animated = false;
};

// A control's value at a frame, the keys interpolated as described above.
// `center` keys take (frameWidth / 2, frameHeight / 2).
refhost::ControlValue ValueAt(const ControlTrack& track, long frame, int32_t frameWidth,
                              int32_t frameHeight);

}  // namespace tintpick
