// Controls.h: the module's controls as the GEGL operation's properties.
//
// One property per control of the loaded module, in the module's order,
// named by its identifier (ControlNames.h), with the control's label as
// its nick and its range and default as `tintpick info` shows them:
//   point     two doubles, "<id>-x" and "<id>-y", in the buffer's pixel
//             coordinates (GEGL's "pixel-coordinate" unit, so that GIMP's
//             GEGL tool offers to pick them on the canvas)
//   slider    a double over the control's allowed range, the slider range
//             as the range a user interface offers, the control's decimal
//             places
//   popup     an enumeration of its choices, valued 1 to N, each with its
//             text as its name and its identifier as its nick (the gegl
//             command takes the nick: "all-premultiplied")
//   checkbox  a boolean
// So `gegl in.png -o out.png -- tintpick:tintpick sample-point-x=24
// sample-point-y=48 sample-radius=20 average-pixel-colors=all` is
// `tintpick render in.png out.png --point 24,48 --radius 20 --mode all`.
// GLib refuses a value outside its property's range with a warning, and
// the property keeps the value it had.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <glib-object.h>

#include <memory>
#include <string>
#include <vector>

namespace tintpick::gegl {

using Values = std::vector<refhost::ControlValue>;

class GeglControls {
public:
    explicit GeglControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions);

    // Installs the properties on the operation's class, numbered from
    // `firstId`.
    void install(GObjectClass* klass, guint firstId);

    Values defaults() const;
    // Whether property `id` is one of these; then sets or gets it.
    bool set(Values& values, guint id, const GValue* value) const;
    bool get(const Values& values, guint id, GValue* value) const;

    // The render's control values at mipmap level `level` of a buffer
    // whose region starts at (originX, originY) and is width x height at
    // that level: points move to the region's pixels, divided by 2^level
    // as the frame is. Throws UsageError for a point the effect cannot
    // take there.
    refhost::ControlValues forRegion(const Values& values, int originX, int originY, int level,
                                     int32_t width, int32_t height) const;

private:
    struct Property {
        size_t control;
        int axis;  // 0, or 1 for a point's y
    };
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_shared;
    const std::vector<refhost::ParamDefinition>& m_definitions;
    std::vector<std::string> m_ids;
    std::vector<GType> m_enums;  // per control: a popup's enumeration, else 0
    std::vector<Property> m_properties;
    guint m_firstId = 1;
};

}  // namespace tintpick::gegl
