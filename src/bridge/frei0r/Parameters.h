// Parameters.h: the bridge's six frei0r parameters, declared in one place.
//
// A frei0r host addresses parameters by index, so the order below is what
// keeps a command line such as `frei0r=tintpick:P0|P1|P2|P3|P4|P5` stable:
//
//   0  sample point x   DOUBLE    0..1 of the frame's width, left at 0
//   1  sample point y   DOUBLE    0..1 of the frame's height, top at 0
//   2  sample radius    DOUBLE    pixels / the control's allowed maximum
//   3  averaging mode   STRING    skip-empty, all, all-premultiplied,
//                                 including-alpha, or the module's texts
//   4  maintain alpha   BOOL      >= 0.5 is on
//   5  blend            DOUBLE    0..1, the input's share
//
// The point is two doubles rather than one frei0r position because editors
// built on MLT set only doubles, booleans, colours and strings.
//
// Everything else comes from the module's own control definitions, read
// once when the module starts: names, defaults, the radius's allowed range,
// the popup's choices. The point is the exception: it starts at the frame's
// centre (0.5, 0.5) whatever the frame's size, in every host alike, where
// the module's default is a pixel position that means something else on
// each frame size. `ParamModel` is that reading; `ParamValues` holds
// one instance's values in frei0r terms, always inside their ranges (a
// value outside is clamped, a NaN takes the default), and translates them
// into the module's controls (controls/ModuleControls.h, as the command and
// the Python package do theirs) in the units the reference host takes:
// pixels, the radius in pixels, a choice counted from 1, a checkbox, the
// blend as the fraction that becomes its 16.16 ratio. A mode is named as
// the command names it (controls/ControlNames.h).

#pragma once

#include "controls/ModuleControls.h"

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

// frei0r.h declares the plug-in's functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tintpick::frei0r {

enum ParamIndex : int {
    ParamPointX        = 0,
    ParamPointY        = 1,
    ParamRadius        = 2,
    ParamMode          = 3,
    ParamMaintainAlpha = 4,
    ParamBlend         = 5,
    ParamCount         = 6,
};

// A parameter as frei0r declares it: its type, and the name and
// explanation used when the module cannot be read (the module's own texts
// replace them once it has started).
struct ParamDeclaration {
    int type;
    const char* name;
    const char* explanation;
};

inline constexpr std::array<ParamDeclaration, ParamCount> kParams {{
    {F0R_PARAM_DOUBLE, "Sample Point X", "0 to 1 across the frame's width, left at 0"},
    {F0R_PARAM_DOUBLE, "Sample Point Y", "0 to 1 down the frame's height, top at 0"},
    {F0R_PARAM_DOUBLE, "Sample Radius",
     "the radius in pixels divided by the control's largest allowed radius"},
    {F0R_PARAM_STRING, "Average Pixel Colors",
     "skip-empty, all, all-premultiplied or including-alpha"},
    {F0R_PARAM_BOOL, "Maintain Original Alpha", "keep each source pixel's alpha"},
    {F0R_PARAM_DOUBLE, "Blend With Original", "0 to 1, the input's share of the result"},
}};

// The module's definitions do not describe the effect the bridge drives.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParamModel {
    std::shared_ptr<const ModuleControls::Definitions> definitions;
    // What f0r_get_param_info hands out, by parameter index.
    std::array<std::string, ParamCount> names;
    std::array<std::string, ParamCount> explanations;

    double radiusMinimum = 0, radiusMaximum = 0, radiusDefault = 0;  // pixels
    std::vector<std::string> modeChoices;  // the module's texts, choice 1 first
    int32_t modeDefault     = 1;
    bool maintainAlphaDefault = false;
    double blendMinimum = 0, blendMaximum = 0, blendDefault = 0;

    // Reads the definitions the module gave; throws ModelError when they are
    // not the five controls of the kinds this bridge maps.
    static ParamModel FromDefinitions(std::shared_ptr<const ModuleControls::Definitions> definitions);

    // The choice (from 1) that `text` names, as the command takes a
    // choice's name; 0 for none.
    int32_t findMode(std::string_view text) const;
    // The flag name of a choice counted from 1.
    std::string modeName(int32_t choice) const;
    // The accepted names, for messages: "skip-empty, all, ...".
    std::string modeNames() const;
};

// Where the point starts on each axis: the frame's centre.
inline constexpr double kDefaultPoint = 0.5;

class ParamValues {
public:
    // The defaults for a frame of this size.
    ParamValues(const ParamModel& model, int32_t width, int32_t height);

    void setPointX(double x);
    void setPointY(double y);
    void setRadius(double value);
    // False, with the value kept, when `text` names no mode.
    bool setMode(std::string_view text);
    void setMaintainAlpha(double value);
    void setBlend(double value);

    double pointX() const { return m_x; }
    double pointY() const { return m_y; }
    double radius() const { return m_radius; }
    // The flag name of the current mode; valid until the next setMode.
    const std::string& mode() const { return m_modeName; }
    bool maintainAlpha() const { return m_maintainAlpha; }
    double blend() const { return m_blend; }

    // The render's control values, in the reference host's units.
    refhost::ControlValues controls() const;

private:
    void setPoint();
    void setRadiusPixels();

    const ParamModel& m_model;
    ModuleControls m_controls;
    int32_t m_width, m_height;
    double m_x, m_y;
    double m_radius;  // 0..1
    int32_t m_mode;
    std::string m_modeName;
    bool m_maintainAlpha;
    double m_blend;
};

}  // namespace tintpick::frei0r
