// PreviewCanvas.cpp: drawing the preview picture with OpenImageIO, in a
// library of its own (tintpick_preview.so), opened by Preview.cpp.

#include "Preview.h"


#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tintpick {

namespace {

// The gap around the picture and between columns. With panels 320 wide, an input and four modes
// give 16 + 5 * 336 = 1696 pixels.
constexpr int kMargin    = 16;
constexpr int kTitle     = 34;
constexpr int kLabel     = 26;
// Height of the strip under the panels. It must hold the swatch, which starts 12 below the panel
// and ends at 56, and the second line of text at 50.
constexpr int kCaption   = 74;
constexpr int kSwatch    = 44;
constexpr int kFontSize  = 15;
constexpr float kBackground[3] = {0.13f, 0.13f, 0.14f};
constexpr float kText[3]       = {0.92f, 0.92f, 0.92f};

// A font for the labels: DejaVu Sans where Debian puts it, else whatever
// OpenImageIO finds by name.
std::string
FindFont()
{
    const char* candidates[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                "/usr/share/fonts/dejavu/DejaVuSans.ttf"};
    // With an error code, exists reports a path it cannot examine as missing instead of throwing.
    std::error_code ec;
    for (const char* c : candidates)
        if (std::filesystem::exists(c, ec))
            return c;
    return "DejaVuSans";
}

// The frame as premultiplied float RGBA, for filtering without fringes.
OIIO::ImageBuf
ToBuffer(const refhost::Frame& frame)
{
    OIIO::ImageSpec imageSpec(frame.width(), frame.height(), 4, OIIO::TypeDesc::FLOAT);
    OIIO::ImageBuf buf(imageSpec);
    std::vector<float> row(size_t(frame.width()) * 4);
    for (int32_t y = 0; y < frame.height(); ++y) {
        size_t i = 0;
        for (const Pixel8& p : frame.row(y)) {
            // Alpha 128 with red 200 is stored as 0.784 * 0.502 = 0.394. A fully transparent pixel
            // becomes all zeros, so its hidden colour cannot bleed into neighbours when the panel
            // is resized.
            float a  = p.alpha / 255.0f;
            row[i++] = p.red / 255.0f * a;
            row[i++] = p.green / 255.0f * a;
            row[i++] = p.blue / 255.0f * a;
            row[i++] = a;
        }
        buf.set_pixels(OIIO::ROI(0, frame.width(), y, y + 1, 0, 1, 0, 4), OIIO::TypeDesc::FLOAT,
                       row.data());
    }
    return buf;
}

// Squares of 8 pixels: (0, 0) gives 0.58, (8, 0) gives 0.42 and (8, 8) gives 0.58 again.
float
Checker(int x, int y)
{
    return ((x / 8 + y / 8) % 2) ? 0.42f : 0.58f;
}

// Pastes premultiplied RGBA over a checkerboard into the canvas at (x0, y0).
void
PasteOverChecker(OIIO::ImageBuf& canvas, const OIIO::ImageBuf& panel, int x0, int y0)
{
    const OIIO::ImageSpec& s = panel.spec();
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            float v[4];
            panel.getpixel(x, y, v, 4);
            float back = Checker(x, y);
            float out[3];
            // v already carries its alpha, so only the background is weighted: alpha 1 shows the
            // panel alone, alpha 0 the checkerboard alone.
            for (int c = 0; c < 3; ++c)
                out[c] = v[c] + back * (1.0f - v[3]);
            canvas.setpixel(x0 + x, y0 + y, out, 3);
        }
}

// Rounds to the nearest pixel and drops what falls outside clip, whose end values are exclusive,
// so a disc that reaches past its panel does not spill onto a neighbour.
void
Dot(OIIO::ImageBuf& canvas, double x, double y, const float* colour, const OIIO::ROI& clip)
{
    int ix = int(std::lround(x)), iy = int(std::lround(y));
    if (ix >= clip.xbegin && ix < clip.xend && iy >= clip.ybegin && iy < clip.yend)
        canvas.setpixel(ix, iy, colour, 3);
}

// The disc's rim and a cross at its centre, dark under light so it shows
// on any picture.
void
DrawDisc(OIIO::ImageBuf& canvas, double cx, double cy, double r, const OIIO::ROI& clip)
{
    const float dark[3] = {0.05f, 0.05f, 0.05f}, light[3] = {1.0f, 1.0f, 1.0f};
    // The rim is about 6.28 * r long, so 8 * r steps leave no gaps: a radius of 100 takes 800
    // steps for some 628 pixels. Small discs still get 64.
    int steps = std::max(64, int(r * 8));
    // The dark pass must come first. It draws at r + 0.5 and r + 1.5, then the light one at r -
    // 0.5 and r + 0.5 covers the inner dark ring, leaving a dark edge outside.
    for (const auto& [colour, offset] : {std::pair {dark, 1.0}, std::pair {light, 0.0}}) {
        for (int i = 0; i < steps; ++i) {
            double t = 2 * M_PI * i / steps;
            for (double d : {-0.5, 0.5})
                Dot(canvas, cx + (r + offset + d) * std::cos(t), cy + (r + offset + d) * std::sin(t),
                    colour, clip);
        }
        // Arms of 13 pixels; the dark copy lies one pixel to the right and below, like a shadow.
        for (int k = -6; k <= 6; ++k) {
            Dot(canvas, cx + k, cy + offset, colour, clip);
            Dot(canvas, cx + offset, cy + k, colour, clip);
        }
    }
}

// The first failure clears fontOk, and every later label is then skipped without another attempt.
void
Text(OIIO::ImageBuf& canvas, int x, int y, const std::string& text, const std::string& font,
     bool& fontOk)
{
    if (fontOk && !OIIO::ImageBufAlgo::render_text(canvas, x, y, text, kFontSize, font, kText))
        fontOk = false;
}

}  // namespace

refhost::Frame
ComposePreview(const refhost::Frame& input, const ResolvedControls& resolved,
               const std::vector<PreviewPanel>& panels, const PreviewSettings& settings,
               bool& fontOk)
{
    int pw      = std::max(16, settings.panelWidth);
    // One scale serves both axes, to keep the input's proportions: 1920 by 1080 at width 320 gives
    // 1/6 and a height of 180. The minimum of 1 below keeps very flat frames visible.
    double s    = double(pw) / input.width();
    int ph      = std::max(1, int(std::lround(input.height() * s)));
    int columns = int(panels.size()) + 1;
    int width   = kMargin + columns * (pw + kMargin);
    int height  = kMargin + kTitle + kLabel + ph + kCaption + kMargin;

    OIIO::ImageBuf canvas(OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::FLOAT));
    OIIO::ImageBufAlgo::fill(canvas, kBackground);
    std::string font = FindFont();
    // Must be true before the first label, because Text draws nothing while it is false.
    fontOk           = true;
    Text(canvas, kMargin, kMargin + 18, settings.title, font, fontOk);

    int top = kMargin + kTitle + kLabel;
    // Scales a frame to pw by ph, whatever its own size, pastes it into its column and returns the
    // column's left edge for the labels.
    auto place = [&](int column, const refhost::Frame& frame) {
        OIIO::ImageBuf scaled = OIIO::ImageBufAlgo::resize(ToBuffer(frame), "", 0,
                                                           OIIO::ROI(0, pw, 0, ph, 0, 1, 0, 4));
        int x0 = kMargin + column * (pw + kMargin);
        PasteOverChecker(canvas, scaled, x0, top);
        return x0;
    };

    int x0 = place(0, input);
    Text(canvas, x0, top - 8, "Input", font, fontOk);
    if (resolved.effect) {
        // The radius is first brought to the frame's resolution: 40 at a downsample of 1/2 gives
        // 20.8 frame pixels. Multiplying by s then turns it into panel pixels, as for the centre.
        double radius = double(resolved.downsample.numerator) / resolved.downsample.denominator
                            * resolved.radius
                        + 0.8;
        DrawDisc(canvas, x0 + resolved.x * s, top + resolved.y * s, radius * s,
                 OIIO::ROI(x0, x0 + pw, top, top + ph));
        char where[96];
        std::snprintf(where, sizeof where, "point %g, %g   radius %g", resolved.x, resolved.y,
                      resolved.radius);
        Text(canvas, x0, top + ph + 22, where, font, fontOk);
    }

    for (size_t i = 0; i < panels.size(); ++i) {
        // Column 0 holds the input, so panel i goes into column i + 1.
        int x = place(int(i) + 1, panels[i].output);
        Text(canvas, x, top - 8, panels[i].label, font, fontOk);
        if (!panels[i].fillColour)
            continue;
        Pixel8 c = *panels[i].fillColour;
        float a  = c.alpha / 255.0f;
        for (int y = 0; y < kSwatch; ++y)
            for (int xx = 0; xx < kSwatch; ++xx) {
                float back = Checker(xx, y);
                // The fill colour is not premultiplied, unlike the panels after ToBuffer, so it is
                // multiplied by its alpha here.
                float v[3] = {c.red / 255.0f * a + back * (1 - a),
                              c.green / 255.0f * a + back * (1 - a),
                              c.blue / 255.0f * a + back * (1 - a)};
                canvas.setpixel(x + xx, top + ph + 12 + y, v, 3);
            }
        Text(canvas, x + kSwatch + 10, top + ph + 28, HexColour(c), font, fontOk);
        Text(canvas, x + kSwatch + 10, top + ph + 50, DescribeColour(c), font, fontOk);
    }

    // Opaque 8-bit RGB, written by the caller like any other output.
    refhost::Frame picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float v[3];
            canvas.getpixel(x, y, v, 3);
            // Resizing can overshoot the 0 to 1 range, and the clamp keeps such values from
            // wrapping in uint8_t. 0.58 becomes 148.
            auto byte = [](float f) { return uint8_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 255)); };
            picture.at(x, y) = Pixel8 {255, byte(v[0]), byte(v[1]), byte(v[2])};
        }
    return picture;
}

}  // namespace tintpick

// Preview.cpp looks this symbol up by name and casts it to ComposePreviewFunction. No compiler
// checks that match across the library border, so the name, the signature and ComposePreviewCall
// must change on both sides together.
extern "C" __attribute__((visibility("default"))) void
TintpickComposePreview(const tintpick::ComposePreviewCall* call)
{
    *call->picture = tintpick::ComposePreview(*call->input, *call->resolved, *call->panels,
                                              *call->settings, *call->fontOk);
}
