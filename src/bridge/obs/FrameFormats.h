// FrameFormats.h: OBS's asynchronous frames to the effect's frames and
// back, in every format OBS 29 hands a filter.
//
// Converted only where the format needs it:
//   RGBA, BGRA, BGRX, BGR3  byte for byte: the effect sees the stored
//                 bytes (BGRX's and BGR3's alpha as 255), the result's
//                 bytes are stored (BGRX's fourth byte 255, BGR3 without
//                 alpha). A limited-range RGB frame is taken as stored: the
//                 effect's means and blends of its values are the same
//                 values OBS expands on display.
//   Y800          grey, expanded from limited range as OBS shows it, and
//                 written back as the grey of the result (BT.709 luma).
//   YUV formats   (NV12, I420, I422, I444, YVYU, YUY2, UYVY, I40A, I42A,
//                 YUVA, AYUV, and the 10- and 12-bit I010, P010, I210,
//                 I412, YA2L) converted with the frame's own colour matrix
//                 and range, the ones OBS displays it with: each sample
//                 taken as code / (2^bits - 1), held to the frame's range,
//                 R, G and B = the matrix's rows applied to (Y, Cb, Cr, 1),
//                 rounded to 8 bits; a chroma sample stands for every pixel
//                 of its block (OBS interpolates between blocks on display).
//                 Back: the inverse of the matrix, held to the frame's
//                 range, rounded to the format's bits; a block's chroma is
//                 the mean of its pixels'. 10- and 12-bit samples pass
//                 through the effect's 8 bits; 12-bit alpha is scaled to 8
//                 bits and back.
// Pixels the effect leaves as they were keep their stored samples exactly
// (a chroma block when all its pixels do), so a render that changes nothing
// (a blend of 1) leaves the frame untouched in every format. A frame stored
// bottom-up (`flip`) is read and written row 0 at the top of the picture.
// A result that is not opaque in a format without alpha keeps its colour
// and loses its alpha.

#pragma once

#include "refhost/Frame.h"

#include <obs.h>

#include <string>

namespace tintpick::obs {

// Whether the bridge reads and writes frames of `format`.
bool Supported(video_format format);
// The format's name for messages: "NV12".
std::string FormatName(video_format format);
bool HasAlpha(video_format format);

// Reads `frame` into `into`, which has the frame's size.
void ReadFrame(const obs_source_frame& frame, refhost::Frame& into);

// Writes `result` into `frame`'s own planes; pixels where `result` equals
// `original` (what ReadFrame gave) keep their samples. With `original`
// null every pixel is written.
void WriteFrame(const refhost::Frame& result, const refhost::Frame* original,
                obs_source_frame& frame);

}  // namespace tintpick::obs
