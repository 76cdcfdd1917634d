// ControlList.cpp: defaults, and the values into the controls library.

#include "ControlList.h"

#include "controls/ModuleControls.h"

namespace tintpick::bridge {

// Lists a module's default values, and turns an application's values into those a render uses. The
// two lists match by position: values[i] belongs to control i + 1. Points are placed before they
// are set, so the library checks their placed coordinates.
ControlList
Defaults(const std::vector<refhost::ParamDefinition>& definitions)
{
    ControlList values;
    for (const refhost::ParamDefinition& d : definitions)
        values.push_back(refhost::DefaultValue(d));
    return values;
}



refhost::ControlValues
Resolve(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions,
        const ControlList& values,
        const std::function<refhost::PointControl(refhost::PointControl)>& place, int32_t width,
        int32_t height)
{
    ModuleControls controls(std::move(definitions));
    for (size_t i = 0; i < values.size(); ++i) {
        // A copy, so placing a point leaves the caller's list unchanged.
        refhost::ControlValue value = values[i];
        if (auto* p = std::get_if<refhost::PointControl>(&value))
            *p = place(*p);
        controls.set(int32_t(i + 1), value);
    }
    return controls.resolve(std::nullopt, width, height).values;
}

}  // namespace tintpick::bridge
