// OutputPicture.h: the rendered frame's pixels converted into the picture
// its output layout describes (OutputLayout.h), for the writer to encode.
//
// Colour and alpha are stored from the frame's 8 bits as SampleValues.h
// says, premultiplied where the format stores colour so; the input's other
// channels are copied from its samples where its data window has them
// (converted only when their sample type changes), and are 0 elsewhere.

#pragma once

#include "FileFrame.h"
#include "ImageData.h"
#include "OutputLayout.h"
#include "refhost/Frame.h"

namespace tintpick {

// The picture of `layout` with `rendered`'s pixels (and `source`'s other
// channels), converted on up to `threads` threads.
ImageData OutputPicture(OutputLayout&& layout, const refhost::Frame& rendered,
                        const InputImage& source, unsigned threads);

}  // namespace tintpick
