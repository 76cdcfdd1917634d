// Keyframes.cpp: a control's value between its keys.

#include "controls/Keyframes.h"

namespace tintpick {

// Clamps to the first or last key outside the track's range and interpolates linearly between the
// two surrounding keys inside it. The track must hold at least one key, since the first and last
// are read unchecked.
refhost::ControlValue
ValueAt(const ControlTrack& track, long frame, int32_t frameWidth, int32_t frameHeight)
{
    auto value = [&](const ControlTrack::Key& k) -> refhost::ControlValue {
        if (k.center)
            return refhost::PointControl {frameWidth / 2.0, frameHeight / 2.0};
        return k.value;
    };
    const auto& keys = track.keys;
    if (keys.size() == 1 || frame <= keys.front().frame)
        return value(keys.front());
    if (frame >= keys.back().frame)
        return value(keys.back());
    // The returns above leave the frame strictly between the first and last keys, so the search
    // stops inside the vector. With keys at 0, 10 and 20, frame 15 ends at i = 2, giving t = 0.5.
    size_t i = 1;
    while (keys[i].frame < frame)
        ++i;
    const ControlTrack::Key& a = keys[i - 1];
    const ControlTrack::Key& b = keys[i];
    if (b.frame == frame)
        return value(b);
    // v0 + (v1 - v0) * t, t = (f - f0) / (f1 - f0), in the control's own units.
    double t = double(frame - a.frame) / double(b.frame - a.frame);
    refhost::ControlValue va = value(a), vb = value(b);
    if (const auto* pa = std::get_if<refhost::PointControl>(&va)) {
        // Neighbouring keys must hold the same type, or std::get throws.
        const auto& pb = std::get<refhost::PointControl>(vb);
        return refhost::PointControl {pa->x + (pb.x - pa->x) * t, pa->y + (pb.y - pa->y) * t};
    }
    double da = std::get<double>(va), db = std::get<double>(vb);
    return da + (db - da) * t;
}

}  // namespace tintpick
