// ControlFlags.h: a module's controls as command-line flags.
//
// Any control the loaded module defines is set with --set NAME=VALUE, NAME
// being the control's name as `tintpick info` shows it (case does not
// matter; a checkbox without a name goes by its label) or its index there. The value is checked against the control's
// definition: a slider's allowed range, a popup's choices (by name or by
// number from 1), a checkbox's on/off/true/false/1/0, a point's X,Y in
// pixels (or "center"). When the module has Tintpick's five controls, its
// own flags name them directly: --point X,Y, --radius R, --mode NAME,
// --maintain-alpha, --blend F. Setting one control twice is a usage error.
//
// Points and sliders may be animated: "FRAME:VALUE;FRAME:VALUE;..." with
// frames in increasing order. Between keys (f0, v0) and (f1, v1) the value
// at frame f is v0 + (v1 - v0) * t with t = (f - f0) / (f1 - f0), in double
// precision and in the control's own units (pixels for a point, each
// coordinate on its own; the slider's value for a slider), then rounded to
// 16.16 as every value is; before the first key it is
// the first key's value, after the last the last's. FRAME is a sequence's
// frame number, or a stream's frame index counted from 0. A plain value is
// a constant.
//
// Defaults are the module's definitions' defaults. Every value is checked
// once, when the flags are resolved against the module, so a mistake is a
// usage error before any frame is read.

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

// The flags as typed; unset controls take the module's defaults.
struct ControlFlags {
    std::optional<std::string> point;
    std::optional<std::string> radius;
    std::optional<std::string> mode;
    bool maintainAlpha = false;
    std::optional<std::string> blend;
    std::vector<std::string> sets;  // each --set NAME=VALUE
    std::optional<std::string> downsample;
};

// The controls of one frame, resolved against the module's definitions.
struct ResolvedControls {
    refhost::ControlValues values;  // every control set
    refhost::Downsample downsample;
    // Tintpick's controls, when the module has them (`effect`).
    bool effect = false;
    double x = 0, y = 0;  // sample point, pixels
    double radius = 0;    // pixels at full resolution
    int32_t mode  = 0;
    std::string modeName;  // the module's choice text
    bool maintainAlpha = false;
    double blend       = 0;
};

// One control's setting over frames: one key for a constant.
struct ControlTrack {
    struct Key {
        long frame = 0;
        refhost::ControlValue value;
        bool center = false;  // a point at the frame's centre
    };
    int32_t index = 0;    // parameter index, 1 for the first definition
    std::string source;   // how the user named it, for messages
    std::vector<Key> keys;
    bool animated = false;
};

// The flags resolved against a module's definitions: every value parsed and
// checked. Throws UsageError for a malformed or out-of-range value, a
// control that does not exist, one set twice, or Tintpick's own flags on a
// module without Tintpick's controls.
class EffectControls {
public:
    EffectControls(const std::vector<refhost::ParamDefinition>& definitions,
                   const ControlFlags& flags);

    // Whether the module has Tintpick's five controls, so that its flags
    // and its fill colour apply.
    bool isTintpick() const { return m_tintpick; }
    // Whether any control has keyframes.
    bool animated() const;
    const std::vector<refhost::ParamDefinition>& definitions() const { return m_definitions; }
    const std::vector<ControlTrack>& tracks() const { return m_tracks; }

    // The controls of `frame` (none: a single picture, which must not be
    // animated) for a frame of the given size.
    ResolvedControls resolve(std::optional<long> frame, int32_t frameWidth,
                             int32_t frameHeight) const;

private:
    std::vector<refhost::ParamDefinition> m_definitions;
    std::vector<ControlTrack> m_tracks;
    bool m_tintpick = false;
    refhost::Downsample m_downsample;
};

// A control's value at a frame, the keys interpolated as described above.
// `center` keys take (frameWidth / 2, frameHeight / 2).
refhost::ControlValue ValueAt(const ControlTrack& track, long frame, int32_t frameWidth,
                              int32_t frameHeight);

// The flag spelling of a popup choice: "All Premultiplied" -> "all-premultiplied".
std::string ChoiceFlagName(const std::string& choice);

// Parses "N/D" (positive whole numbers, N at most D).
refhost::Downsample ParseDownsample(const std::string& text);

// A value as a control shows it: with the definition's decimal places.
std::string FormatValue(double value, int precision);

// The name a user knows a control by, as `tintpick info` shows it: its
// own, or for a checkbox without one, its label, blanks trimmed.
std::string ShownName(const refhost::ParamDefinition& d);

// ASCII letters in lower case; spaces and tabs trimmed from both ends.
std::string LowerAscii(std::string s);
std::string TrimBlanks(const std::string& s);

}  // namespace tintpick
