// ReferenceSampler.cpp: the disc samplers, one position at a time. Built
// with -ffp-contract=off, as the module is.

#include "ReferenceSampler.h"

namespace {

constexpr double kMinimumRadius = 0.5;
constexpr double kInt32Min      = -2147483648.0;
constexpr double kInt32Max      = 2147483647.0;

// The scan square of a disc, in whole-pixel positions, bounds inclusive.
struct ScanSquare {
    int32_t firstColumn;
    int32_t lastColumn;
    int32_t firstRow;
    int32_t lastRow;
};

// Running sums of one sampling.
struct DiscSums {
    double weight;
    double alpha;
    double red;
    double green;
    double blue;
};



// R, raised to the minimum, and the scan square: x - E to x + E and
// y - E to y + E with E = trunc(R + 1), each bound truncated toward zero.
// Returns false when any of it would not fit an int32.
bool
PrepareDisc(double radius, double x, double y, double* r, ScanSquare* square)
{
    if (!__builtin_isfinite(radius) || !__builtin_isfinite(x)
        || !__builtin_isfinite(y))
        return false;
    *r = radius < kMinimumRadius ? kMinimumRadius : radius;
    double extentReal = *r + 1.0;
    if (!(extentReal <= kInt32Max))
        return false;
    double extent  = static_cast<double>(static_cast<int32_t>(extentReal));
    double bounds[4] = {x - extent, x + extent, y - extent, y + extent};
    for (double b : bounds)
        if (!(b > kInt32Min - 1.0 && b < kInt32Max + 1.0))
            return false;
    square->firstColumn = static_cast<int32_t>(bounds[0]);
    square->lastColumn  = static_cast<int32_t>(bounds[1]);
    square->firstRow    = static_cast<int32_t>(bounds[2]);
    square->lastRow     = static_cast<int32_t>(bounds[3]);
    return true;
}



inline int32_t
LimitToLayer(int32_t bound, int32_t size)
{
    if (bound <= 0)
        return 0;
    return bound < size - 1 ? bound : size - 1;
}



// The weight of distance t: 0 at the point, smooth to 1 at one pixel.
inline double
Weight(double t)
{
    if (t < 0.0)
        return 0.0;
    if (t > 1.0)
        return 1.0;
    return (3.0 - 2.0 * t) * (t * t);
}



inline const uint8_t*
PixelAt(const ImageBuffer* layer, int64_t column, int64_t row)
{
    return layer->data + static_cast<ptrdiff_t>(row) * layer->rowBytes
           + static_cast<ptrdiff_t>(column) * 4;
}



inline void
AddPixel(DiscSums* sums, const uint8_t* pixel, double w)
{
    const Pixel8* p = reinterpret_cast<const Pixel8*>(pixel);
    sums->alpha += static_cast<double>(p->alpha) * w;
    sums->red += static_cast<double>(p->red) * w;
    sums->green += static_cast<double>(p->green) * w;
    sums->blue += static_cast<double>(p->blue) * w;
}



inline uint32_t
Channel(double v)
{
    if (v > 255.0)
        return 255;
    if (v < 0.0)
        return 0;
    return static_cast<uint32_t>(v);
}



// One reciprocal, then each mean truncated and packed.
uint32_t
Finish(const DiscSums& sums)
{
    if (!(sums.weight > 0.0))
        return 0;
    double inv = 1.0 / sums.weight;
    return Channel(sums.alpha * inv) | Channel(sums.red * inv) << 8
           | Channel(sums.green * inv) << 16 | Channel(sums.blue * inv) << 24;
}

}  // namespace



uint32_t
ReferenceSampleDiscSkipEmpty(HostInput* in, const ImageBuffer* layer, double radius,
                             double x, double y)
{
    double r;
    ScanSquare sq;
    if (!PrepareDisc(radius, x, y, &r, &sq))
        return 0;
    if (layer->width < 1 || layer->height < 1)
        return 0;
    sq.firstColumn = LimitToLayer(sq.firstColumn, layer->width);
    sq.lastColumn  = LimitToLayer(sq.lastColumn, layer->width);
    sq.firstRow    = LimitToLayer(sq.firstRow, layer->height);
    sq.lastRow     = LimitToLayer(sq.lastRow, layer->height);
    if (sq.firstRow > sq.lastRow)
        return 0;

    SquareRootProc squareRoot = in->utilities->squareRoot;
    double r2                 = r * r;
    DiscSums sums             = {};
    for (int32_t i = sq.firstRow; i <= sq.lastRow; ++i) {
        double dy  = y - i;
        double dy2 = dy * dy;
        const uint8_t* pixel = PixelAt(layer, sq.firstColumn, i);
        for (int32_t j = sq.firstColumn; j <= sq.lastColumn; ++j, pixel += 4) {
            if (pixel[0] == 0)
                continue;
            double dx = x - j;
            double d2 = dx * dx + dy2;
            if (!(d2 < r2))
                continue;
            double w = Weight(squareRoot(d2));
            sums.weight += w;
            AddPixel(&sums, pixel, w);
        }
    }
    return Finish(sums);
}



uint32_t
ReferenceSampleDiscAll(HostInput* in, const ImageBuffer* layer, double radius,
                       double x, double y)
{
    double r;
    ScanSquare sq;
    if (!PrepareDisc(radius, x, y, &r, &sq))
        return 0;
    if (sq.firstRow > sq.lastRow)
        return 0;

    SquareRootProc squareRoot = in->utilities->squareRoot;
    double r2                 = r * r;
    DiscSums sums             = {};
    // 64-bit counters: a last bound of INT32_MAX must not overflow the loop.
    for (int64_t i = sq.firstRow; i <= sq.lastRow; ++i) {
        double dy      = y - static_cast<double>(i);
        double dy2     = dy * dy;
        bool rowInside = i >= 0 && i < layer->height;
        for (int64_t j = sq.firstColumn; j <= sq.lastColumn; ++j) {
            double dx = x - static_cast<double>(j);
            double d2 = dx * dx + dy2;
            if (!(d2 < r2))
                continue;
            double w = Weight(squareRoot(d2));
            sums.weight += w;
            if (rowInside && j >= 0 && j < layer->width)
                AddPixel(&sums, PixelAt(layer, j, i), w);
        }
    }
    return Finish(sums);
}
