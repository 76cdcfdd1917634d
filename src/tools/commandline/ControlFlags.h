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
// frames in increasing order, linear between keys and held at both ends
// (controls/Keyframes.h). FRAME is a sequence's frame number, or a
// stream's frame index counted from 0. A plain value is a constant.
//
// Defaults are the module's definitions' defaults. The flags only
// translate: naming, parsing and checking are the controls library's
// (controls/ModuleControls.h), so a mistake is a usage error before any
// frame is read.

#pragma once

#include "controls/ModuleControls.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tintpick {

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

// The effect's controls as flags of `app`, bound to `flags`.
void AddControlFlags(CLI::App* app, ControlFlags& flags);

// The flags as settings of the module's controls: every value parsed and
// checked. Throws UsageError for a malformed or out-of-range value, a
// control that does not exist, one set twice, or Tintpick's own flags on a
// module without Tintpick's controls.
ModuleControls ControlsFromFlags(std::shared_ptr<const ModuleControls::Definitions> definitions,
                                 const ControlFlags& flags);

// Parses --downsample's "N/D" (positive whole numbers, N at most D).
refhost::Downsample ParseDownsample(const std::string& text);

}  // namespace tintpick
