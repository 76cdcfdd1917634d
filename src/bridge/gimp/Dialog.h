// Dialog.h: the filter's dialog, with GIMP's preview.
//
// One widget per control of the loaded module, made from its definition:
//   point     two spin scales, X and Y in image pixels (the scales span the
//             image, the entries take any position); a click on the
//             preview puts the point there
//   slider    a spin scale over the control's slider range whose entry
//             takes its whole allowed range, with the control's decimal
//             places; a control shown as a percentage is shown 0 to 100 %
//   popup     a combo box of its choices
//   checkbox  a check button with its label
// The preview is GIMP's drawable preview: the effect rendered on the whole
// layer with the values in the dialog, shown inside the selection as the
// filter would leave it. A render that fails shows its reason in the
// dialog in place of the preview's picture.

#pragma once

#include "Controls.h"
#include "Drawable.h"

#include "bridge/common/HostedEffect.h"

namespace tintpick::gimp {

// Shows the dialog for `pixels` of `image`, starting from `values`; true,
// with `values` set to the user's, when the user chose OK.
bool RunDialog(bridge::HostedEffect& effect, const GimpControls& controls, Values& values,
               const DrawablePixels& pixels, int32_t image);

}  // namespace tintpick::gimp
