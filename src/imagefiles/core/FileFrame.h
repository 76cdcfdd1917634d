// FileFrame.h: the 8-bit frame the effect works on, made of a file's
// samples.
//
// Reading keeps the file (ImageData.h) beside the frame made of it, so that
// writing can give back what the effect does not touch (OutputLayout.h).
// The frame:
//   - covers the union of the data and display windows (only OpenEXR has
//     them apart); pixels outside the data window are transparent black.
//     Its top-left is the union's top-left, so a point in display-window
//     pixels is at (x + display.x - layer.x, y + display.y - layer.y).
//   - holds straight (unassociated) alpha, 8 bits a channel: 8-bit files
//     byte for byte; 16-bit (and 10-, 12-bit) data as round(v * 255 / max);
//     half and float as round(v * 255) after division by alpha when colour
//     is premultiplied (OpenEXR), values outside 0..1 clipped and counted.
//   - one channel is grey (R = G = B), two are grey and alpha, three RGB;
//     without alpha, alpha is 255.
// Which of a file's channels are colour and alpha goes by their names (R,
// G, B, A and their long forms, in any case), else by their places.

#pragma once

#include "ImageData.h"
#include "ImageError.h"
#include "SampleValues.h"
#include "refhost/Frame.h"

#include <initializer_list>
#include <string>

namespace tintpick {

struct InputImage {
    ImageData file;        // everything the file holds
    refhost::Frame frame;  // the layer the effect sees
    Window layer;          // where the frame lies in the file's pixel coordinates
    // "16-bit", "10-bit", "half float", "float" when the file holds more
    // than 8 bits a channel, else "".
    std::string depth;
    OddSamples odd;          // pixels with a value outside 0..1, NaN, an infinity
    Notes notes;             // what the image library said

    // Offset from display-window pixels to frame pixels.
    double displayToFrameX() const { return file.displayWindow.x - layer.x; }
    double displayToFrameY() const { return file.displayWindow.y - layer.y; }
};

// Which channels are colour and alpha; the rest pass through.
struct ChannelRoles {
    int red = -1, green = -1, blue = -1, alpha = -1;
    bool grey = false;  // red = green = blue = the one grey channel
    bool isRole(int c) const { return c == red || c == green || c == blue || c == alpha; }
};

ChannelRoles FindRoles(const ImageData& image);

// Whether `name` is one of `names`, in any case.
bool Named(const std::string& name, std::initializer_list<const char*> names);

// What InputImage::depth says of `image`.
std::string DepthName(const ImageData& image);

// The frame of `layer` (the union of the file's windows) made of `file`'s
// samples, on up to `threads` threads; `odd` is set to the pixels that
// held a value outside 0..1, NaN or an infinity.
refhost::Frame FrameOfFile(const ImageData& file, const ChannelRoles& roles, const Window& layer,
                           unsigned threads, OddSamples& odd);

}  // namespace tintpick
