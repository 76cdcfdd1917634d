// RenderChecks.cpp: the renders check.

#include "CheckSteps.h"

#include <cstring>

namespace hostkit::checks {

namespace {

std::vector<FrameShape>
RenderShapes(bool quick)
{
    using G = GuardedPages::Against;
    // Empty layers too: a host hands them over (a layer cropped away, a
    // comp of no width).
    std::vector<FrameShape> shapes {
        {64, 48, 0, false, G::End},
        {64, 48, 12, true, G::Start},
        {7, 5, 4, false, G::Start},
        {1, 1, 0, false, G::End},
        {0, 5, 0, false, G::End},
        {5, 0, 0, false, G::End},
    };
    if (!quick) {
        shapes.push_back({0, 0, 0, false, G::End});
        shapes.push_back({1, 33, 0, true, G::End});
        shapes.push_back({257, 3, 1020, true, G::End});
        shapes.push_back({33, 17, 8, false, G::End});
    }
    return shapes;
}

// The output of a render: the layer's size, its rows laid out another way
// (a host lays out each frame on its own).
FrameShape
OutputShapeFor(const FrameShape& layer)
{
    FrameShape out = layer;
    out.padding    = layer.padding == 0 ? 8 : 0;
    out.bottomUp   = !layer.bottomUp;
    out.guard      = layer.guard == GuardedPages::Against::Start ? GuardedPages::Against::End
                                                                 : GuardedPages::Against::Start;
    return out;
}


}  // namespace



// One render of the renders check: a layer shape and the controls.
struct RenderCase {
    FrameShape shape;
    std::string label;
    std::function<std::vector<ControlSetting>(const CheckingSession&, const FrameShape&)> controls;
    int32_t num  = 1;
    uint32_t den = 1;
};

// How a pass of the renders check sets up the host's memory.
struct RenderPass {
    uint8_t seed;
    IterateOrder order;
};

void
CheckRenders(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    bool quick = c.options.quick;
    // The same renders four times, each in a session of its own: twice
    // alike, once with every byte the host fills the other way, once with
    // iterate's pixels handed out shuffled on several threads.
    const RenderPass passes[] = {
        {0xA5, IterateOrder::Rows},
        {0xA5, IterateOrder::Rows},
        {0x5A, IterateOrder::Rows},
        {0xA5, IterateOrder::Shuffled},
    };
    std::vector<RenderCase> cases;
    std::vector<std::vector<std::vector<Pixel8>>> outputs(std::size(passes));
    std::vector<bool> usable, iterated;
    std::set<std::string> seen;
    unsigned threads = 0;
    for (size_t p = 0; p < std::size(passes); ++p) {
        HostOptions options {.seed = passes[p].seed, .watchRecords = false};
        options.iterateOrder = passes[p].order;
        threads              = options.iterateThreads;
        CheckingSession s(loaded.entry, options);
        {
            FrameShape first {8, 8};
            CommandHost setup(s, first, first);
            if (!SetUp(setup, r))
                return;
        }
        if (p == 0) {
            using Controls = std::vector<ControlSetting>;
            struct Variant {
                std::string name;
                std::function<Controls(const CheckingSession&, const FrameShape&)> controls;
                int32_t num  = 1;
                uint32_t den = 1;
            };
            std::vector<Variant> variants {
                {"controls at their defaults", [](const CheckingSession& s, const FrameShape&) { return s.defaultControls(); }},
                {"controls at the low end", [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(false, f.width, f.height); }},
                {"controls at the high end", [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(true, f.width, f.height); }},
            };
            if (!quick)
                variants.push_back({"defaults at half resolution", [](const CheckingSession& s, const FrameShape&) { return s.defaultControls(); }, 1, 2});
            // Every choice of every popup, the other controls at their defaults.
            std::vector<ParamRecord> definitions = s.definitions();
            for (size_t i = 0; i < definitions.size() && !quick; ++i)
                if (definitions[i].kind == KindPopup)
                    for (int32_t choice = 1; choice <= definitions[i].u.popup.choiceCount; ++choice)
                        variants.push_back({"control " + std::to_string(i + 1) + " at choice " + std::to_string(choice),
                                            [i, choice](const CheckingSession& s, const FrameShape&) {
                                                auto controls     = s.defaultControls();
                                                controls[i].first = choice;
                                                return controls;
                                            }});
            for (const FrameShape& shape : RenderShapes(quick))
                for (const Variant& v : variants)
                    cases.push_back({shape, ShapeName(shape) + ", " + v.name, v.controls, v.num, v.den});
            usable.assign(cases.size(), true);
            iterated.assign(cases.size(), false);
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const RenderCase& k = cases[i];
            CommandHost host(s, k.shape, OutputShapeFor(k.shape));
            PaintLayer(host, k.shape);
            host.setControls(k.controls(s, k.shape));
            host.setDownsample(k.num, k.den);
            Step(r, CmdRender, k.label);
            ErrorCode code = host.run(CmdRender);
            outputs[p].push_back(OutputPixels(host));
            // Out now, in case a later render ends the process.
            Report(s, r, {}, {}, &seen);
            if (p != 0)
                continue;
            iterated[i] = host.called(Service::Iterate);
            std::string where;
            if (code != ErrNone) {
                r.finding("render " + k.label + ": returned " + Code(code));
                usable[i] = false;
            } else if (!EveryPixelWritten(host, k.shape, s.options().seed, where)) {
                r.finding("render " + k.label + ": output pixel " + where + " was never written");
                usable[i] = false;
            }
        }
        {
            CommandHost last(s, FrameShape {8, 8}, FrameShape {8, 8});
            Step(r, CmdGlobalRelease);
            last.run(CmdGlobalRelease);
        }
        if (p + 1 == std::size(passes))
            Settle();
        Report(s, r, {}, {}, &seen);
    }

    // What told the renders of one frame apart.
    size_t shown[3] {}, more[3] {};
    auto differ = [&](int kind, const std::string& text) {
        if (shown[kind] < 3) {
            r.finding(text);
            ++shown[kind];
        } else {
            ++more[kind];
        }
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!usable[i])
            continue;
        const std::vector<Pixel8>& a = outputs[0][i];
        int32_t width                = std::max(cases[i].shape.width, 1);
        std::string label            = "render " + cases[i].label + ": output pixel ";
        if (int64_t d = FirstDifference(a, outputs[1][i]); d >= 0) {
            differ(0, label + PixelAt(d, width) + " is " + PixelText(a[d]) + " in one render and "
                          + PixelText(outputs[1][i][d]) + " in another of the same frame with the "
                          "same host memory: the output must depend only on the input and the "
                          "controls");
        } else if (int64_t d = FirstDifference(a, outputs[2][i]); d >= 0) {
            differ(1, label + PixelAt(d, width) + " reads memory it never wrote: it is "
                          + PixelText(a[d]) + " with the host's memory filled one way and "
                          + PixelText(outputs[2][i][d]) + " with it filled another (the output, "
                          "handle blocks, the heap and the stack are filled with a pattern "
                          "before each render)");
        } else if (int64_t d = FirstDifference(a, outputs[3][i]); d >= 0 && iterated[i]) {
            differ(2, label + PixelAt(d, width) + " depends on the order of the pixel "
                          "function's calls: it is " + PixelText(a[d]) + " when iterate goes "
                          "row by row and " + PixelText(outputs[3][i][d]) + " when it goes in "
                          "a shuffled order on " + std::to_string(threads) + " threads (a "
                          "pixel function may be called in any order, on several threads at "
                          "once)");
        }
    }
    for (int kind = 0; kind < 3; ++kind)
        if (more[kind] != 0)
            r.finding("... and " + std::to_string(more[kind]) + " more renders like that");
    r.note(std::to_string(cases.size()) + " renders, each " + std::to_string(std::size(passes))
           + " times");
}




}  // namespace hostkit::checks
