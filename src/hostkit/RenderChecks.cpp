// RenderChecks.cpp: the renders check: every control at its ends, in the
// middle and (points) outside the layer, at full and reduced resolution,
// on layers of every layout and on frames of production size, each render
// compared with its twin, with renders under another fill of the host's
// memory and another order of iterate, and with the same picture laid out
// otherwise.

#include "CheckSteps.h"

#include <cmath>
#include <cstring>

namespace hostkit::checks {

namespace {

using G = GuardedPages::Against;

// The layers of the renders check. Those of one size show the same picture
// in different layouts: packed and padded rows, top-down and bottom-up,
// rows a number of bytes apart that is not a multiple of 4 and pixels at
// addresses that are not either, against the page before and after.
std::vector<FrameShape>
RenderShapes(bool quick)
{
    // Empty layers too: a host hands them over (a layer cropped away, a
    // comp of no width).
    std::vector<FrameShape> shapes {
        {64, 48, 0, false, G::End},
        {64, 48, 12, true, G::Start},
        {64, 48, 2, true, G::Start, 1},
        {64, 48, 3, false, G::End},
        {7, 5, 4, false, G::Start},
        {1, 1, 0, false, G::End},
        {0, 5, 0, false, G::End},
        {5, 0, 0, false, G::End},
    };
    if (!quick) {
        shapes.push_back({0, 0, 0, false, G::End});
        shapes.push_back({1, 33, 0, true, G::End});
        shapes.push_back({257, 3, 1020, true, G::End});
        shapes.push_back({33, 17, 5, false, G::Start, 3});
    }
    return shapes;
}

// Frames of the sizes a production render hands over: a 4K frame and a
// tall one. Rendered on a thread with the stack a host's render thread has.
std::vector<FrameShape>
LargeShapes()
{
    return {{3840, 2160, 0, false, G::End}, {2000, 2400, 32, true, G::Start}};
}

// The output of a render: the layer's size, its rows laid out another way
// (a host lays out each frame on its own).
FrameShape
OutputShapeFor(const FrameShape& layer)
{
    FrameShape out = layer;
    out.padding    = layer.padding == 0 ? 8 : 0;
    out.bottomUp   = !layer.bottomUp;
    out.guard      = layer.guard == G::Start ? G::End : G::Start;
    // An odd layout stays odd: rows an odd number of bytes apart, from an
    // address that is not a multiple of 4.
    if (layer.padding % 4 != 0) {
        out.padding = layer.padding % 4 == 1 ? 7 : 5;
        out.offset  = out.guard == G::Start ? 2 : 0;
    }
    return out;
}

// The controls of one render, and what to call them.
struct Variant {
    std::string name;
    std::function<std::vector<ControlSetting>(const CheckingSession&, const FrameShape&)> controls;
    int32_t num  = 1;
    uint32_t den = 1;
};

bool
HasKind(const std::vector<ParamRecord>& definitions, int32_t kind)
{
    return std::any_of(definitions.begin(), definitions.end(),
                       [kind](const ParamRecord& d) { return d.kind == kind; });
}

// Every point at (x, y) of the layer, in 16.16; the other controls at their
// defaults.
std::vector<ControlSetting>
PointsAt(const CheckingSession& s, double x, double y)
{
    std::vector<ControlSetting> controls = s.defaultControls();
    std::vector<ParamRecord> definitions = s.definitions();
    for (size_t i = 0; i < definitions.size(); ++i)
        if (definitions[i].kind == KindPoint) {
            controls[i].first  = static_cast<int32_t>(std::lround(x * 65536));
            controls[i].second = static_cast<int32_t>(std::lround(y * 65536));
        }
    return controls;
}

// Sliders in the middle of their allowed ranges, popups at their middle
// choice, checkboxes on, points inside the layer off the pixel grid.
std::vector<ControlSetting>
MiddleControls(const CheckingSession& s, const FrameShape& f)
{
    std::vector<ControlSetting> controls = PointsAt(s, f.width / 2.0 + 0.5, f.height / 3.0 + 0.25);
    std::vector<ParamRecord> definitions = s.definitions();
    for (size_t i = 0; i < definitions.size(); ++i) {
        const ParamRecord& d = definitions[i];
        if (d.kind == KindFixedSlider)
            controls[i].first = static_cast<int32_t>(
                (int64_t {d.u.slider.allowedMinimum} + d.u.slider.allowedMaximum) / 2);
        else if (d.kind == KindPopup)
            controls[i].first = (std::max<int32_t>(d.u.popup.choiceCount, 1) + 1) / 2;
        else if (d.kind == KindCheckbox)
            controls[i].first = 1;
    }
    return controls;
}

std::vector<Variant>
Variants(const CheckingSession& s)
{
    std::vector<ParamRecord> definitions = s.definitions();
    auto defaults = [](const CheckingSession& s, const FrameShape&) { return s.defaultControls(); };
    auto low      = [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(false, f.width, f.height); };
    auto high     = [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(true, f.width, f.height); };
    std::vector<Variant> variants {
        {"controls at their defaults", defaults},
        {"controls at the low end", low},
        {"controls at the high end", high},
        {"controls in the middle", MiddleControls},
        {"controls at their defaults at half resolution", defaults, 1, 2},
        {"controls at the high end at half resolution", high, 1, 2},
    };
    if (HasKind(definitions, KindPoint)) {
        // Where a user drags a point, or --set puts it: off the layer.
        variants.push_back({"points outside the layer, above and left of it",
                            [](const CheckingSession& s, const FrameShape& f) {
                                return PointsAt(s, -f.width - 17.5, -f.height - 9.25);
                            }});
        variants.push_back({"points outside the layer, below and right of it",
                            [](const CheckingSession& s, const FrameShape& f) {
                                return PointsAt(s, 3.0 * f.width + 20.75, 3.0 * f.height + 11.5);
                            }});
        variants.push_back({"points in the middle at half resolution", MiddleControls, 1, 2});
    }
    // Every choice of every popup, the other controls at their defaults.
    for (size_t i = 0; i < definitions.size(); ++i)
        if (definitions[i].kind == KindPopup)
            for (int32_t choice = 1; choice <= definitions[i].u.popup.choiceCount; ++choice)
                variants.push_back({"control " + std::to_string(i + 1) + " at choice " + std::to_string(choice),
                                    [i, choice](const CheckingSession& s, const FrameShape&) {
                                        auto controls     = s.defaultControls();
                                        controls[i].first = choice;
                                        return controls;
                                    }});
    return variants;
}

// What the controls of a render are, for its label: the points and
// sliders, which say most.
std::string
ControlsText(const CheckingSession& s, const std::vector<ControlSetting>& controls)
{
    std::vector<ParamRecord> definitions = s.definitions();
    std::string text;
    for (size_t i = 0; i < definitions.size() && i < controls.size(); ++i) {
        std::string one;
        if (definitions[i].kind == KindPoint)
            one = "(" + Fixed(controls[i].first) + ", " + Fixed(controls[i].second) + ")";
        else if (definitions[i].kind == KindFixedSlider)
            one = Fixed(controls[i].first);
        else
            one = std::to_string(controls[i].first);
        text += (text.empty() ? "" : ", ") + std::to_string(i + 1) + ": " + one;
    }
    return text.empty() ? "no controls" : "controls " + text;
}

// One render of the check: a layer shape and the controls.
struct RenderCase {
    FrameShape shape;
    size_t variant = 0;
    std::string label;
    std::vector<ControlSetting> controls;
    int32_t num  = 1;
    uint32_t den = 1;
};

// How a pass sets up the host's memory. Passes come in twins, alike but
// for their session: every render is compared with its twin.
struct RenderPass {
    uint8_t seed;
    IterateOrder order;
};

constexpr RenderPass kPasses[] = {
    {0xA5, IterateOrder::Rows},     {0xA5, IterateOrder::Rows},
    {0x5A, IterateOrder::Rows},     {0x5A, IterateOrder::Rows},
    {0xA5, IterateOrder::Shuffled}, {0xA5, IterateOrder::Shuffled},
};

// The first pixel whose alpha the output makes visible where the layer is
// fully transparent, or empty.
std::string
VisibleOverTransparent(const CommandHost& host)
{
    const GuardedFrame& in  = host.layer();
    const GuardedFrame& out = host.output();
    for (int32_t y = 0; y < in.buffer.height; ++y)
        for (int32_t x = 0; x < in.buffer.width; ++x)
            if (in.at(x, y)->alpha == 0 && out.at(x, y)->alpha != 0)
                return "(" + std::to_string(x) + ", " + std::to_string(y) + ") has alpha "
                       + std::to_string(out.at(x, y)->alpha);
    return {};
}

// Keeps a few findings of one kind and counts the rest.
class Tally {
public:
    explicit Tally(Reporter& r) : m_r(r) {}
    void add(const std::string& text)
    {
        if (m_shown++ < 3)
            m_r.finding(text);
    }
    ~Tally()
    {
        if (m_shown > 3)
            m_r.finding("... and " + std::to_string(m_shown - 3) + " more renders like that");
    }

private:
    Reporter& m_r;
    size_t m_shown = 0;
};

}  // namespace



void
CheckRenders(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    bool quick = c.options.quick;
    constexpr size_t kPassCount = std::size(kPasses);
    std::vector<RenderCase> cases;
    std::vector<std::vector<std::vector<Pixel8>>> outputs(kPassCount);
    std::vector<bool> usable, iterated;
    std::set<std::string> seen;
    unsigned threads = 0;
    bool visibleReported = false;
    double firstSeconds  = 0;  // the first render's, a 64x48 frame at its defaults
    // The renders' times and memory, for the notes.
    double fastest = 1e30, slowest = 0;
    std::string fastestLabel, slowestLabel;
    int64_t mostBytes = 0;
    std::string mostLabel;
    auto account = [&](const RenderCase& k, const RenderCost& cost) {
        std::string size = std::to_string(k.shape.width) + "x" + std::to_string(k.shape.height);
        if (cost.seconds < fastest)
            fastest = cost.seconds, fastestLabel = size;
        if (cost.seconds > slowest)
            slowest = cost.seconds, slowestLabel = size;
        if (cost.bytes > mostBytes)
            mostBytes = cost.bytes, mostLabel = size;
    };
    for (size_t p = 0; p < kPassCount; ++p) {
        HostOptions options {.seed = kPasses[p].seed, .watchRecords = false};
        options.iterateOrder = kPasses[p].order;
        threads              = options.iterateThreads;
        CheckingSession s(loaded.entry, options);
        if (!SetUpSession(s, r))
            return;
        bool visibleAllowed = (s.setupFlags2() & OutFlag2VisibleOverTransparent) != 0;
        if (p == 0) {
            std::vector<Variant> variants = Variants(s);
            for (const FrameShape& shape : RenderShapes(quick))
                for (size_t v = 0; v < variants.size(); ++v) {
                    std::vector<ControlSetting> controls = variants[v].controls(s, shape);
                    cases.push_back({shape, v,
                                     ShapeName(shape) + ", " + variants[v].name + " ("
                                         + ControlsText(s, controls)
                                         + (variants[v].den != 1 ? ", downsampleX 1/2" : "") + ")",
                                     controls, variants[v].num, variants[v].den});
                }
            usable.assign(cases.size(), true);
            iterated.assign(cases.size(), false);
        }
        double passSeconds = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const RenderCase& k = cases[i];
            CommandHost host(s, k.shape, OutputShapeFor(k.shape));
            PaintLayer(host, k.shape);
            host.setControls(k.controls);
            host.setDownsample(k.num, k.den);
            host.setDetail(k.label);
            Step(r, CmdRender, k.label);
            RenderCost cost;
            ErrorCode code = RunRender(host, p == 0 ? &cost : nullptr);
            passSeconds += host.entrySeconds();
            if (p == 0 && i == 0)
                firstSeconds = host.entrySeconds();
            outputs[p].push_back(OutputPixels(host));
            // Out now, in case a later render ends the process.
            Report(s, r, {}, {}, &seen);
            if (p != 0)
                continue;
            account(k, cost);
            iterated[i] = host.called(Service::Iterate);
            std::string where;
            if (code != ErrNone) {
                r.finding("render " + k.label + ": returned " + Code(code));
                usable[i] = false;
            } else if (!EveryPixelWritten(host, k.shape, s.options().seed, where)) {
                r.finding("render " + k.label + ": output pixel " + where + " was never written");
                usable[i] = false;
            } else if (!visibleAllowed && !visibleReported) {
                std::string visible = VisibleOverTransparent(host);
                if (!visible.empty()) {
                    r.finding("render " + k.label + ": output pixel " + visible + " where the input "
                              "layer is fully transparent, yet global setup did not add "
                              "OutFlag2VisibleOverTransparent (0x80) to out->flags2: a host that "
                              "is not told may leave out what the module draws where the layer is "
                              "empty");
                    visibleReported = true;
                }
            }
            // A module this slow gets fewer renders, so that the check ends
            // within its limit: the first three show what a render takes.
            if (i == 2 && cases.size() > 3) {
                double each      = passSeconds / 3;
                double room      = c.secondsLeft() * 0.6;
                double projected = each * static_cast<double>(cases.size() * kPassCount);
                if (projected > room && each > 0) {
                    size_t keep = std::max<size_t>(3, static_cast<size_t>(room / (each * kPassCount)));
                    if (keep < cases.size()) {
                        std::vector<RenderCase> kept(cases.begin(), cases.begin() + 3);
                        for (size_t n = 3; n < keep; ++n)
                            kept.push_back(cases[3 + (n - 3) * (cases.size() - 3) / (keep - 3)]);
                        r.note("the module takes about " + Duration(each) + " a render: "
                               + std::to_string(keep) + " of " + std::to_string(cases.size())
                               + " renders were made in each pass to end within the check's time "
                               "limit (--check-timeout gives it more)");
                        cases = std::move(kept);
                        usable.resize(cases.size());
                        iterated.resize(cases.size());
                    }
                }
            }
        }
        // Frames of production size, once, on a thread with the stack a
        // host's render thread has.
        if (p == 0) {
            for (const FrameShape& shape : LargeShapes()) {
                // At the pace per pixel of the first render, a 64x48 one,
                // and as long again for the host's own work on the frame; a
                // module too slow for frames this large within the check is
                // told so.
                double expected = 2 * firstSeconds * (double(shape.width) * shape.height) / (64.0 * 48.0);
                RenderCase k {shape, 0, ShapeName(shape) + ", controls at their defaults (" +
                                            ControlsText(s, s.defaultControls()) + ")",
                              s.defaultControls()};
                if (expected > c.secondsLeft() * 0.25) {
                    r.note("render " + k.label + " was not run: at the pace of the small renders it "
                           "would take about " + Duration(expected));
                    continue;
                }
                CommandHost host(s, shape, OutputShapeFor(shape));
                PaintLayer(host, shape);
                host.setControls(k.controls);
                host.setDetail(k.label);
                Step(r, CmdRender, k.label);
                RenderCost cost;
                ErrorCode code = RunRender(host, &cost);
                Report(s, r, {}, {}, &seen);
                account(k, cost);
                std::string where;
                if (code != ErrNone)
                    r.finding("render " + k.label + ": returned " + Code(code));
                else if (!EveryPixelWritten(host, shape, s.options().seed, where))
                    r.finding("render " + k.label + ": output pixel " + where + " was never written");
            }
        }
        ReleaseSession(s, r);
        if (p + 1 == kPassCount)
            Settle();
        Report(s, r, {}, {}, &seen);
    }

    // Every render with its twin; then each pair with the pair under
    // another fill of the host's memory and another order of iterate; then
    // the same picture laid out otherwise.
    Tally twins(r), memory(r), order(r), layout(r);
    std::vector<bool> steady(cases.size(), false);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!usable[i])
            continue;
        int32_t width     = std::max(cases[i].shape.width, 1);
        std::string label = "render " + cases[i].label + ": output pixel ";
        bool alike        = true;
        // The twins of the rows passes; the shuffled pair is held to the
        // rows below, since iterate's threads may race differently each time.
        for (size_t p = 0; p + 3 < kPassCount && alike; p += 2) {
            const std::vector<Pixel8>& a = outputs[p][i];
            const std::vector<Pixel8>& b = outputs[p + 1][i];
            if (int64_t d = FirstDifference(a, b); d >= 0) {
                twins.add(label + PixelAt(d, width) + " is " + PixelText(a[d]) + " in one render and "
                          + PixelText(b[d]) + " in its twin, a render of the same frame with the "
                          "same controls and host memory: the output must depend only on the input "
                          "and the controls (state kept from render to render?)");
                alike = false;
            }
        }
        if (!alike)
            continue;
        const std::vector<Pixel8>& a = outputs[0][i];
        if (int64_t d = FirstDifference(a, outputs[2][i]); d >= 0) {
            memory.add(label + PixelAt(d, width) + " reads memory it never wrote: it is "
                       + PixelText(a[d]) + " with the host's memory filled one way and "
                       + PixelText(outputs[2][i][d]) + " with it filled another (the output, "
                       "handle blocks, the heap and the stack are filled with a pattern before "
                       "each render)");
        } else if (int64_t d4 = FirstDifference(a, outputs[4][i]), d5 = FirstDifference(a, outputs[5][i]);
                   d4 >= 0 && d5 >= 0 && iterated[i]) {
            order.add(label + PixelAt(d4, width) + " depends on the order of the pixel function's "
                      "calls: it is " + PixelText(a[d4]) + " when iterate goes row by row and "
                      + PixelText(outputs[4][i][d4]) + " when it goes in a shuffled order on "
                      + std::to_string(threads) + " threads (a pixel function may be called in any "
                      "order, on several threads at once)");
        } else if (int64_t d = d4 >= 0 ? d4 : d5; d >= 0) {
            // One render of the shuffled pair alone is off.
            const std::vector<Pixel8>& b = outputs[d4 >= 0 ? 4 : 5][i];
            twins.add(label + PixelAt(d, width) + " is " + PixelText(a[d]) + " in one render and "
                      + PixelText(b[d]) + " in another of the same frame with the same controls, "
                      "while its twin agrees: the output must depend only on the input and the "
                      "controls (state kept from render to render?)");
        } else {
            steady[i] = true;
        }
    }
    // The same picture in another layout: the first case of its size and
    // controls is the one the others are held to.
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!steady[i])
            continue;
        for (size_t j = 0; j < i; ++j) {
            const RenderCase &a = cases[j], &b = cases[i];
            if (!steady[j] || a.variant != b.variant || a.shape.width != b.shape.width
                || a.shape.height != b.shape.height)
                continue;
            if (int64_t d = FirstDifference(outputs[0][j], outputs[0][i]); d >= 0)
                layout.add("render " + b.label + ": output pixel " + PixelAt(d, std::max(b.shape.width, 1))
                           + " is " + PixelText(outputs[0][i][d]) + ", but " + PixelText(outputs[0][j][d])
                           + " when the same picture is laid out " + ShapeName(a.shape).substr(ShapeName(a.shape).find(' ') + 1)
                           + ": the output must not depend on how the host lays out rows (rowBytes "
                           "may be any number of bytes of at least 4 x width, or negative, and a "
                           "row need not start at a multiple of 4)");
            break;
        }
    }
    r.note(std::to_string(cases.size()) + " renders, each " + std::to_string(kPassCount)
           + " times, and " + std::to_string(LargeShapes().size()) + " of production size; renders "
           "took from " + Duration(fastest) + " (" + fastestLabel + ") to " + Duration(slowest) + " ("
           + slowestLabel + ")" + (mostBytes > 0 ? ", and used up to " + MiB(mostBytes) + " (" + mostLabel + ")" : ""));
}

}  // namespace hostkit::checks
