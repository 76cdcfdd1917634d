// MltPreviewScale.h: whether MLT will scale the radius in previews, and a
// word on stderr when it will not.
//
// MLT (melt, and the editors built on it) renders a preview at a lower
// resolution by constructing the filter at the smaller size. The point is a
// fraction of the frame and stays put; the radius is in pixels, and MLT
// scales a frei0r double by the preview's scale only where its data
// folder's frei0r/resolution_scale.yml lists it. MLT's own file cannot list
// a plug-in from outside MLT, so tintpick's radius (parameter 2) needs two
// lines added to it:
//
//   tintpick:
//     2: 1.0
//
// Without them a half-size preview samples a disc twice as large, relative
// to its picture, as the full render. CheckMltPreviewScale() looks once per
// process, when the bridge runs inside MLT (it asks MLT itself for its data
// folder, through the process's own mlt_environment), and says on stderr
// which file lacks the lines. Outside MLT (ffmpeg, GStreamer) it does
// nothing.

#pragma once

#include <string_view>

namespace tintpick::frei0r {

// Whether the text of a resolution_scale.yml scales tintpick's parameter 2:
// a top-level "tintpick:" with an indented "2: NUMBER" below it.
bool ScalesTintpickRadius(std::string_view yaml);

// Looks, once per process, as described above.
void CheckMltPreviewScale();

}  // namespace tintpick::frei0r
