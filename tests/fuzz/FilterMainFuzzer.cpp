// FilterMainFuzzer.cpp: coverage-guided fuzzing of the command entry.
//
// Each input is one session of a host with the module: a layer and an
// output frame of any shape (0 x 0 up, packed, padded or bottom-up rows,
// against a guard page before or after), then a sequence of commands, each
// code drawn from the five the module answers or from the whole int32
// range, with render controls drawn over what their records can hold, and
// every failable host call succeeding or failing with any code (newHandle
// giving null, stringGet a null text or a text of any bytes). The host is
// `robust::ContractHost`, which checks the contract at every call and after
// every command and aborts on a violation, so a violation is a crash to
// libFuzzer like any sanitizer report.
//
// One choice bounds the work of a single input, and it is made here, by
// construction: modes 2 to 4 examine every position of the disc's scan
// square, (2E + 1)^2 of them with E = trunc(R + 1), whether inside the
// layer or not, and call squareRoot for each position inside the disc. That
// cost is the module's contract, quadratic in the radius, so a radius of
// thousands of pixels legitimately takes seconds. The harness therefore
// keeps modes 2 to 4 to radii of at most 500 pixels (about 2^20 positions),
// scaling a larger drawn radius down before the render, except where the
// scan square would not fit 32-bit coordinates at all: that zone, where the
// module must sample nothing, is kept as drawn. Mode 1 and modes outside 1
// to 4 take radii over the whole Fixed16 range, since mode 1 scans only the
// layer's pixels. Layers hold at most 65536 pixels.
//
// Most inputs are kept cheap, so that the fuzzer runs thousands of them a
// second: an input's cost is its pixels and its disc's positions, each
// through every check of the host, and large work reaches little code that
// small work does not. So a frame's sides are at most 24 pixels (a column
// at most 576 rows) unless a byte of the input asks for the whole range,
// and the disc of modes 2 to 4 at most 64 pixels unless one asks for up to
// 500 (each 1 byte value in 32): large frames and discs stay within reach
// of every mutation.
//
// The byte stream is read so that running out of input means the plain
// path: calls succeed, texts are the table's own.

#include "ContractHost.h"
#include "EntryPoint.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>

namespace {

using robust::ContractHost;
using robust::Decision;
using robust::FrameShape;
using robust::GuardedPages;
using robust::RenderControls;

constexpr int64_t kMaxPixels  = 65536;
constexpr double kMaxRadius   = 500.0;  // modes 2 to 4, see above
constexpr double kUsualRadius = 64.0;   // the same, unless the input asks for more
constexpr int32_t kUsualSide  = 24;
constexpr double kInt32Limit  = 2147483648.0;



// One side of a frame, from 1 to `most`, or to `usual` unless `large`
// (see the top of this file).
int32_t
DrawSide(FuzzedDataProvider& fdp, bool large, int32_t usual, int32_t most)
{
    return fdp.ConsumeIntegralInRange<int32_t>(1, large ? most : usual);
}



FrameShape
DrawShape(FuzzedDataProvider& fdp)
{
    FrameShape shape;
    bool large = fdp.ConsumeIntegral<uint8_t>() >= 248;
    switch (fdp.ConsumeIntegralInRange(0, 7)) {
    case 0: break;  // 0 x 0
    case 1:         // no rows, rows of any width
        shape.width = fdp.ConsumeIntegralInRange<int32_t>(0, (1 << 29) - 64);
        break;
    case 2:  // rows without pixels
        shape.height = fdp.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
        break;
    case 3:  // one column, up to 65536 rows: the progress count wraps
        shape.width  = 1;
        shape.height = DrawSide(fdp, large, kUsualSide * kUsualSide, kMaxPixels);
        break;
    default:
        shape.width  = DrawSide(fdp, large, kUsualSide, 256);
        shape.height = DrawSide(fdp, large, kUsualSide, 256);
        break;
    }
    shape.padding  = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(1, 64) : 0;
    shape.bottomUp = fdp.ConsumeBool();
    shape.guard    = fdp.ConsumeBool() ? GuardedPages::Against::Start : GuardedPages::Against::End;
    return shape;
}



void
DrawLayer(FuzzedDataProvider& fdp, ContractHost& host, const FrameShape& shape)
{
    if (shape.width == 0 || shape.height == 0)
        return;
    int kind       = fdp.ConsumeIntegralInRange(0, 2);
    uint32_t state = fdp.ConsumeIntegral<uint32_t>() | 1;
    uint8_t clear  = fdp.ConsumeIntegral<uint8_t>();  // share of transparent pixels
    Pixel8 uniform {fdp.ConsumeIntegral<uint8_t>(), fdp.ConsumeIntegral<uint8_t>(),
                    fdp.ConsumeIntegral<uint8_t>(), fdp.ConsumeIntegral<uint8_t>()};
    std::string raw = kind == 2 ? fdp.ConsumeBytesAsString(
                          fdp.ConsumeIntegralInRange<size_t>(0, 1024))
                                : std::string();
    size_t n = 0;
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x, ++n) {
            Pixel8 p = uniform;
            if (kind != 0) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                std::memcpy(&p, &state, 4);
                if ((state >> 24) < clear)
                    p.alpha = 0;
            }
            if (n * 4 + 4 <= raw.size())
                std::memcpy(&p, raw.data() + n * 4, 4);
            *host.layerPixel(x, y) = p;
        }
}



Fixed16
DrawCoordinate(FuzzedDataProvider& fdp, int32_t size)
{
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:  // on the layer, to the sixteenth of a pixel
        return fdp.ConsumeIntegralInRange<int32_t>(0, std::clamp(size, 1, 32767) * 16) << 12;
    case 1:  // whole pixels near the layer
        return fdp.ConsumeIntegralInRange<int32_t>(-8, std::min(size, 32767 - 8) + 8) << 16;
    default: return fdp.ConsumeIntegral<int32_t>();  // anywhere a Fixed16 reaches
    }
}



// The scan square of a disc of radius r around (x, y) held against the
// int32 range: Fits when it clearly fits, Overflows when it clearly does
// not, Unclear in between. The margins make the harness's reckoning safe
// whatever the last bit of the module's arithmetic.
enum class Square { Fits, Overflows, Unclear };

Square
Classify(double r, Fixed16 x, Fixed16 y)
{
    double reach = std::max(std::fabs(x / 65536.0), std::fabs(y / 65536.0)) + r;
    if (reach > kInt32Limit + 8)
        return Square::Overflows;
    if (reach + 2 < kInt32Limit - 8)
        return Square::Fits;
    return Square::Unclear;
}



// Keeps modes 2 to 4 to radii of at most `most` pixels unless their scan
// square overflows (see the top of this file).
void
BoundTheScan(RenderControls& k, double most)
{
    if (k.mode < 2 || k.mode > 4)
        return;
    double r = robust::EffectiveRadius(k);
    if (r <= most || Classify(r, k.x, k.y) == Square::Overflows)
        return;
    double factor = k.downsampleXDen == 0 ? 1.0
                                          : static_cast<double>(k.downsampleXNum)
                                                / static_cast<double>(k.downsampleXDen);
    double limit = (most - 1) * 65536.0 / std::fabs(factor);
    k.radius     = limit >= 1 ? static_cast<Fixed16>(std::fmod(k.radius, std::floor(limit))) : 0;
    if (robust::EffectiveRadius(k) > most)
        k.radius = 0;
}



RenderControls
DrawControls(FuzzedDataProvider& fdp, const FrameShape& shape)
{
    RenderControls k;
    k.x = DrawCoordinate(fdp, shape.width);
    k.y = DrawCoordinate(fdp, shape.height);
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: k.radius = fdp.ConsumeIntegralInRange<int32_t>(0, 12 << 16); break;
    case 1: k.radius = fdp.ConsumeIntegralInRange<int32_t>(-(1 << 16), 200 << 16); break;
    default: k.radius = fdp.ConsumeIntegral<int32_t>(); break;
    }
    uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
    k.mode       = mode < 240 ? 1 + mode % 4 : fdp.ConsumeIntegral<int32_t>();
    k.maintainAlpha = fdp.ConsumeBool() ? 0 : fdp.ConsumeIntegral<int32_t>();
    static const Fixed16 blends[] = {0, 0, 0, 1, 0x8000, 0xFFFE, 0xFFFF, 0x10000, -1};
    uint8_t blend = fdp.ConsumeIntegralInRange<uint8_t>(0, sizeof blends / sizeof blends[0]);
    k.blend       = blend < sizeof blends / sizeof blends[0] ? blends[blend]
                                                             : fdp.ConsumeIntegral<int32_t>();
    switch (fdp.ConsumeIntegralInRange(0, 5)) {
    case 0: k.downsampleXNum = 1, k.downsampleXDen = 2; break;
    case 1: k.downsampleXNum = 1, k.downsampleXDen = 4; break;
    case 2: k.downsampleXNum = 1, k.downsampleXDen = 0; break;
    case 3:
        k.downsampleXNum = fdp.ConsumeIntegral<int32_t>();
        k.downsampleXDen = fdp.ConsumeIntegral<uint32_t>();
        break;
    default: break;  // full resolution
    }
    BoundTheScan(k, fdp.ConsumeIntegral<uint8_t>() >= 248 ? kMaxRadius : kUsualRadius);
    return k;
}



// A text of any bytes up to the first zero, sometimes around the About
// text's two conversions, sometimes long enough to be cut.
std::string
DrawText(FuzzedDataProvider& fdp)
{
    std::string text = fdp.ConsumeRandomLengthString(400);
    text             = text.substr(0, text.find('\0'));
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: return text + " v%ld.%ld";
    case 1: return text + std::string(fdp.ConsumeIntegralInRange(0, 320), 'a');
    default: return text;
    }
}



Decision
DrawDecision(FuzzedDataProvider& fdp, const robust::CallInfo& call)
{
    Decision d;
    uint8_t b = fdp.ConsumeIntegral<uint8_t>();
    if (call.service == robust::Service::StringGet) {
        if (b >= 232)
            d.code = 1;  // a null text
        else if (b >= 160)
            d.useText = true, d.text = DrawText(fdp);
        return d;
    }
    if (call.service == robust::Service::StringOpen)
        d.ref = static_cast<Decision::Ref>(fdp.ConsumeIntegralInRange(0, 2));
    if (b >= 224) {
        d.code = fdp.ConsumeIntegral<int32_t>();
        if (d.code == ErrNone)
            d.code = b;  // any code but success
        d.pixelsBeforeFailure = fdp.ConsumeIntegral<uint16_t>();
    }
    return d;
}



EffectCommand
DrawCommand(FuzzedDataProvider& fdp)
{
    uint8_t b = fdp.ConsumeIntegral<uint8_t>();
    if (b < 90)
        return CmdRender;
    if (b < 130)
        return CmdGlobalInit;
    if (b < 170)
        return CmdDefineParams;
    if (b < 195)
        return CmdAbout;
    if (b < 220)
        return CmdGlobalRelease;
    return fdp.ConsumeIntegral<int32_t>();
}

}  // namespace



extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    ContractHost::Options options;
    options.abortOnViolation  = true;
    options.patternSeed       = fdp.ConsumeIntegral<uint8_t>();
    options.servicesWrite     = fdp.ConsumeIntegral<uint8_t>() < 224;
    options.iterateBackwards  = fdp.ConsumeBool();
    FrameShape layer          = DrawShape(fdp);
    if (static_cast<int64_t>(layer.width) * layer.height > kMaxPixels)
        layer.height = static_cast<int32_t>(kMaxPixels / layer.width);
    FrameShape output = DrawShape(fdp);
    output.width      = layer.width;
    output.height     = layer.height;

    ContractHost host(FilterMain, layer, output, options);
    DrawLayer(fdp, host, layer);
    host.decide = [&](const robust::CallInfo& call) { return DrawDecision(fdp, call); };

    int commands = fdp.ConsumeIntegralInRange(1, 16);
    for (int i = 0; i < commands; ++i) {
        EffectCommand command = DrawCommand(fdp);
        // A host never starts a module twice; it releases it first.
        if (command == CmdGlobalInit && host.initialised())
            command = CmdGlobalRelease;
        if (command == CmdRender)
            host.setControls(DrawControls(fdp, layer));
        bool empty = fdp.ConsumeBool();
        host.run(command, empty ? robust::NoGlobals::EmptyHandle : robust::NoGlobals::NullHandle);
    }
    host.decide = nullptr;
    host.finish();
    return 0;
}
