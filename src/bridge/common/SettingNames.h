// SettingNames.h: a module's controls named as an application's settings.
//
// Applications name a plug-in's settings by identifiers (GIMP's procedure
// arguments, GEGL's properties, OBS's settings keys), where a module names
// its controls with texts. Here the one becomes the other, the same way in
// every bridge: a control's identifier is its name as `tintpick info`
// shows it (controls/ControlNames.h: ShownName) in lower case, every run of
// characters other than ASCII letters and digits one hyphen ("Sample
// Radius" -> "sample-radius"); a name with neither gives "control-N", and a
// second control of the same identifier gets "-N" after it, N being its
// index from 1. A popup's choice goes by its identifier the same way ("All
// Premultiplied" -> "all-premultiplied"). Everything else about controls
// (checking values, the messages that say what is wrong) is the controls
// library's.

#pragma once

#include "refhost/ParamDefinition.h"

#include <string>
#include <string_view>
#include <vector>

namespace tintpick::bridge {

// The identifier of a text, as described above; empty for none.
std::string Identifier(std::string_view text);

// One identifier per definition, in order, unique.
std::vector<std::string> ControlIdentifiers(const std::vector<refhost::ParamDefinition>& definitions);

}  // namespace tintpick::bridge
