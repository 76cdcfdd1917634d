// tintpick-samplegen: draws the sample pictures the documents' examples use.
//
// A 640 x 360 RGBA picture made from nothing but arithmetic, so that it can
// ship with the project and be made again byte for byte: a sky gradient, a
// sun, two hills, and a band at the bottom whose alpha ramps from 0 to 255
// with vivid colour stored under it, where the averaging modes that skip or
// count transparent pixels differ. With --frames, a sequence of the same
// picture in which the sun rises from the left and crosses to the right.
//
// Usage: tintpick-samplegen OUTPUT.png
//        tintpick-samplegen --frames N PATTERN    (PATTERN as printf's, %04d)

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth  = 640;
constexpr int kHeight = 360;

struct Rgba {
    double r, g, b, a;
};

Rgba
Mix(Rgba x, Rgba y, double t)
{
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
            x.a + (y.a - x.a) * t};
}

// Coverage of a disc edge, antialiased over one pixel.
double
Disc(double x, double y, double cx, double cy, double radius)
{
    double d = std::hypot(x - cx, y - cy);
    return std::clamp(radius - d + 0.5, 0.0, 1.0);
}

struct Point {
    double x, y;
};

Rgba
PixelAt(int px, int py, Point sun)
{
    double x = px + 0.5, y = py + 0.5;
    Rgba sky = Mix({0.10, 0.18, 0.45, 1}, {0.98, 0.62, 0.30, 1}, y / kHeight);
    Rgba c   = sky;
    c = Mix(c, {1.00, 0.86, 0.25, 1}, Disc(x, y, sun.x, sun.y, 58));  // sun
    c = Mix(c, {0.16, 0.45, 0.22, 1}, Disc(x, y, 150, 420, 190));  // far hill
    c = Mix(c, {0.30, 0.62, 0.20, 1}, Disc(x, y, 430, 470, 200));  // near hill
    c = Mix(c, {0.85, 0.15, 0.20, 1}, Disc(x, y, 250, 215, 26));   // red ball
    if (y > 300) {
        // Stripes of saturated colour whose alpha rises left to right.
        static const Rgba stripes[] = {{1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}};
        Rgba s = stripes[(px / 16) % 3];
        s.a    = std::clamp((x - 40) / (kWidth - 80), 0.0, 1.0);
        c      = s;
    }
    return c;
}

bool
Draw(const char* path, Point sun)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            Rgba c     = PixelAt(x, y, sun);
            uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
            double v[] = {c.r, c.g, c.b, c.a};
            for (int k = 0; k < 4; ++k)
                p[k] = uint8_t(std::lround(std::clamp(v[k], 0.0, 1.0) * 255));
        }
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec imageSpec(kWidth, kHeight, 4, OIIO::TypeDesc::UINT8);
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    if (!out || !out->open(path, imageSpec) || !out->write_image(OIIO::TypeDesc::UINT8, pixels.data())
        || !out->close()) {
        std::fprintf(stderr, "cannot write %s: %s\n", path, OIIO::geterror().c_str());
        return false;
    }
    return true;
}

}  // namespace

int
main(int argc, char** argv)
{
    if (argc == 2)
        return Draw(argv[1], {470, 120}) ? 0 : 1;
    int frames = argc == 4 && std::strcmp(argv[1], "--frames") == 0 ? std::atoi(argv[2]) : 0;
    if (frames < 2 || frames > 9999) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n       %s --frames N PATTERN (2 to 9999 frames)\n",
                     argv[0], argv[0]);
        return 2;
    }
    // Frame 1 has the sun low on the left, the last frame has it on the
    // right where the single picture has it, along a shallow arc.
    for (int f = 1; f <= frames; ++f) {
        double t = double(f - 1) / (frames - 1);
        Point sun{130 + 340 * t, 120 + 90 * (1 - t) * (1 - t)};
        char path[4096];
        std::snprintf(path, sizeof path, argv[3], f);
        if (!Draw(path, sun))
            return 1;
    }
    return 0;
}
