// Controls.h: the module's controls as OBS properties and settings.
//
// One setting per control of the loaded module, in the module's order,
// keyed by its identifier with underscores (ControlNames.h: "sample_radius")
// and shown with its label as `tintpick info` shows it:
//   point     two sliders, "<key>_x" and "<key>_y", in pixels of the
//             source's frames (their range is the last frame's size)
//   slider    a slider over the control's whole allowed range, with its
//             decimal places; a control shown as a percentage is shown and
//             kept 0 to 100 with a "%" after it
//   popup     a list of its choices, kept as the choice counted from 1
//   checkbox  a check box with its label
// Defaults are the module's. A setting the control does not take (a scene
// file edited by hand, a script) is held to a slider's range, or leaves a
// popup or point at its default, and the log says so once per filter, as
// the controls library words it.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <obs.h>

#include <memory>
#include <string>
#include <vector>

namespace tintpick::obs {

class ObsControls {
public:
    explicit ObsControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions);

    void setDefaults(obs_data_t* settings) const;
    // The properties, for a source whose frames are width x height (0 when
    // none has come yet).
    void addProperties(obs_properties_t* properties, uint32_t width, uint32_t height) const;

    // The settings as the render's control values; `problems` gets what
    // was held to a range.
    refhost::ControlValues read(obs_data_t* settings, std::vector<std::string>& problems) const;

    // The settings' key of control `index` (from 0), and of a point's axis.
    std::string key(size_t index, int axis = -1) const;

private:
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_shared;
    const std::vector<refhost::ParamDefinition>& m_definitions;
    std::vector<std::string> m_keys;
};

}  // namespace tintpick::obs
