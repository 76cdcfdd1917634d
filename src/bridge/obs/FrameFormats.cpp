// FrameFormats.cpp: the formats' layouts, and the conversions over them.

#include "FrameFormats.h"

#include "bridge/common/RgbaRows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tintpick::obs {

namespace tb = tintpick::bridge;

namespace {

// Where one component's samples lie: its plane, the byte offset of the
// first and the bytes from one to the next along a row of its grid.
struct Component {
    // Signed, so that -1 can stand for a missing component. PlaneRow uses it as an index and must
    // not be called with -1.
    int8_t plane   = -1;  // -1: the format has no such component
    // Both this and the step count bytes, not samples: neighbouring samples of a plane of 16-bit
    // words are 2 apart.
    uint8_t offset = 0;
    uint8_t step   = 1;
};

// A YUV format: sample size and depth, chroma subsampling (as shifts), the
// components.
struct YuvLayout {
    // The number of bits that carry the code. It sets the size of the conversion tables and the
    // mask in Sample, 1024 entries for 10 bits.
    uint8_t bits  = 8;
    uint8_t shift = 0;  // the sample's place in its 16-bit word (P010: 6)
    uint8_t bytes = 1;
    // Chroma shifts across and down: 1 halves the grid in that direction, 0 leaves it full. With
    // both at 1, a chroma sample serves a block of 2 x 2 pixels.
    uint8_t sx = 0, sy = 0;
    Component y, u, v, a;
};

// The fields are bits, shift, bytes, sx, sy, then Y, U, V and alpha as plane, offset and step.
// Here U and V alternate in plane 1: the chroma sample at column 3 has its U at byte 6 and its V
// at byte 7.
constexpr YuvLayout kNV12 {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 2}, {1, 1, 2}, {}};
constexpr YuvLayout kI420 {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
constexpr YuvLayout kI422 {8, 0, 1, 1, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
constexpr YuvLayout kI444 {8, 0, 1, 0, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
// All in one plane, four bytes for two pixels: Y at bytes 0 and 2, V at 1, U at 3. The next two
// formats differ only in these offsets.
constexpr YuvLayout kYVYU {8, 0, 1, 1, 0, {0, 0, 2}, {0, 3, 4}, {0, 1, 4}, {}};
constexpr YuvLayout kYUY2 {8, 0, 1, 1, 0, {0, 0, 2}, {0, 1, 4}, {0, 3, 4}, {}};
constexpr YuvLayout kUYVY {8, 0, 1, 1, 0, {0, 1, 2}, {0, 0, 4}, {0, 2, 4}, {}};
// The alpha plane has a sample for each pixel, also where the chroma is halved.
constexpr YuvLayout kI40A {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
constexpr YuvLayout kI42A {8, 0, 1, 1, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
constexpr YuvLayout kYUVA {8, 0, 1, 0, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
// OBS's AYUV holds the bytes V, U, Y, A.
constexpr YuvLayout kAYUV {8, 0, 1, 0, 0, {0, 2, 4}, {0, 1, 4}, {0, 0, 4}, {0, 3, 4}};
// The code lies in the low bits of its 16-bit word, so the shift is 0 and just the step grows to
// 2.
constexpr YuvLayout kI010 {10, 0, 2, 1, 1, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
// Here the code lies in the high bits: 512 is stored as 512 << 6, which is 32768. U and V
// alternate as in NV12, with twice the bytes.
constexpr YuvLayout kP010 {10, 6, 2, 1, 1, {0, 0, 2}, {1, 0, 4}, {1, 2, 4}, {}};
constexpr YuvLayout kI210 {10, 0, 2, 1, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
constexpr YuvLayout kI412 {12, 0, 2, 0, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
constexpr YuvLayout kYA2L {12, 0, 2, 0, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 0, 2}};

// The frame's conversion as tables in 16.16 fixed point: a code's share of
// R, G and B on the 8-bit scale (the matrix's constant in Y's table), and
// an 8-bit channel's share of Y, Cb and Cr in codes (the inverse's constant
// beside them), with the frame's range in codes.
using Share = std::array<int32_t, 3>;
constexpr int32_t kOne = 1 << 16;

// Made anew for each read and each write from the frame's own matrix and range. The tables split
// the matrix product by component, so a pixel costs a few look-ups and additions and no
// multiplication.
struct Conversion {
    std::vector<Share> fromY, fromU, fromV;
    std::array<std::array<Share, 256>, 3> toYuv;  // by channel R, G, B
    Share toYuvConstant {};
    std::array<int32_t, 3> low {}, high {};  // the frame's range in codes, per Y, Cb, Cr
};

// Rounds to the nearest 1/65536. The result has to fit 32 bits, so the value must stay below 32768
// in size; 12-bit codes, up to 4095, leave room for that.
int32_t
Fixed(double v)
{
    return int32_t(std::lround(v * kOne));
}

// Builds both directions at once. The matrix works on components from 0 to 1, so codes are divided
// by the highest code on the way in and multiplied by it on the way out.
Conversion
MakeConversion(const obs_source_frame& f, int bits)
{
    Conversion c;
    const double codes = double((1 << bits) - 1);
    double low[3], high[3];
    for (int i = 0; i < 3; ++i) {
        // A full-range frame ignores its range arrays. Otherwise a minimum of 16/255 at 8 bits
        // gives a lowest code of 16.
        low[i]  = f.full_range ? 0.0 : f.color_range_min[i];
        high[i] = f.full_range ? 1.0 : f.color_range_max[i];
        c.low[size_t(i)]  = int32_t(std::lround(low[i] * codes));
        c.high[size_t(i)] = int32_t(std::lround(high[i] * codes));
    }
    const float* m = f.color_matrix;  // rows R, G, B of (Y, Cb, Cr, 1)
    const size_t n = size_t(1) << bits;
    c.fromY.resize(n);
    c.fromU.resize(n);
    c.fromV.resize(n);
    for (size_t code = 0; code < n; ++code) {
        // A code outside the frame's range reads as the nearest end of it: with a lowest code of
        // 16, code 5 gives the same shares as 16.
        const double y = std::clamp(double(code) / codes, low[0], high[0]);
        const double u = std::clamp(double(code) / codes, low[1], high[1]);
        const double v = std::clamp(double(code) / codes, low[2], high[2]);
        for (size_t ch = 0; ch < 3; ++ch) {
            // On the 8-bit scale, with the half for rounding in Y's share.
            c.fromY[code][ch] = Fixed((m[4 * ch] * y + m[4 * ch + 3]) * 255.0 + 0.5);
            // The half for rounding is left out of the chroma shares, since the three shares are
            // added and it may count only once.
            c.fromU[code][ch] = Fixed(m[4 * ch + 1] * u * 255.0);
            c.fromV[code][ch] = Fixed(m[4 * ch + 2] * v * 255.0);
        }
    }
    // The inverse of the 3 x 3 part, in double precision.
    double a[3][3];
    // The fourth column, the constant, is left out here and brought back in toYuvConstant.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            a[r][k] = m[4 * r + k];
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1])
                       - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                       + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // Written as a negated comparison so that a NaN determinant, for which any comparison is
    // false, is refused as well.
    if (!(std::fabs(det) > 1e-12))
        throw std::runtime_error("the frame's colour matrix cannot be inverted");
    double inv[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            // Taking the next two rows and columns in a circle gives each cofactor its sign
            // without a separate step, and using k for rows and r for columns transposes it. For r
            // = 0, k = 1 this is a[2][1] * a[0][2] - a[2][2] * a[0][1].
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][k] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    // RGB is the matrix times YUV plus the constants, so YUV is the inverse times RGB minus the
    // inverse times the constants. That last part is the same for every pixel and is kept apart
    // from the tables.
    for (int r = 0; r < 3; ++r)
        c.toYuvConstant[size_t(r)]
            = Fixed(-(inv[r][0] * m[3] + inv[r][1] * m[7] + inv[r][2] * m[11]) * codes);
    // The channel is 8 bits whatever the format's depth, so it is divided by 255 and then scaled
    // to the format's own codes.
    for (size_t ch = 0; ch < 3; ++ch)
        for (int value = 0; value < 256; ++value)
            for (size_t r = 0; r < 3; ++r)
                c.toYuv[ch][size_t(value)][r] = Fixed(inv[r][ch] * value / 255.0 * codes);
    return c;
}



inline uint8_t
ToByte(float v)
{
    // The half makes the cut to an integer round to nearest: 0.5 becomes 127.5 + 0.5, which is
    // 128.
    return uint8_t(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f);
}



// A 16.16 sum on the 8-bit scale (its rounding half included), as a byte.
inline uint32_t
Byte(int32_t fixed)
{
    // Sums can fall outside the byte, as strong chroma on very dark or bright luma does. The shift
    // keeps the sign, so a negative sum ends at 0 and one over 255 at 255.
    return uint32_t(std::min(std::max(fixed >> 16, 0), 255));
}



// Reads one code, with the layout known at compile time so that the choice of width costs nothing
// per pixel. The offset is in bytes.
template <YuvLayout L>
inline unsigned
Sample(const uint8_t* p, size_t offset)
{
    if constexpr (L.bytes == 1) {
        return p[offset];
    } else {
        uint16_t v;
        std::memcpy(&v, p + offset, 2);
        // The mask drops bits outside the code. It also keeps the result within the tables, which
        // have exactly 1 << bits entries and are indexed without a check.
        return unsigned(v >> L.shift) & ((1u << L.bits) - 1);
    }
}



// The reverse of Sample. The code must already fit the layout's bits, since nothing is masked
// here; the bits of the word beside the code become 0.
template <YuvLayout L>
inline void
Store(uint8_t* p, size_t offset, unsigned code)
{
    if constexpr (L.bytes == 1) {
        p[offset] = uint8_t(code);
    } else {
        uint16_t v = uint16_t(code << L.shift);
        std::memcpy(p + offset, &v, 2);
    }
}



// The row is counted in the component's own grid, so callers shift it for subsampled chroma. The
// pointer is writable even from a const frame, and the write functions rely on the same routine.
inline uint8_t*
PlaneRow(const obs_source_frame& f, const Component& c, int32_t y)
{
    return f.data[c.plane] + size_t(y) * f.linesize[c.plane];
}



// Converts into the effect's layout, top row first whatever the frame's order. The loops run over
// the size of `into`, so it must be the frame's size.
template <YuvLayout L>
void
ReadYuv(const obs_source_frame& f, refhost::Frame& into)
{
    const Conversion c = MakeConversion(f, L.bits);
    const int32_t w = into.width(), h = into.height();
    constexpr unsigned kAlphaCodes = (1u << L.bits) - 1;
    // Locals, so that the stores into the frame (bytes, which may alias
    // anything) do not make the compiler load the tables' places again.
    const Share* const fromY = c.fromY.data();
    const Share* const fromU = c.fromU.data();
    const Share* const fromV = c.fromV.data();
    // A band writes only its own rows of `into` and otherwise just reads the frame and the tables,
    // so the bands do not depend on each other.
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            // A flipped frame stores its bottom row first: of 1080 rows, row 0 of the picture is
            // stored row 1079. The chroma row follows from the stored row, so 5 with a shift of 1
            // uses chroma row 2.
            const int32_t row = f.flip ? h - 1 - y : y;
            const uint8_t* const py = PlaneRow(f, L.y, row);
            const uint8_t* const pu = PlaneRow(f, L.u, row >> L.sy);
            const uint8_t* const pv = PlaneRow(f, L.v, row >> L.sy);
            const uint8_t* const pa = L.a.plane >= 0 ? PlaneRow(f, L.a, row) : nullptr;
            auto* const out = reinterpret_cast<std::byte*>(into.row(y).data());
            // Each chroma sample's share once, for the pixels of its block.
            for (int32_t x0 = 0, cx = 0; x0 < w; x0 += 1 << L.sx, ++cx) {
                // The chroma is used as it is for the whole block, with no blending between
                // neighbouring samples.
                const Share ru = fromU[Sample<L>(pu, size_t(cx) * L.u.step + L.u.offset)];
                const Share rv = fromV[Sample<L>(pv, size_t(cx) * L.v.step + L.v.offset)];
                const int32_t cr = ru[0] + rv[0], cg = ru[1] + rv[1], cb = ru[2] + rv[2];
                // With an odd width the last block has a single column: 5 pixels make blocks of 2,
                // 2 and 1.
                const int32_t end = std::min(w, x0 + (1 << L.sx));
                for (int32_t x = x0; x < end; ++x) {
                    const Share ry = fromY[Sample<L>(py, size_t(x) * L.y.step + L.y.offset)];
                    uint32_t alpha = 255;
                    if constexpr (L.a.plane >= 0) {
                        const unsigned a = Sample<L>(pa, size_t(x) * L.a.step + L.a.offset);
                        // Deeper alpha is brought to 8 bits with rounding: of 4095, 2048 becomes
                        // (522240 + 2047) / 4095, which is 128.
                        alpha = L.bits == 8 ? a : (a * 255 + kAlphaCodes / 2) / kAlphaCodes;
                    }
                    // The effect's pixel as its little-endian word: A, R, G, B.
                    const uint32_t word = alpha | Byte(ry[0] + cr) << 8 | Byte(ry[1] + cg) << 16
                                          | Byte(ry[2] + cb) << 24;
                    // Copied byte by byte in meaning, since `out` is addressed as bytes; the
                    // word's order makes alpha the first of the four.
                    std::memcpy(out + 4 * size_t(x), &word, 4);
                }
            }
        }
    });
}



inline bool
Same(const Pixel8& a, const Pixel8& b)
{
    return refhost::Packed(a) == refhost::Packed(b);
}



// Writes back only what the effect changed. Going to RGB and back loses precision, so a pixel
// equal to its original keeps its stored luma and alpha, and a block with no changed pixel keeps
// its chroma. Without an original everything is written.
template <YuvLayout L>
void
WriteYuv(const refhost::Frame& result, const refhost::Frame* original, obs_source_frame& f)
{
    const Conversion c = MakeConversion(f, L.bits);
    const int32_t w = result.width(), h = result.height();
    constexpr int32_t kRows = 1 << L.sy, kCols = 1 << L.sx;
    constexpr unsigned kCodes = (1u << L.bits) - 1;
    // Rounded up, so that an odd last row has a block of its own: 5 rows with a shift of 1 make 3
    // blocks.
    const int32_t blockRows = (h + kRows - 1) >> L.sy;
    // Adds the half, drops the fraction and holds the code to the frame's range, so a
    // limited-range frame gets no code outside its limits.
    auto code = [&](int32_t fixed, size_t component) {
        return unsigned(std::clamp((fixed + kOne / 2) >> 16, c.low[component], c.high[component]));
    };
    // The height is rounded up to whole blocks, so 5 rows are shared out as 6. The rows past the
    // picture are left out further down.
    tb::ForRowBands(w, blockRows << L.sy, [&](int32_t b0, int32_t b1) {
        // A band may begin or end inside a block, and two bands must not write the same chroma.
        // The band that holds a block's first row takes it whole: with bands 0 to 3 and 3 to 6 and
        // a shift of 1, the first takes blocks 0 and 1, the second skips 1 and takes 2.
        for (int32_t by = b0 >> L.sy; by < (b1 + kRows - 1) >> L.sy && by < blockRows; ++by) {
            if ((by << L.sy) < b0)
                continue;  // the band before this one holds it
            // The last block of an odd height has one row, and the pointers of its second row stay
            // null and unused.
            const int32_t firstRow = by << L.sy, rows = std::min(kRows, h - firstRow);
            uint8_t* pu = PlaneRow(f, L.u, (f.flip ? h - 1 - firstRow : firstRow) >> L.sy);
            uint8_t* pv = PlaneRow(f, L.v, (f.flip ? h - 1 - firstRow : firstRow) >> L.sy);
            uint8_t* py[kRows] {};
            uint8_t* pa[kRows] {};
            const Pixel8* res[kRows] {};
            const Pixel8* orig[kRows] {};
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t y = firstRow + r, stored = f.flip ? h - 1 - y : y;
                py[r]   = PlaneRow(f, L.y, stored);
                pa[r]   = L.a.plane >= 0 ? PlaneRow(f, L.a, stored) : nullptr;
                res[r]  = result.row(y).data();
                orig[r] = original != nullptr ? original->row(y).data() : nullptr;
            }
            for (int32_t x0 = 0, bx = 0; x0 < w; x0 += kCols, ++bx) {
                const int32_t cols = std::min(kCols, w - x0);
                // The sums stay within 32 bits: four pixels of 10-bit codes come to at most about
                // 4 x 1023 x 65536, some 268 million.
                int32_t su = 0, sv = 0;
                bool changed = false;
                for (int32_t r = 0; r < rows; ++r)
                    for (int32_t x = x0; x < x0 + cols; ++x) {
                        const Pixel8& p = res[r][x];
                        const Share& sr = c.toYuv[0][p.red];
                        const Share& sg = c.toYuv[1][p.green];
                        const Share& sb = c.toYuv[2][p.blue];
                        // Summed before the comparison below, so that unchanged pixels count too.
                        // The chroma sample is shared, and a mean of the changed pixels alone
                        // would tint their neighbours.
                        su += sr[1] + sg[1] + sb[1];
                        sv += sr[2] + sg[2] + sb[2];
                        if (orig[r] != nullptr && Same(p, orig[r][x]))
                            continue;
                        changed = true;
                        Store<L>(py[r], size_t(x) * L.y.step + L.y.offset,
                                 code(sr[0] + sg[0] + sb[0] + c.toYuvConstant[0], 0));
                        if constexpr (L.a.plane >= 0)
                            Store<L>(pa[r], size_t(x) * L.a.step + L.a.offset,
                                     L.bits == 8 ? p.alpha : (p.alpha * kCodes + 127) / 255);
                    }
                // One changed pixel is enough to write the block's chroma anew. With none, the
                // stored samples stay as they came and do not drift from rounding.
                if (!changed)
                    continue;
                // The pixels really present, 4 in a full 2 x 2 block but 2 or 1 at an odd edge, so
                // that the mean is right there too.
                const int32_t count = rows * cols;
                // The constant belongs to a single sample, so it is added after the division.
                // Where it comes to 128 codes, a grey block, whose sum is near 0, is stored as
                // 128.
                Store<L>(pu, size_t(bx) * L.u.step + L.u.offset, code(su / count + c.toYuvConstant[1], 1));
                Store<L>(pv, size_t(bx) * L.v.step + L.v.offset, code(sv / count + c.toYuvConstant[2], 2));
            }
        }
    });
}



// The packed RGB formats. The effect's pixel, as the little-endian word
// the contract reads it as, holds A, R, G, B from its low byte up; RGBA's
// bytes are that word turned by a byte, BGRA's that word's bytes reversed.
enum class Rgb { Rgba, Bgra, Bgrx, Bgr3 };

// In words, RGBA bytes read as 0xAABBGGRR, and turning that left by 8 gives 0xBBGGRRAA, whose
// bytes are A, R, G, B. BGRA bytes read as 0xAARRGGBB, and reversing them gives the same word.
template <Rgb K>
inline uint32_t
FromWord(uint32_t stored)
{
    if constexpr (K == Rgb::Rgba)
        return std::rotl(stored, 8);
    else if constexpr (K == Rgb::Bgra)
        return __builtin_bswap32(stored);
    else
        return __builtin_bswap32(stored) | 0xFFu;  // BGRX: alpha 255
}

template <Rgb K>
void
ReadRgbRows(const obs_source_frame& f, refhost::Frame& into)
{
    const int32_t w = into.width(), h = into.height();
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const uint8_t* src = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
            auto* out = reinterpret_cast<uint8_t*>(into.row(y).data());
            for (int32_t x = 0; x < w; ++x) {
                if constexpr (K == Rgb::Bgr3) {
                    const uint8_t* p = src + 3 * size_t(x);
                    // Three bytes to a pixel, so they are taken singly: reading a whole word at
                    // the last pixel could go past the end of the row.
                    const uint8_t pixel[4] = {255, p[2], p[1], p[0]};
                    std::memcpy(out + 4 * size_t(x), pixel, 4);
                } else {
                    uint32_t word;
                    // memcpy, since a row need not start on a 4-byte boundary.
                    std::memcpy(&word, src + 4 * size_t(x), 4);
                    word = FromWord<K>(word);
                    std::memcpy(out + 4 * size_t(x), &word, 4);
                }
            }
        }
    });
}

// Takes no original, unlike the YUV and grey writers: only the order of bytes changes, so an
// unchanged pixel gets back exactly the colour bytes it had.
template <Rgb K>
void
WriteRgbRows(const refhost::Frame& result, obs_source_frame& f)
{
    const int32_t w = result.width(), h = result.height();
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* dst = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
            const auto* in = reinterpret_cast<const uint8_t*>(result.row(y).data());
            for (int32_t x = 0; x < w; ++x) {
                uint32_t word;
                std::memcpy(&word, in + 4 * size_t(x), 4);
                if constexpr (K == Rgb::Rgba) {
                    // Undoes the turn made in FromWord.
                    word = std::rotr(word, 8);
                    std::memcpy(dst + 4 * size_t(x), &word, 4);
                } else if constexpr (K == Rgb::Bgra) {
                    word = __builtin_bswap32(word);
                    std::memcpy(dst + 4 * size_t(x), &word, 4);
                } else if constexpr (K == Rgb::Bgrx) {
                    // B, G, R; the fourth byte is the frame's own.
                    word = __builtin_bswap32(word);
                    std::memcpy(dst + 4 * size_t(x), &word, 3);
                } else {
                    word = __builtin_bswap32(word);
                    // The fourth byte of the word is the alpha, which would land on the next
                    // pixel's blue, so just three are copied.
                    std::memcpy(dst + 3 * size_t(x), &word, 3);
                }
            }
        }
    });
}



void
ReadGrey(const obs_source_frame& f, refhost::Frame& into)
{
    const int32_t w = into.width(), h = into.height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
        Pixel8* out = into.row(y).data();
        for (int32_t x = 0; x < w; ++x) {
            // Limited grey is stretched from 16 to 235 onto 0 to 255: 16 gives 0, 235 gives 255
            // and 126 gives 128. Codes beyond those ends are held by ToByte.
            uint8_t g = f.full_range ? src[x]
                                     : ToByte((float(src[x]) - 16.f) / 219.f);
            out[x] = refhost::MakePixel(255, g, g, g);
        }
    }
}



void
WriteGrey(const refhost::Frame& result, const refhost::Frame* original, obs_source_frame& f)
{
    const int32_t w = result.width(), h = result.height();
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* dst = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
        for (int32_t x = 0; x < w; ++x) {
            const Pixel8& p = result.at(x, y);
            // Keeps the stored sample, so a code below 16 or above 235 in a limited frame survives
            // where the effect did nothing.
            if (original != nullptr && Same(p, original->at(x, y)))
                continue;
            // The weights add up to 1, so a grey pixel keeps its level and only colour the effect
            // brought in is weighed down to one value.
            float luma = (0.2126f * p.red + 0.7152f * p.green + 0.0722f * p.blue) / 255.f;
            // The limited branch reverses the stretch in ReadGrey: a luma of 1 gives 16 + 219,
            // which is 235, and 0 gives 16.
            dst[x] = f.full_range ? ToByte(luma) : uint8_t(16.f + std::clamp(luma, 0.f, 1.f) * 219.f + 0.5f);
        }
    }
}

}  // namespace



// The list has to match the cases of ReadFrame and WriteFrame, which throw for any other format.
// The filter asks here before it reads a frame and again before it blanks one.
bool
Supported(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_I420: case VIDEO_FORMAT_NV12: case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_YUY2: case VIDEO_FORMAT_UYVY: case VIDEO_FORMAT_RGBA:
    case VIDEO_FORMAT_BGRA: case VIDEO_FORMAT_BGRX: case VIDEO_FORMAT_Y800:
    case VIDEO_FORMAT_I444: case VIDEO_FORMAT_BGR3: case VIDEO_FORMAT_I422:
    case VIDEO_FORMAT_I40A: case VIDEO_FORMAT_I42A: case VIDEO_FORMAT_YUVA:
    case VIDEO_FORMAT_AYUV: case VIDEO_FORMAT_I010: case VIDEO_FORMAT_P010:
    case VIDEO_FORMAT_I210: case VIDEO_FORMAT_I412: case VIDEO_FORMAT_YA2L: return true;
    default: return false;
    }
}



std::string
FormatName(video_format format)
{
    const char* name = get_video_format_name(format);
    // A format without a name is given by its number, so the message still tells which one it was.
    return name != nullptr ? name : "format " + std::to_string(int(format));
}



// Has to agree with the layouts that have an alpha component and with the RGB writers that store
// it. A format missing here would bring the filter's warning about lost alpha although it was
// kept. BGRX is left out because its fourth byte is not written.
bool
HasAlpha(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_RGBA: case VIDEO_FORMAT_BGRA: case VIDEO_FORMAT_I40A:
    case VIDEO_FORMAT_I42A: case VIDEO_FORMAT_YUVA: case VIDEO_FORMAT_AYUV:
    case VIDEO_FORMAT_YA2L: return true;
    default: return false;
    }
}



// The format is chosen once per frame, and each case has a function of its own with the layout
// built in. `into` must already have the frame's size, since nothing here checks or changes it.
void
ReadFrame(const obs_source_frame& f, refhost::Frame& into)
{
    switch (f.format) {
    case VIDEO_FORMAT_RGBA: return ReadRgbRows<Rgb::Rgba>(f, into);
    case VIDEO_FORMAT_BGRA: return ReadRgbRows<Rgb::Bgra>(f, into);
    case VIDEO_FORMAT_BGRX: return ReadRgbRows<Rgb::Bgrx>(f, into);
    case VIDEO_FORMAT_BGR3: return ReadRgbRows<Rgb::Bgr3>(f, into);
    case VIDEO_FORMAT_Y800: return ReadGrey(f, into);
    case VIDEO_FORMAT_NV12: return ReadYuv<kNV12>(f, into);
    case VIDEO_FORMAT_I420: return ReadYuv<kI420>(f, into);
    case VIDEO_FORMAT_I422: return ReadYuv<kI422>(f, into);
    case VIDEO_FORMAT_I444: return ReadYuv<kI444>(f, into);
    case VIDEO_FORMAT_YVYU: return ReadYuv<kYVYU>(f, into);
    case VIDEO_FORMAT_YUY2: return ReadYuv<kYUY2>(f, into);
    case VIDEO_FORMAT_UYVY: return ReadYuv<kUYVY>(f, into);
    case VIDEO_FORMAT_I40A: return ReadYuv<kI40A>(f, into);
    case VIDEO_FORMAT_I42A: return ReadYuv<kI42A>(f, into);
    case VIDEO_FORMAT_YUVA: return ReadYuv<kYUVA>(f, into);
    case VIDEO_FORMAT_AYUV: return ReadYuv<kAYUV>(f, into);
    case VIDEO_FORMAT_I010: return ReadYuv<kI010>(f, into);
    case VIDEO_FORMAT_P010: return ReadYuv<kP010>(f, into);
    case VIDEO_FORMAT_I210: return ReadYuv<kI210>(f, into);
    case VIDEO_FORMAT_I412: return ReadYuv<kI412>(f, into);
    case VIDEO_FORMAT_YA2L: return ReadYuv<kYA2L>(f, into);
    default: throw std::runtime_error("frames in " + FormatName(f.format) + " are not supported");
    }
}



// A new format needs its case here, in ReadFrame and in Supported. `original`, where given, must
// be what ReadFrame made of this same frame, since the samples of equal pixels are left in place;
// the packed RGB cases do without it.
void
WriteFrame(const refhost::Frame& result, const refhost::Frame* original, obs_source_frame& f)
{
    switch (f.format) {
    case VIDEO_FORMAT_RGBA: return WriteRgbRows<Rgb::Rgba>(result, f);
    case VIDEO_FORMAT_BGRA: return WriteRgbRows<Rgb::Bgra>(result, f);
    case VIDEO_FORMAT_BGRX: return WriteRgbRows<Rgb::Bgrx>(result, f);
    case VIDEO_FORMAT_BGR3: return WriteRgbRows<Rgb::Bgr3>(result, f);
    case VIDEO_FORMAT_Y800: return WriteGrey(result, original, f);
    case VIDEO_FORMAT_NV12: return WriteYuv<kNV12>(result, original, f);
    case VIDEO_FORMAT_I420: return WriteYuv<kI420>(result, original, f);
    case VIDEO_FORMAT_I422: return WriteYuv<kI422>(result, original, f);
    case VIDEO_FORMAT_I444: return WriteYuv<kI444>(result, original, f);
    case VIDEO_FORMAT_YVYU: return WriteYuv<kYVYU>(result, original, f);
    case VIDEO_FORMAT_YUY2: return WriteYuv<kYUY2>(result, original, f);
    case VIDEO_FORMAT_UYVY: return WriteYuv<kUYVY>(result, original, f);
    case VIDEO_FORMAT_I40A: return WriteYuv<kI40A>(result, original, f);
    case VIDEO_FORMAT_I42A: return WriteYuv<kI42A>(result, original, f);
    case VIDEO_FORMAT_YUVA: return WriteYuv<kYUVA>(result, original, f);
    case VIDEO_FORMAT_AYUV: return WriteYuv<kAYUV>(result, original, f);
    case VIDEO_FORMAT_I010: return WriteYuv<kI010>(result, original, f);
    case VIDEO_FORMAT_P010: return WriteYuv<kP010>(result, original, f);
    case VIDEO_FORMAT_I210: return WriteYuv<kI210>(result, original, f);
    case VIDEO_FORMAT_I412: return WriteYuv<kI412>(result, original, f);
    case VIDEO_FORMAT_YA2L: return WriteYuv<kYA2L>(result, original, f);
    default: throw std::runtime_error("frames in " + FormatName(f.format) + " are not supported");
    }
}

}  // namespace tintpick::obs
