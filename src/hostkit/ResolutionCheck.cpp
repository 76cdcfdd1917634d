// ResolutionCheck.cpp: renders at half resolution held to the full
// resolution's, where the module's own controls say what should scale.
//
// A host that renders a preview hands the layer at half size, its points
// in that layer's pixels (already halved) and downsampleX 1/2; a slider
// arrives as the user set it. On a smooth picture, the render at half
// resolution is then close to the full one scaled down, whatever the
// effect, as long as the module scales by the factor what is a distance in
// full-resolution pixels and nothing else. Where the two are far apart, a
// second render at half resolution shows whether one cause explains it:
// with a slider's value halved and no factor (what the module would have
// seen had it scaled that slider), or with a point handed unhalved (what
// it would have used had it not scaled the point itself). Then the
// difference is a finding; without such a cause it is a warning, since an
// effect may have other reasons to differ at another resolution.

#include "CheckSteps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostkit::checks {

namespace {

constexpr int32_t kWidth  = 128;
constexpr int32_t kHeight = 96;
// Mean differences, in levels of 255, of renders that agree, and of a
// difference one cause must explain by this much to be named.
constexpr double kClose   = 3.0;
constexpr double kExplain = 4.0;

// A smooth, opaque picture: gradients and one slow wave.
Pixel8
Smooth(int32_t x, int32_t y)
{
    double wave = std::sin(6.283185307179586 * (x + 0.5 * y) / 90.0);
    return Pixel8 {255, static_cast<uint8_t>(30 + 190 * x / (kWidth - 1)),
                   static_cast<uint8_t>(40 + 170 * y / (kHeight - 1)),
                   static_cast<uint8_t>(std::lround(128 + 100 * wave))};
}

// The picture at half size: each pixel the mean of four.
Pixel8
SmoothHalf(int32_t x, int32_t y)
{
    Pixel8 p[4] = {Smooth(2 * x, 2 * y), Smooth(2 * x + 1, 2 * y), Smooth(2 * x, 2 * y + 1),
                   Smooth(2 * x + 1, 2 * y + 1)};
    auto mean = [&](uint8_t Pixel8::*c) {
        return static_cast<uint8_t>((p[0].*c + p[1].*c + p[2].*c + p[3].*c + 2) / 4);
    };
    return Pixel8 {mean(&Pixel8::alpha), mean(&Pixel8::red), mean(&Pixel8::green), mean(&Pixel8::blue)};
}

// One render of the check: at full or half size, with these controls and
// this factor. Empty when it failed.
std::vector<Pixel8>
Render(CheckingSession& s, Reporter& r, bool half, const std::vector<ControlSetting>& controls,
       int32_t num, uint32_t den, const std::string& label)
{
    FrameShape shape {half ? kWidth / 2 : kWidth, half ? kHeight / 2 : kHeight, 0, false,
                      GuardedPages::Against::End};
    CommandHost host(s, shape, shape);
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x)
            *host.layerPixel(x, y) = half ? SmoothHalf(x, y) : Smooth(x, y);
    host.setControls(controls);
    host.setDownsample(num, den);
    Step(r, CmdRender, label);
    if (RunRender(host) != ErrNone)
        return {};
    return OutputPixels(host);
}

// The full-size output at half size, each pixel the mean of four.
std::vector<Pixel8>
Halve(const std::vector<Pixel8>& full)
{
    std::vector<Pixel8> half;
    for (int32_t y = 0; y < kHeight / 2; ++y)
        for (int32_t x = 0; x < kWidth / 2; ++x) {
            const Pixel8* p[4] = {&full[2 * y * kWidth + 2 * x], &full[2 * y * kWidth + 2 * x + 1],
                                  &full[(2 * y + 1) * kWidth + 2 * x],
                                  &full[(2 * y + 1) * kWidth + 2 * x + 1]};
            auto mean = [&](uint8_t Pixel8::*c) {
                return static_cast<uint8_t>((p[0]->*c + p[1]->*c + p[2]->*c + p[3]->*c + 2) / 4);
            };
            half.push_back(Pixel8 {mean(&Pixel8::alpha), mean(&Pixel8::red), mean(&Pixel8::green),
                                   mean(&Pixel8::blue)});
        }
    return half;
}

// The mean difference of two pictures, in levels, over every channel.
double
MeanDifference(const std::vector<Pixel8>& a, const std::vector<Pixel8>& b)
{
    if (a.empty() || a.size() != b.size())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(a[i].alpha - b[i].alpha) + std::abs(a[i].red - b[i].red)
               + std::abs(a[i].green - b[i].green) + std::abs(a[i].blue - b[i].blue);
    return sum / (4.0 * static_cast<double>(a.size()));
}

std::string
Levels(double d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", d);
    return text;
}

// A setting the check tries: the controls at full size, and the control
// it is about (-1: none).
struct Probe {
    std::string label;
    std::vector<ControlSetting> controls;
    int index = -1;
};

}  // namespace



void
CheckResolution(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    if (!SetUpSession(s, r))
        return;
    std::vector<ParamRecord> definitions = s.definitions();
    std::vector<Probe> probes {{"the controls at their defaults", s.defaultControls()}};
    for (size_t i = 0; i < definitions.size(); ++i) {
        const ParamRecord& d = definitions[i];
        std::string name     = "control " + std::to_string(i + 1) + " ('" + std::string(d.name, strnlen(d.name, sizeof d.name)) + "')";
        Probe probe {"", s.defaultControls(), static_cast<int>(i)};
        if (d.kind == KindFixedSlider) {
            // Three quarters along the slider, where a distance shows.
            const FixedSliderValue& v = d.u.slider;
            int32_t at = static_cast<int32_t>(v.sliderMinimum + (int64_t {v.sliderMaximum} - v.sliderMinimum) * 3 / 4);
            if (at == v.defaultValue || v.sliderMaximum <= v.sliderMinimum)
                continue;
            probe.controls[i].first = at;
            probe.label             = name + ", a slider, at " + Fixed(at);
        } else if (d.kind == KindPoint) {
            probe.controls[i] = {static_cast<int32_t>(kWidth * 3 / 8) << 16, static_cast<int32_t>(kHeight * 5 / 8) << 16};
            probe.label       = name + ", a point, at (" + std::to_string(kWidth * 3 / 8) + ", "
                          + std::to_string(kHeight * 5 / 8) + ")";
        } else {
            continue;
        }
        probes.push_back(std::move(probe));
    }

    std::string figures;
    for (const Probe& probe : probes) {
        // The host's half: points in the half layer's pixels.
        std::vector<ControlSetting> halved = probe.controls;
        for (size_t i = 0; i < definitions.size(); ++i)
            if (definitions[i].kind == KindPoint) {
                halved[i].first /= 2;
                halved[i].second /= 2;
            }
        std::vector<Pixel8> full = Render(s, r, false, probe.controls, 1, 1,
                                          "128x96, " + probe.label + ", full resolution");
        std::vector<Pixel8> half = Render(s, r, true, halved, 1, 2,
                                          "64x48, " + probe.label + ", half resolution (downsampleX 1/2)");
        if (full.empty() || half.empty())
            continue;  // the renders check tells of renders that fail
        double off = MeanDifference(Halve(full), half);
        figures += (figures.empty() ? "" : "; ") + probe.label + ": " + Levels(off);
        if (off <= kClose)
            continue;
        std::string what = "with " + probe.label + ", the render at half resolution (the layer at "
                           "half size, points halved, downsampleX 1/2) differs from the full-"
                           "resolution render scaled down by " + Levels(off) + " levels on average";
        // The one cause that would explain it.
        double other = -1;
        std::string cause;
        if (probe.index >= 0 && definitions[probe.index].kind == KindFixedSlider) {
            const FixedSliderValue& v = definitions[probe.index].u.slider;
            std::vector<ControlSetting> scaled = halved;
            scaled[probe.index].first /= 2;
            if (scaled[probe.index].first >= v.allowedMinimum) {
                other = MeanDifference(Halve(full), Render(s, r, true, scaled, 1, 1, "64x48, " + probe.label
                                                           + " halved, downsampleX 1/1"));
                cause = "by " + Levels(other) + " with the slider's value halved and no factor: the "
                        "module does not scale this slider by the host's resolution. A slider that "
                        "is a distance in full-resolution pixels is multiplied by downsampleXNum / "
                        "downsampleXDen; the host never scales a slider itself";
            }
        } else if (probe.index >= 0 && definitions[probe.index].kind == KindPoint) {
            std::vector<ControlSetting> unhalved = halved;
            unhalved[probe.index] = probe.controls[probe.index];
            other = MeanDifference(Halve(full), Render(s, r, true, unhalved, 1, 2, "64x48, " + probe.label
                                                       + " unhalved, downsampleX 1/2"));
            cause = "by " + Levels(other) + " with the point handed in full-resolution pixels: the "
                    "module scales the point by downsampleX, which the host has done already (a "
                    "point arrives in pixels of the layer as handed)";
        }
        if (other >= 0 && other * kExplain <= off && other <= kClose)
            r.finding(what + ", and " + cause);
        else
            r.warning(what + "; no one control explains it, so this is a warning, not a finding (an "
                      "effect may differ at another resolution for reasons of its own)");
    }
    ReleaseSession(s, r);
    Report(s, r);
    r.note("mean differences from the full resolution, in levels: " + (figures.empty() ? "none measured" : figures));
}

}  // namespace hostkit::checks
