// Drawable.cpp: reading through babl at 8 bits, writing through the shadow.

#include "Drawable.h"

#include "bridge/common/HostedEffect.h"
#include "bridge/common/RgbaRows.h"

#include <libgimp/gimp.h>

#include <babl/babl.h>

namespace tintpick::gimp {

namespace tb = tintpick::bridge;

namespace {

// Copies a whole drawable into a frame for the effect, and the part of a result frame that the
// selection touches back into the drawable. ReadDrawable also records size, offset and pixel type,
// by which WriteDrawable and PreviewBytes later choose their byte layout, so a result has to be
// paired with the DrawablePixels it was rendered from and have the same size. Reading and writing
// name their 8-bit format through the same helper, which keeps the drawable's colour space in both
// directions. GEGL has to be initialised before any of the buffers are used.
const Babl*
EightBit(const DrawablePixels& d, bool grey)
{
    const Babl* space = babl_format_get_space(gimp_drawable_get_format(d.drawable));
    return babl_format_with_space(grey ? "Y'A u8" : "R'G'B'A u8", space);
}



// An empty text means 8 bits, and RunDialog then leaves out its note on precision. Linear and
// gamma variants share a text because only the depth is told.
std::string
DeepPrecision(GimpPrecision precision)
{
    switch (precision) {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U8_GAMMA: return "";
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U16_GAMMA: return "16-bit integer";
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_U32_GAMMA: return "32-bit integer";
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_HALF_GAMMA: return "16-bit floating point";
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_FLOAT_GAMMA: return "32-bit floating point";
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_GAMMA: return "64-bit floating point";
    }
    // A precision not listed above still gets a text, so the note is shown for it.
    return "more than 8-bit";
}



// Two comparisons are enough, since red = green and green = blue make all three equal. Alpha plays
// no part, and the first coloured pixel ends the search.
bool
AllGrey(const refhost::Frame& frame)
{
    for (int32_t y = 0; y < frame.height(); ++y)
        for (const Pixel8& p : frame.row(y))
            if (p.red != p.green || p.green != p.blue)
                return false;
    return true;
}



// A single alpha below 255 anywhere in the frame makes this false.
bool
AllOpaque(const refhost::Frame& frame)
{
    for (int32_t y = 0; y < frame.height(); ++y)
        for (const Pixel8& p : frame.row(y))
            if (p.alpha != 255)
                return false;
    return true;
}

}  // namespace



// Drawables it refuses are turned away first, then the properties are gathered, and the pixels are
// read last.
DrawablePixels
ReadDrawable(int32_t drawable)
{
    if (gimp_drawable_is_indexed(drawable))
        throw tb::RenderFailed("the image is indexed; the effect takes RGB and grey images "
                               "(Image > Mode > RGB converts it)");
    // GIMP makes a group's pixels from its layers and refuses to take
    // others; locked pixels it refuses too. Said before the render, not
    // left to GIMP's merge, whose refusal the procedure would not report.
    if (gimp_item_is_group(drawable))
        throw tb::RenderFailed("the drawable is a layer group, whose pixels GIMP makes from its "
                               "layers; pick one of its layers, or merge the group first");
    if (gimp_item_get_lock_content(drawable))
        throw tb::RenderFailed("the drawable's pixels are locked (Lock pixels, in the Layers "
                               "or Channels dialog)");
    DrawablePixels d;
    d.drawable = drawable;
    d.width    = gimp_drawable_width(drawable);
    d.height   = gimp_drawable_height(drawable);
    // Checked before the frame and the byte buffers are allocated from these sizes.
    tb::CheckFrameSize(d.width, d.height);
    gimp_drawable_offsets(drawable, &d.offsetX, &d.offsetY);
    d.grey    = gimp_drawable_is_gray(drawable);
    d.alpha   = gimp_drawable_has_alpha(drawable);
    d.isLayer = gimp_item_is_layer(drawable);
    // Precision belongs to the image, not to the drawable, hence the way through the item's image.
    d.deepPrecision = DeepPrecision(gimp_image_get_precision(gimp_item_get_image(drawable)));
    d.frame   = refhost::Frame(d.width, d.height);

    // The caller owns this reference and gives it back with g_object_unref once the pixels are
    // copied.
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle whole {0, 0, d.width, d.height};
    if (d.grey) {
        // The size_t cast comes first so that the product is not computed in 32 bits: 40000 ×
        // 40000 × 2 would be 3.2 billion, more than an int32_t holds.
        std::vector<uint8_t> ya(size_t(d.width) * d.height * 2);
        gegl_buffer_get(buffer, &whole, 1.0, EightBit(d, true), ya.data(), d.width * 2,
                        GEGL_ABYSS_NONE);
        for (int32_t y = 0; y < d.height; ++y) {
            // Each pixel is a pair, grey then alpha, and MakePixel takes alpha first: the bytes
            // 80, 255 become red, green and blue 80 with alpha 255. For a drawable without alpha,
            // babl fills in 255.
            const uint8_t* src = ya.data() + size_t(y) * d.width * 2;
            Pixel8* dst        = d.frame.row(y).data();
            for (int32_t x = 0; x < d.width; ++x)
                dst[x] = refhost::MakePixel(src[2 * x + 1], src[2 * x], src[2 * x], src[2 * x]);
        }
    } else {
        std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4);
        gegl_buffer_get(buffer, &whole, 1.0, EightBit(d, false), rgba.data(), d.width * 4,
                        GEGL_ABYSS_NONE);
        tb::RowsToFrame(rgba.data(), size_t(d.width) * 4, {}, d.frame);
    }
    g_object_unref(buffer);
    return d;
}



// Expects `result` to be as large as the drawable, since the selection's rectangle is used
// directly as a position in it. A selection that misses the drawable changes nothing and gives no
// notes.
std::vector<std::string>
WriteDrawable(const DrawablePixels& source, const refhost::Frame& result)
{
    std::vector<std::string> notes;
    gint x = 0, y = 0, width = 0, height = 0;
    // The part of the drawable the selection touches (all of it without a
    // selection); GIMP's merge below keeps the rest.
    if (!gimp_drawable_mask_intersect(source.drawable, &x, &y, &width, &height))
        return notes;

    // Settled before the shadow buffer is fetched, so that the buffer is requested for a layer
    // that already has its alpha channel.
    if (!source.alpha && !AllOpaque(result)) {
        if (source.isLayer) {
            gimp_layer_add_alpha(source.drawable);
            notes.push_back("the layer had no alpha channel and the result is not opaque "
                            "everywhere, so an alpha channel was added");
        } else {
            notes.push_back("the result is not opaque everywhere, and a channel or mask holds "
                            "no alpha: its colour was kept and its alpha left out");
        }
    }
    // True for an RGB drawable without looking at its pixels; the scan is needed for grey ones
    // alone.
    const bool greyResult = !source.grey || AllGrey(result);
    if (source.grey && !greyResult)
        notes.push_back("the result is not grey, and a grey image holds only grey: GIMP's "
                        "grey of each colour (its luminance) was written");

    // A grey drawable with a coloured result is handed over as four-byte RGBA, which leaves the
    // reduction to grey to babl. The two-byte form is for results that are already grey.
    const bool writeGrey = source.grey && greyResult;
    const size_t bytes   = writeGrey ? 2 : 4;
    std::vector<uint8_t> pixels(size_t(width) * height * bytes);
    for (int32_t row = 0; row < height; ++row) {
        // `pixels` holds just the touched rectangle, so its first pixel comes from (x, y) of the
        // frame: with x = 10 and y = 20, row 0 starts at frame pixel (10, 20).
        const Pixel8* src = result.row(y + row).data() + x;
        uint8_t* dst      = pixels.data() + size_t(row) * width * bytes;
        for (int32_t col = 0; col < width; ++col, dst += bytes) {
            const Pixel8& p = src[col];
            if (writeGrey) {
                // Red can stand for the grey because AllGrey found the three colours equal in the
                // whole frame.
                dst[0] = p.red;
                dst[1] = p.alpha;
            } else {
                dst[0] = p.red;
                dst[1] = p.green;
                dst[2] = p.blue;
                dst[3] = p.alpha;
            }
        }
    }

    GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(source.drawable);
    const GeglRectangle area {x, y, width, height};
    gegl_buffer_set(shadow, &area, 0, EightBit(source, writeGrey), pixels.data(),
                    int(width * bytes));
    // The merge is done by GIMP's own process, which sees the new pixels only once they are
    // flushed to it, so this has to come first.
    gegl_buffer_flush(shadow);
    g_object_unref(shadow);
    // TRUE makes the merge an undo step.
    if (!gimp_drawable_merge_shadow(source.drawable, TRUE))
        throw tb::RenderFailed(std::string("GIMP did not take the result: ") + gimp_get_pdb_error());
    // Marks the rectangle as changed after the merge, so that the new pixels are what gets
    // redrawn.
    gimp_drawable_update(source.drawable, x, y, width, height);
    return notes;
}



// The rectangle must lie inside the frame; OnPreviewInvalidated clips it before the call. Rows are
// packed without padding, and the caller works out its stride from that.
std::vector<uint8_t>
PreviewBytes(const DrawablePixels& source, const refhost::Frame& result, int32_t x, int32_t y,
             int32_t width, int32_t height)
{
    // Grey takes 1 byte, grey with alpha 2, RGB 3 and RGBA 4, following the type the drawable had
    // when it was read.
    const size_t bytes = (source.grey ? 1 : 3) + (source.alpha ? 1 : 0);
    std::vector<uint8_t> out(size_t(width) * height * bytes);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* dst = out.data() + size_t(row) * width * bytes;
        for (int32_t col = 0; col < width; ++col, dst += bytes) {
            const Pixel8& p = result.at(x + col, y + row);
            size_t i = 0;
            if (source.grey) {
                dst[i++] = p.red;
            } else {
                dst[i++] = p.red;
                dst[i++] = p.green;
                dst[i++] = p.blue;
            }
            if (source.alpha)
                dst[i] = p.alpha;
        }
    }
    return out;
}

}  // namespace tintpick::gimp
