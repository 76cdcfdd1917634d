// Sampler.cpp: the two disc samplers.
//
// The samplers give exactly the results, and make exactly the squareRoot
// calls, of visiting one position at a time; they are organised for speed:
//
// - Batches. A host call may change every floating-point register, so a
//   loop that calls squareRoot and adds to the sums in the same step has to
//   save and reload the sums around each call. The samplers first fetch the
//   square roots of a batch of positions, in scan order, and then add the
//   batch up.
// - Whole weights. Every position at least one pixel from the point weighs
//   exactly 1, and then each sum only adds whole numbers (channel bytes, or
//   1 for the weight). Adding whole numbers one by one to a double changes
//   nothing that one addition of their total would not, as long as every
//   partial sum is exact: while the sum itself is a whole number below 2^53,
//   or while it stays below the next power of two (there the spacing of
//   doubles does not change and is at most 1). Such weights are therefore
//   added as totals, counted in integers, and held pending while the rule
//   holds; where it does not, that sum takes the batch one value at a time.
//   The few other weights, near the point (or from an unusual host's
//   roots), are added one position at a time.
// - Runs. Along a row d^2 first falls and then rises, so the row's
//   positions inside the disc are one run of columns. Rows differ only in
//   dy^2, and d^2 grows with it, so of two rows' runs one always holds the
//   other. Each row's run is found by moving the previous row's ends, with
//   the disc's own test.

#include "Sampler.h"

namespace {

constexpr double kMinimumRadius = 0.5;
constexpr double kInt32Min      = -2147483648.0;
constexpr double kInt32Max      = 2147483647.0;

// Positions per batch. Channel totals of a batch are counted in 16-bit
// lanes, two channels to a 32-bit word.
constexpr int32_t kBatch = 256;
static_assert(255 * kBatch <= 0xFFFF);

// Below this every whole number is a double.
constexpr double kTwoTo53 = 9007199254740992.0;

// The scan square of a disc, in whole-pixel positions, bounds inclusive.
struct ScanSquare {
    int32_t firstColumn;
    int32_t lastColumn;
    int32_t firstRow;
    int32_t lastRow;
};

// One running sum, with whole numbers waiting to be added to it: the sum
// of one position at a time is `value` + `pending`, exactly, and stays so
// while `pending` is below `room` (see Room).
struct Sum {
    double value;
    int64_t pending;
    int64_t room;
};

// The five running sums of one sampling.
struct DiscSums {
    Sum weight;
    Sum alpha;
    Sum red;
    Sum green;
    Sum blue;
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



inline double
SquaredDistance(double x, int64_t column, double dy2)
{
    double dx = x - static_cast<double>(column);
    return dx * dx + dy2;
}



// A run of columns, bounds inclusive; empty when first > last.
struct Run {
    int64_t first;
    int64_t last;
};



// Moves `run` to the run of columns in [lowest, highest] inside the disc
// on a row with this dy^2; false when the row has none. On entry `run` is
// the run of an earlier row of the scan, or the whole range: either it
// holds this row's run or lies within it, so when its first column fails
// the test this row's run can only lie to its right.
inline bool
FindRun(double x, double dy2, double r2, int64_t lowest, int64_t highest, Run* run)
{
    auto inside   = [&](int64_t j) { return SquaredDistance(x, j, dy2) < r2; };
    int64_t first = run->first < lowest ? lowest : run->first > highest ? highest : run->first;
    if (inside(first)) {
        while (first > lowest && inside(first - 1))
            --first;
    } else {
        do
            ++first;
        while (first <= highest && !inside(first));
        if (first > highest)
            return false;
    }
    // The run is one interval holding `first`: from any column right of
    // it, its last column is found by moving towards it.
    int64_t last = run->last < first ? first : run->last > highest ? highest : run->last;
    if (inside(last)) {
        while (last < highest && inside(last + 1))
            ++last;
    } else {
        while (!inside(last))
            --last;
    }
    run->first = first;
    run->last  = last;
    return true;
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
    sums->alpha.value += static_cast<double>(p->alpha) * w;
    sums->red.value += static_cast<double>(p->red) * w;
    sums->green.value += static_cast<double>(p->green) * w;
    sums->blue.value += static_cast<double>(p->blue) * w;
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



// Settles the sums, then one reciprocal, and each mean truncated and packed.
uint32_t
Finish(DiscSums* pending)
{
    DiscSums sums = *pending;
    sums.weight.value += static_cast<double>(sums.weight.pending);
    sums.alpha.value += static_cast<double>(sums.alpha.pending);
    sums.red.value += static_cast<double>(sums.red.pending);
    sums.green.value += static_cast<double>(sums.green.pending);
    sums.blue.value += static_cast<double>(sums.blue.pending);
    if (!(sums.weight.value > 0.0))
        return 0;
    double inv = 1.0 / sums.weight.value;
    return Channel(sums.alpha.value * inv) | Channel(sums.red.value * inv) << 8
           | Channel(sums.green.value * inv) << 16 | Channel(sums.blue.value * inv) << 24;
}



// How much whole numbers may add up to, pending, before `value` + pending
// could differ from adding them one at a time: below 2^53 - value while
// value is a whole number, below the next power of two less value while it
// has a fraction; nothing for a value outside [0, 2^53).
inline int64_t
Room(double value)
{
    if (!(value >= 0.0 && value < kTwoTo53))
        return 0;
    double room;
    if (static_cast<double>(static_cast<int64_t>(value)) == value) {
        room = kTwoTo53 - value;
    } else {
        uint64_t bits;
        __builtin_memcpy(&bits, &value, sizeof bits);
        bits = ((bits >> 52) + 1) << 52;
        double next;
        __builtin_memcpy(&next, &bits, sizeof next);
        room = next - value;  // exact: both are multiples of value's spacing
    }
    // A whole number is below `room` exactly when it is below its ceiling.
    int64_t whole = static_cast<int64_t>(room);
    return static_cast<double>(whole) < room ? whole + 1 : whole;
}



// All five sums at 0, with room for every whole number below 2^53.
inline DiscSums
StartingSums()
{
    const Sum zero = {0.0, 0, int64_t{1} << 53};
    return {zero, zero, zero, zero, zero};
}



// Makes `value` the whole sum.
inline void
Settle(Sum* sum)
{
    sum->value += static_cast<double>(sum->pending);
    sum->pending = 0;
    sum->room    = Room(sum->value);
}



inline void
SettleAll(DiscSums* sums)
{
    Settle(&sums->weight);
    Settle(&sums->alpha);
    Settle(&sums->red);
    Settle(&sums->green);
    Settle(&sums->blue);
}



// Adds whole numbers totalling `total` to the sum, as one position at a
// time would; returns false, with nothing pending, when the caller has to
// add them one at a time itself.
inline bool
AddWholes(Sum* sum, int64_t total)
{
    int64_t pending = sum->pending + total;
    if (pending < sum->room) {
        sum->pending = pending;
        return true;
    }
    Settle(sum);
    if (total < sum->room) {
        sum->pending = total;
        return true;
    }
    return false;
}



// Adds byte `channel` of `count` pixels, 4 bytes apart, totalling `total`.
inline void
AddChannel(Sum* sum, uint32_t total, const uint8_t* pixels, int32_t count, int channel)
{
    if (AddWholes(sum, total))
        return;
    for (int32_t p = 0; p < count; ++p)
        sum->value += static_cast<double>(pixels[4 * p + channel]);
    sum->room = Room(sum->value);
}



// Adds `n` positions of weight 1, of which `count` are pixels, stored 4
// bytes apart from `pixels` on.
inline void
AddWholeWeights(DiscSums* sums, int32_t n, const uint8_t* pixels, int32_t count)
{
    if (!AddWholes(&sums->weight, n)) {
        for (int32_t k = 0; k < n; ++k)
            sums->weight.value += 1.0;
        sums->weight.room = Room(sums->weight.value);
    }
    if (count <= 0)
        return;
    // Bytes 0 and 2 (alpha, green) and bytes 1 and 3 (red, blue), each
    // counted in its own 16-bit lane.
    uint32_t alphaGreen = 0, redBlue = 0;
    for (int32_t p = 0; p < count; ++p) {
        uint32_t v;
        __builtin_memcpy(&v, pixels + 4 * p, sizeof v);
        alphaGreen += v & 0x00FF00FFu;
        redBlue += v >> 8 & 0x00FF00FFu;
    }
    AddChannel(&sums->alpha, alphaGreen & 0xFFFF, pixels, count, 0);
    AddChannel(&sums->red, redBlue & 0xFFFF, pixels, count, 1);
    AddChannel(&sums->green, alphaGreen >> 16, pixels, count, 2);
    AddChannel(&sums->blue, redBlue >> 16, pixels, count, 3);
}



// A batch holding weights other than 1 (the few positions less than one
// pixel from the point, or whatever an unusual host's roots give): from the
// first such position to the last, one position at a time; the weights of
// 1 on either side as above.
void
AddBatchNearPoint(DiscSums* sums, const double* roots, int32_t n, const uint8_t* pixels,
                  int32_t begin, int32_t end)
{
    // Positions [from, to) of the batch, all of weight 1.
    auto addWholes = [&](int32_t from, int32_t to) {
        int32_t first = from > begin ? from : begin;
        int32_t last  = to < end ? to : end;
        if (to > from)
            AddWholeWeights(sums, to - from, last > first ? pixels + 4 * (first - begin) : nullptr,
                            last - first);
    };
    int32_t from = 0, to = n;
    while (roots[from] >= 1.0)
        ++from;
    while (roots[to - 1] >= 1.0)
        --to;
    addWholes(0, from);
    // Plain doubles from here to `to`: the room is worked out after.
    Sum* all[] = {&sums->weight, &sums->alpha, &sums->red, &sums->green, &sums->blue};
    for (Sum* s : all) {
        s->value += static_cast<double>(s->pending);
        s->pending = 0;
    }
    for (int32_t k = from; k < to; ++k) {
        double w = Weight(roots[k]);
        sums->weight.value += w;
        if (k >= begin && k < end)
            AddPixel(sums, pixels + 4 * (k - begin), w);
    }
    SettleAll(sums);
    addWholes(to, n);
}



// Adds a batch of `n` positions with these square roots to the sums; of
// them, positions [begin, end) are pixels, stored 4 bytes apart from
// `pixels` on. `wholeWeights`: every root is at least 1, so every weight
// is exactly 1 ((3 - 2) * (1 * 1) at 1).
inline void
AddBatch(DiscSums* sums, const double* roots, bool wholeWeights, int32_t n,
         const uint8_t* pixels, int32_t begin, int32_t end)
{
    if (wholeWeights)
        AddWholeWeights(sums, n, pixels, end - begin);
    else
        AddBatchNearPoint(sums, roots, n, pixels, begin, end);
}

}  // namespace



uint32_t
SampleDiscSkipEmpty(HostInput* in, const ImageBuffer* layer, double radius,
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
    DiscSums sums             = StartingSums();
    const Run wholeRow        = {sq.firstColumn, sq.lastColumn};
    Run run                   = wholeRow;
    int32_t columns[kBatch];
    uint8_t counted[4 * kBatch];
    double roots[kBatch];
    for (int32_t i = sq.firstRow; i <= sq.lastRow; ++i) {
        double dy  = y - i;
        double dy2 = dy * dy;
        if (!FindRun(x, dy2, r2, sq.firstColumn, sq.lastColumn, &run)) {
            run = wholeRow;
            continue;
        }
        for (int64_t j = run.first; j <= run.last; j += kBatch) {
            const int32_t n       = run.last - j + 1 < kBatch ? int32_t(run.last - j + 1) : kBatch;
            const uint8_t* pixels = PixelAt(layer, j, i);
            // Opaque batches, the common case, need no sorting out. Alpha
            // minus 1 has its top bit set only for an alpha of 0.
            uint32_t transparent = 0;
            for (int32_t k = 0; k < n; ++k) {
                uint32_t v;
                __builtin_memcpy(&v, pixels + 4 * k, sizeof v);
                transparent |= (v & 0xFFu) - 1u;
            }
            if (!(transparent & 0x80000000u)) {
                bool whole = true;
                for (int32_t k = 0; k < n; ++k) {
                    roots[k] = squareRoot(SquaredDistance(x, j + k, dy2));
                    whole &= roots[k] >= 1.0;
                }
                AddBatch(&sums, roots, whole, n, pixels, 0, n);
                continue;
            }
            // The batch's pixels whose alpha is not 0, in column order.
            int32_t count = 0;
            for (int32_t k = 0; k < n; ++k) {
                columns[count] = k;
                __builtin_memcpy(counted + 4 * count, pixels + 4 * k, 4);
                count += pixels[4 * k] != 0;
            }
            bool whole = true;
            for (int32_t c = 0; c < count; ++c) {
                roots[c] = squareRoot(SquaredDistance(x, j + columns[c], dy2));
                whole &= roots[c] >= 1.0;
            }
            AddBatch(&sums, roots, whole, count, counted, 0, count);
        }
    }
    return Finish(&sums);
}



uint32_t
SampleDiscAll(HostInput* in, const ImageBuffer* layer, double radius, double x,
              double y)
{
    double r;
    ScanSquare sq;
    if (!PrepareDisc(radius, x, y, &r, &sq))
        return 0;
    if (sq.firstRow > sq.lastRow)
        return 0;

    SquareRootProc squareRoot = in->utilities->squareRoot;
    double r2                 = r * r;
    DiscSums sums             = StartingSums();
    const Run wholeRow        = {sq.firstColumn, sq.lastColumn};
    Run run                   = wholeRow;
    double roots[kBatch];
    // 64-bit counters: a last bound of INT32_MAX must not overflow the loop.
    for (int64_t i = sq.firstRow; i <= sq.lastRow; ++i) {
        double dy      = y - static_cast<double>(i);
        double dy2     = dy * dy;
        if (!FindRun(x, dy2, r2, sq.firstColumn, sq.lastColumn, &run)) {
            run = wholeRow;
            continue;
        }
        bool rowInside = i >= 0 && i < layer->height;
        for (int64_t j = run.first; j <= run.last; j += kBatch) {
            const int32_t n = run.last - j + 1 < kBatch ? int32_t(run.last - j + 1) : kBatch;
            bool whole = true;
            for (int32_t k = 0; k < n; ++k) {
                roots[k] = squareRoot(SquaredDistance(x, j + k, dy2));
                whole &= roots[k] >= 1.0;
            }
            // Batch positions [begin, end) are pixels of the layer; the
            // others add their weight alone.
            int32_t begin = n, end = n;
            if (rowInside && j < layer->width && j + n > 0) {
                begin = j < 0 ? int32_t(-j) : 0;
                end   = j + n > layer->width ? int32_t(layer->width - j) : n;
            }
            const uint8_t* pixels = begin < end ? PixelAt(layer, j + begin, i) : nullptr;
            AddBatch(&sums, roots, whole, n, pixels, begin, end);
        }
    }
    return Finish(&sums);
}
