// ControlList.h: a value per control, in the module's order, as a bridge
// holds them between an application's settings and a render.
//
// An application hands a bridge one value per control in its own terms:
// GIMP's points in image pixels, GEGL's in the buffer's coordinates at full
// resolution. Resolve moves each point into the frame's pixels with the
// bridge's `place`, sets every value into the controls library (which
// checks it against its definition: UsageError says what is wrong) and
// gives the render's values for the frame.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <functional>
#include <memory>
#include <vector>

namespace tintpick::bridge {

using ControlList = std::vector<refhost::ControlValue>;

// The definitions' defaults.
ControlList Defaults(const std::vector<refhost::ParamDefinition>& definitions);

// The render's values for a width x height frame; throws UsageError.
refhost::ControlValues
Resolve(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions,
        const ControlList& values,
        const std::function<refhost::PointControl(refhost::PointControl)>& place, int32_t width,
        int32_t height);

}  // namespace tintpick::bridge
