// ControlFlags.h: the effect's controls as command-line flags.
//
// The flags are named after the module's controls and take values in user
// terms: --point X,Y (pixels, or "center"), --radius R (pixels at full
// resolution), --mode NAME, --maintain-alpha, --blend F (0 to 1, the input's
// share), --downsample N/D. Everything else comes from the module itself:
// defaults are its definitions' defaults, allowed ranges its definitions'
// ranges, mode names its popup's choices ("All Premultiplied" is also
// accepted as "all-premultiplied"). A value outside a control's range is
// refused with a message naming the control and its range.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"
#include "refhost/Session.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

// A flag value the user must correct.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The flags as typed; unset ones take the module's defaults.
struct ControlFlags {
    std::optional<std::string> point;
    std::optional<double> radius;
    std::optional<std::string> mode;
    bool maintainAlpha = false;
    std::optional<double> blend;
    std::optional<std::string> downsample;
};

// The controls of one render, resolved against the module's definitions.
struct ResolvedControls {
    refhost::ControlValues values;  // every control set
    refhost::Downsample downsample;
    double x = 0, y = 0;  // sample point, pixels
    double radius = 0;    // pixels at full resolution
    int32_t mode  = 0;
    std::string modeName;  // the module's choice text
    bool maintainAlpha = false;
    double blend       = 0;
};

// The module's five controls, checked to be of the kinds the flags drive.
// Throws UsageError when the module's definitions do not match.
struct EffectControls {
    const refhost::ParamDefinition* point;
    const refhost::ParamDefinition* radius;
    const refhost::ParamDefinition* mode;
    const refhost::ParamDefinition* maintainAlpha;
    const refhost::ParamDefinition* blend;

    explicit EffectControls(const std::vector<refhost::ParamDefinition>& definitions);
};

// The flag spelling of a popup choice: "All Premultiplied" -> "all-premultiplied".
std::string ChoiceFlagName(const std::string& choice);

// Resolves the flags for a frame of the given size ("center" needs it).
ResolvedControls ResolveControls(const ControlFlags& flags, const EffectControls& controls,
                                 int32_t frameWidth, int32_t frameHeight);

// Parses "N/D" (positive whole numbers, N at most D).
refhost::Downsample ParseDownsample(const std::string& text);

// A value as a control shows it: with the definition's decimal places.
std::string FormatValue(double value, int precision);

}  // namespace tintpick
