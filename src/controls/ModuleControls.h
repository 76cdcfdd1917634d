// ModuleControls.h: a module's controls and their settings, the one
// object every front end fills and every render reads.
//
// Made from the definitions the module gave at parameter definition, with
// every control at its definition's default. Front ends translate what
// they receive into its setters, by parameter index (from 1, as `tintpick
// info` numbers the controls; ControlNames.h finds an index by name):
//
//   - text, as a user types it (setText): a slider's number, a popup's
//     choice by name or by number from 1, a checkbox's on/off/true/false/
//     yes/no/1/0, a point's X,Y in pixels or "center"; points and sliders
//     also take keyframes, "FRAME:VALUE;FRAME:VALUE;..." (Keyframes.h);
//   - typed values (setPoint, setCentre, setNumber, setChoice, setSwitch,
//     or set with a refhost::ControlValue), as Python or a host's
//     parameters give them.
//
// Every value is checked against its definition as it is set: a slider's
// allowed range, a popup's choices, a point within the 16.16 range of
// -32768 to 32767 pixels. A mistake throws UsageError naming the control
// and what it takes, so it is reported before any frame is read; the
// controls keep what they had. A text value is echoed in a message as
// typed (or with the control's decimal places), a typed one in the fewest
// digits that read back the same. Setting a control again replaces its
// setting; whether a front end lets its user set one twice is its own
// rule (setting() says what a control has).
//
// resolve() gives the values of one frame: the defaults, then every
// setting at that frame, a centred point at the frame's centre; and, for a
// module with Tintpick's controls (TintpickControls.h), those five by
// name. Copies are cheap (the definitions are shared), so a render can
// take the controls it was started with while the front end goes on
// changing its own.

#pragma once

#include "controls/Keyframes.h"
#include "controls/UsageError.h"

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"
#include "refhost/Session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tintpick {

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

// Where a setting came from, for messages. `source` is how the user gave
// it ("--radius", "--set", "radius"), kept with the setting; `what` names
// the control in messages (empty: ControlLabel, then the source in
// brackets, "'Sample Radius' (--radius)"); `quoted` is the setting as the
// user typed it, for a text that does not parse (empty: `what` and the
// text).
struct SettingSource {
    std::string source;
    std::string what;
    std::string quoted;
};

class ModuleControls {
public:
    using Definitions = std::vector<refhost::ParamDefinition>;

    explicit ModuleControls(std::shared_ptr<const Definitions> definitions);

    const Definitions& definitions() const { return *m_definitions; }
    // Whether the module has Tintpick's five controls, so that their
    // names and the fill colour apply.
    bool isTintpick() const { return m_tintpick; }
    // Whether any control has keyframes.
    bool animated() const;
    // The settings, in the order they were first made.
    const std::vector<ControlTrack>& tracks() const { return m_tracks; }
    // Control `index`'s setting; null while it has its default.
    const ControlTrack* setting(int32_t index) const;

    // A value or keyframes as text, as described above.
    void setText(int32_t index, const std::string& text, const SettingSource& from = {});

    // Typed values; each throws UsageError for a control of another kind
    // or a value outside what the control takes.
    void setPoint(int32_t index, double x, double y, const SettingSource& from = {});
    void setCentre(int32_t index, const SettingSource& from = {});
    void setNumber(int32_t index, double value, const SettingSource& from = {});
    void setChoice(int32_t index, long long number, const SettingSource& from = {});
    void setChoice(int32_t index, std::string_view name, const SettingSource& from = {});
    void setSwitch(int32_t index, bool on, const SettingSource& from = {});
    void set(int32_t index, const refhost::ControlValue& value, const SettingSource& from = {});
    // Back to the definition's default.
    void reset(int32_t index);

    // The downsampling factor the frames render at (1/1 until set).
    void setDownsample(refhost::Downsample downsample) { m_downsample = downsample; }
    refhost::Downsample downsample() const { return m_downsample; }

    // The controls of `frame` (none: a single picture, which must not be
    // animated: UsageError) for a frame of the given size.
    ResolvedControls resolve(std::optional<long> frame, int32_t frameWidth,
                             int32_t frameHeight) const;

private:
    const refhost::ParamDefinition& definition(int32_t index) const;
    const refhost::ParamDefinition& definition(int32_t index, int32_t kind,
                                               const SettingSource& from) const;
    std::string what(int32_t index, const SettingSource& from) const;
    void store(ControlTrack track);
    void storeValue(int32_t index, refhost::ControlValue value, bool center,
                    const SettingSource& from);

    std::shared_ptr<const Definitions> m_definitions;
    std::vector<ControlTrack> m_tracks;
    bool m_tintpick = false;
    refhost::Downsample m_downsample;
};

}  // namespace tintpick
