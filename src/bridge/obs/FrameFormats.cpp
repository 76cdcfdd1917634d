// FrameFormats.cpp: the formats' layouts, and the conversions over them.

#include "FrameFormats.h"

#include "bridge/common/RgbaRows.h"

#include <algorithm>
#include <array>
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
    int8_t plane   = -1;  // -1: the format has no such component
    uint8_t offset = 0;
    uint8_t step   = 1;
};

// A YUV format: sample size and depth, chroma subsampling (as shifts), the
// components.
struct YuvLayout {
    uint8_t bits  = 8;
    uint8_t shift = 0;  // the sample's place in its 16-bit word (P010: 6)
    uint8_t bytes = 1;
    uint8_t sx = 0, sy = 0;
    Component y, u, v, a;
};

constexpr YuvLayout kNV12 {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 2}, {1, 1, 2}, {}};
constexpr YuvLayout kI420 {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
constexpr YuvLayout kI422 {8, 0, 1, 1, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
constexpr YuvLayout kI444 {8, 0, 1, 0, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {}};
constexpr YuvLayout kYVYU {8, 0, 1, 1, 0, {0, 0, 2}, {0, 3, 4}, {0, 1, 4}, {}};
constexpr YuvLayout kYUY2 {8, 0, 1, 1, 0, {0, 0, 2}, {0, 1, 4}, {0, 3, 4}, {}};
constexpr YuvLayout kUYVY {8, 0, 1, 1, 0, {0, 1, 2}, {0, 0, 4}, {0, 2, 4}, {}};
constexpr YuvLayout kI40A {8, 0, 1, 1, 1, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
constexpr YuvLayout kI42A {8, 0, 1, 1, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
constexpr YuvLayout kYUVA {8, 0, 1, 0, 0, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
// OBS's AYUV holds the bytes V, U, Y, A.
constexpr YuvLayout kAYUV {8, 0, 1, 0, 0, {0, 2, 4}, {0, 1, 4}, {0, 0, 4}, {0, 3, 4}};
constexpr YuvLayout kI010 {10, 0, 2, 1, 1, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
constexpr YuvLayout kP010 {10, 6, 2, 1, 1, {0, 0, 2}, {1, 0, 4}, {1, 2, 4}, {}};
constexpr YuvLayout kI210 {10, 0, 2, 1, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
constexpr YuvLayout kI412 {12, 0, 2, 0, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {}};
constexpr YuvLayout kYA2L {12, 0, 2, 0, 0, {0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 0, 2}};

using Rgb = std::array<float, 3>;

// The frame's conversion, as tables: a code's share of R, G and B (the
// matrix's constant in Y's table), and an 8-bit channel's share of Y, Cb
// and Cr (the inverse's constant beside them).
struct Conversion {
    std::vector<Rgb> fromY, fromU, fromV;
    std::array<std::array<Rgb, 256>, 3> toYuv;  // by channel R, G, B
    Rgb toYuvConstant {};
    Rgb low {}, high {};  // the frame's range, per Y, Cb, Cr
    float codes = 255;    // 2^bits - 1
};

Conversion
MakeConversion(const obs_source_frame& f, int bits)
{
    Conversion c;
    c.codes = float((1 << bits) - 1);
    for (int i = 0; i < 3; ++i) {
        c.low[size_t(i)]  = f.full_range ? 0.f : f.color_range_min[i];
        c.high[size_t(i)] = f.full_range ? 1.f : f.color_range_max[i];
    }
    const float* m = f.color_matrix;  // rows R, G, B of (Y, Cb, Cr, 1)
    const size_t n = size_t(1) << bits;
    c.fromY.resize(n);
    c.fromU.resize(n);
    c.fromV.resize(n);
    for (size_t code = 0; code < n; ++code) {
        float y = std::clamp(float(code) / c.codes, c.low[0], c.high[0]);
        float u = std::clamp(float(code) / c.codes, c.low[1], c.high[1]);
        float v = std::clamp(float(code) / c.codes, c.low[2], c.high[2]);
        for (size_t ch = 0; ch < 3; ++ch) {
            c.fromY[code][ch] = m[4 * ch] * y + m[4 * ch + 3];
            c.fromU[code][ch] = m[4 * ch + 1] * u;
            c.fromV[code][ch] = m[4 * ch + 2] * v;
        }
    }
    // The inverse of the 3 x 3 part, in double precision.
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            a[r][k] = m[4 * r + k];
    double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1])
                 - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                 + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 1e-12))
        throw std::runtime_error("the frame's colour matrix cannot be inverted");
    double inv[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][k] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    for (int r = 0; r < 3; ++r)
        c.toYuvConstant[size_t(r)] = float(-(inv[r][0] * m[3] + inv[r][1] * m[7] + inv[r][2] * m[11]));
    for (size_t ch = 0; ch < 3; ++ch)
        for (int value = 0; value < 256; ++value)
            for (size_t r = 0; r < 3; ++r)
                c.toYuv[ch][size_t(value)][r] = float(inv[r][ch] * value / 255.0);
    return c;
}



inline uint8_t
ToByte(float v)
{
    return uint8_t(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f);
}



template <YuvLayout L>
inline unsigned
Sample(const uint8_t* p, size_t offset)
{
    if constexpr (L.bytes == 1) {
        return p[offset];
    } else {
        uint16_t v;
        std::memcpy(&v, p + offset, 2);
        return unsigned(v >> L.shift) & ((1u << L.bits) - 1);
    }
}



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



template <YuvLayout L>
inline const uint8_t*
Row(const obs_source_frame& f, const Component& c, int32_t y)
{
    return f.data[c.plane] + size_t(y) * f.linesize[c.plane];
}



template <YuvLayout L>
void
ReadYuv(const obs_source_frame& f, refhost::Frame& into)
{
    const Conversion c = MakeConversion(f, L.bits);
    const int32_t w = into.width(), h = into.height();
    constexpr float kAlphaCodes = float((1 << L.bits) - 1);
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const int32_t row = f.flip ? h - 1 - y : y;
            const uint8_t* py = Row<L>(f, L.y, row);
            const uint8_t* pu = Row<L>(f, L.u, row >> L.sy);
            const uint8_t* pv = Row<L>(f, L.v, row >> L.sy);
            const uint8_t* pa = L.a.plane >= 0 ? Row<L>(f, L.a, row) : nullptr;
            Pixel8* out = into.row(y).data();
            for (int32_t x = 0; x < w; ++x) {
                const int32_t cx = x >> L.sx;
                const Rgb& ry = c.fromY[Sample<L>(py, size_t(x) * L.y.step + L.y.offset)];
                const Rgb& ru = c.fromU[Sample<L>(pu, size_t(cx) * L.u.step + L.u.offset)];
                const Rgb& rv = c.fromV[Sample<L>(pv, size_t(cx) * L.v.step + L.v.offset)];
                uint8_t alpha = 255;
                if constexpr (L.a.plane >= 0) {
                    unsigned a = Sample<L>(pa, size_t(x) * L.a.step + L.a.offset);
                    alpha = L.bits == 8 ? uint8_t(a) : uint8_t(float(a) * 255.f / kAlphaCodes + 0.5f);
                }
                out[x] = refhost::MakePixel(alpha, ToByte(ry[0] + ru[0] + rv[0]),
                                            ToByte(ry[1] + ru[1] + rv[1]),
                                            ToByte(ry[2] + ru[2] + rv[2]));
            }
        }
    });
}



inline bool
Same(const Pixel8& a, const Pixel8& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}



template <YuvLayout L>
void
WriteYuv(const refhost::Frame& result, const refhost::Frame* original, obs_source_frame& f)
{
    const Conversion c = MakeConversion(f, L.bits);
    const int32_t w = result.width(), h = result.height();
    const int32_t blockRows = (h + (1 << L.sy) - 1) >> L.sy;
    const int32_t blockCols = (w + (1 << L.sx) - 1) >> L.sx;
    auto code = [&](float value, size_t component) {
        float v = std::clamp(value, c.low[component], c.high[component]);
        return unsigned(v * c.codes + 0.5f);
    };
    tb::ForRowBands(blockCols << L.sx, blockRows, [&](int32_t b0, int32_t b1) {
        for (int32_t by = b0; by < b1; ++by) {
            const int32_t firstRow = by << L.sy, lastRow = std::min(h, (by + 1) << L.sy);
            auto rowOf = [&](int32_t y) { return f.flip ? h - 1 - y : y; };
            uint8_t* pu = const_cast<uint8_t*>(Row<L>(f, L.u, rowOf(firstRow) >> L.sy));
            uint8_t* pv = const_cast<uint8_t*>(Row<L>(f, L.v, rowOf(firstRow) >> L.sy));
            for (int32_t bx = 0; bx < blockCols; ++bx) {
                const int32_t firstCol = bx << L.sx, lastCol = std::min(w, (bx + 1) << L.sx);
                float su = 0, sv = 0;
                int count = 0;
                bool changed = false;
                for (int32_t y = firstRow; y < lastRow; ++y) {
                    uint8_t* py = const_cast<uint8_t*>(Row<L>(f, L.y, rowOf(y)));
                    uint8_t* pa = L.a.plane >= 0 ? const_cast<uint8_t*>(Row<L>(f, L.a, rowOf(y)))
                                                 : nullptr;
                    for (int32_t x = firstCol; x < lastCol; ++x) {
                        const Pixel8& p = result.at(x, y);
                        const auto& r = c.toYuv[0][p.red];
                        const auto& g = c.toYuv[1][p.green];
                        const auto& b = c.toYuv[2][p.blue];
                        su += r[1] + g[1] + b[1];
                        sv += r[2] + g[2] + b[2];
                        ++count;
                        if (original != nullptr && Same(p, original->at(x, y)))
                            continue;
                        changed = true;
                        Store<L>(py, size_t(x) * L.y.step + L.y.offset,
                                 code(r[0] + g[0] + b[0] + c.toYuvConstant[0], 0));
                        if constexpr (L.a.plane >= 0) {
                            unsigned a = L.bits == 8 ? p.alpha
                                                     : unsigned(float(p.alpha) * c.codes / 255.f + 0.5f);
                            Store<L>(pa, size_t(x) * L.a.step + L.a.offset, a);
                        }
                    }
                }
                if (!changed)
                    continue;
                Store<L>(pu, size_t(bx) * L.u.step + L.u.offset,
                         code(su / float(count) + c.toYuvConstant[1], 1));
                Store<L>(pv, size_t(bx) * L.v.step + L.v.offset,
                         code(sv / float(count) + c.toYuvConstant[2], 2));
            }
        }
    });
}



// The packed RGB formats: bytes per pixel, the red and blue bytes' places,
// and whether the fourth byte is alpha.
struct RgbLayout {
    int bytes;
    int red, blue;
    bool alpha;
};

RgbLayout
RgbOf(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_RGBA: return {4, 0, 2, true};
    case VIDEO_FORMAT_BGRA: return {4, 2, 0, true};
    case VIDEO_FORMAT_BGRX: return {4, 2, 0, false};
    default: return {3, 2, 0, false};  // BGR3
    }
}



void
ReadRgb(const obs_source_frame& f, refhost::Frame& into)
{
    const RgbLayout l = RgbOf(f.format);
    const int32_t w = into.width(), h = into.height();
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const uint8_t* src = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
            Pixel8* out = into.row(y).data();
            for (int32_t x = 0; x < w; ++x, src += l.bytes)
                out[x] = refhost::MakePixel(l.alpha ? src[3] : 255, src[l.red], src[1], src[l.blue]);
        }
    });
}



void
WriteRgb(const refhost::Frame& result, obs_source_frame& f)
{
    const RgbLayout l = RgbOf(f.format);
    const int32_t w = result.width(), h = result.height();
    tb::ForRowBands(w, h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* dst = f.data[0] + size_t(f.flip ? h - 1 - y : y) * f.linesize[0];
            const Pixel8* in = result.row(y).data();
            for (int32_t x = 0; x < w; ++x, dst += l.bytes) {
                dst[l.red]  = in[x].red;
                dst[1]      = in[x].green;
                dst[l.blue] = in[x].blue;
                if (l.alpha)
                    dst[3] = in[x].alpha;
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
            if (original != nullptr && Same(p, original->at(x, y)))
                continue;
            float luma = (0.2126f * p.red + 0.7152f * p.green + 0.0722f * p.blue) / 255.f;
            dst[x] = f.full_range ? ToByte(luma) : uint8_t(16.f + std::clamp(luma, 0.f, 1.f) * 219.f + 0.5f);
        }
    }
}

}  // namespace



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
    return name != nullptr ? name : "format " + std::to_string(int(format));
}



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



void
ReadFrame(const obs_source_frame& f, refhost::Frame& into)
{
    switch (f.format) {
    case VIDEO_FORMAT_RGBA: case VIDEO_FORMAT_BGRA: case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_BGR3: return ReadRgb(f, into);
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



void
WriteFrame(const refhost::Frame& result, const refhost::Frame* original, obs_source_frame& f)
{
    switch (f.format) {
    case VIDEO_FORMAT_RGBA: case VIDEO_FORMAT_BGRA: case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_BGR3: return WriteRgb(result, f);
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
