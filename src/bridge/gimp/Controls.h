// Controls.h: the module's controls as GIMP's procedure arguments, and
// their values.
//
// The procedure takes GIMP's three arguments (run mode, image, drawable)
// and then one argument per control of the loaded module, in the module's
// order, each named by its identifier (ControlNames.h) and described with
// its range and default as `tintpick info` shows them:
//   point     two FLOATs, "<id>-x" and "<id>-y": image pixels from the
//             image's top-left (the layer's offsets are taken off before
//             the module sees them)
//   slider    a FLOAT in the control's own units (a blend of 0.25, a radius
//             of 10), held to its allowed range
//   popup     an INT32, the choice counted from 1, as `tintpick info` shows
//   checkbox  an INT32, 0 off, anything else on
// So `(plug-in-tintpick RUN-NONINTERACTIVE image layer 24 48 20 2 0 0.0)`
// is `tintpick render ... --point 24,48 --radius 20 --mode all`.
//
// GIMP keeps the arguments a plug-in registered until the plug-in's file
// changes, so a call whose arguments are not those of the module loaded
// now (another module named by TINTPICK_MODULE since) is refused with a
// message saying so.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <libgimp/gimp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick::gimp {

// A call's arguments that do not suit the controls; the text says which
// and why.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value per control, in the module's order; a point in image pixels.
using Values = std::vector<refhost::ControlValue>;  // bridge::ControlList

class GimpControls {
public:
    explicit GimpControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions);

    const std::vector<refhost::ParamDefinition>& definitions() const { return m_definitions; }
    const std::string& identifier(size_t control) const { return m_ids[control]; }

    // The procedure's arguments after the first three. The texts stay
    // valid while this object lives.
    const std::vector<GimpParamDef>& arguments() const { return m_arguments; }

    // The definitions' defaults.
    Values defaults() const;

    // The values of `params[0 .. count)`, the arguments after the first
    // three; throws ArgumentError for arguments of another shape or values
    // outside their ranges.
    Values fromArguments(const GimpParam* params, int count) const;

    // Throws ArgumentError naming the first value the control does not
    // take (the controls library's check and message).
    void check(const Values& values) const;

    // The render's control values for a width x height layer at (offsetX,
    // offsetY) of its image; throws ArgumentError as check() does.
    refhost::ControlValues forLayer(const Values& values, int offsetX, int offsetY,
                                    int32_t width, int32_t height) const;

    // The values as GIMP keeps a plug-in's last ones between runs, and
    // back; back gives nothing when the bytes are not of these controls.
    std::vector<uint8_t> save(const Values& values) const;
    std::optional<Values> restore(const std::vector<uint8_t>& bytes) const;

private:
    std::shared_ptr<const std::vector<refhost::ParamDefinition>> m_shared;
    const std::vector<refhost::ParamDefinition>& m_definitions;
    std::vector<std::string> m_ids;
    std::vector<std::string> m_texts;  // owns the argument names and descriptions
    std::vector<GimpParamDef> m_arguments;
};

}  // namespace tintpick::gimp
