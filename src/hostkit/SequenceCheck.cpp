// SequenceCheck.cpp: a sequence as a host renders one: frame after frame
// of new pixels in the same buffers, with the same controls, each render
// with records placed anew; each frame also rendered in buffers of its own
// and the two compared. Enough frames that a module whose renders go wrong
// only now and then (every 256th, say) is caught at any phase.

#include "CheckSteps.h"

namespace hostkit::checks {

namespace {

// Frames, each rendered twice: more renders than any counter of a byte.
constexpr int kFrames = 130;

}  // namespace



void
CheckSequence(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    if (!SetUpSession(s, r))
        return;
    FrameShape shape {32, 24, 4, false, GuardedPages::Against::End};
    FrameShape outShape {32, 24, 0, true, GuardedPages::Against::Start};
    auto saltOf = [](int f) { return 7919u * static_cast<uint32_t>(f + 1); };
    std::string found;
    int frames  = kFrames;
    double took = 0;
    // The sequence: every frame in the same buffers, one after another.
    std::vector<std::vector<Pixel8>> inSame;
    {
        CommandHost same(s, shape, outShape);
        for (int f = 0; f < frames && found.empty(); ++f) {
            same.reopenLayer();
            PaintLayer(same, shape, saltOf(f));
            Step(r, CmdRender, "frame " + std::to_string(f + 1) + " of a sequence, in the buffers of "
                               "the frames before it");
            ErrorCode code = RunRender(same);
            took += same.entrySeconds();
            if (code != ErrNone)
                found = "frame " + std::to_string(f + 1) + " of a sequence: the render returned " + Code(code);
            inSame.push_back(OutputPixels(same));
            // A slow module gets fewer frames, to end within the check's
            // limit.
            if (f == 2 && took / 3 * 2 * frames > c.secondsLeft() * 0.6) {
                frames = std::max(3, static_cast<int>(c.secondsLeft() * 0.3 / (took / 3)));
                r.note("the module takes about " + Duration(took / 3) + " a render: "
                       + std::to_string(frames) + " of " + std::to_string(kFrames) + " frames were "
                       "rendered to end within the check's time limit (--check-timeout gives it more)");
            }
        }
    }
    // Each frame again in buffers of its own, held to the sequence's.
    std::vector<Pixel8> previous;
    for (int f = 0; f < static_cast<int>(inSame.size()) && found.empty(); ++f) {
        CommandHost alone(s, shape, outShape);
        PaintLayer(alone, shape, saltOf(f));
        std::string label = "frame " + std::to_string(f + 1) + " of a sequence";
        Step(r, CmdRender, label + ", in buffers of its own");
        ErrorCode code = RunRender(alone);
        std::vector<Pixel8> inOwn = OutputPixels(alone);
        if (code != ErrNone) {
            found = label + ", in buffers of its own: the render returned " + Code(code);
        } else if (int64_t d = FirstDifference(inSame[f], inOwn); d >= 0) {
            std::string at = "output pixel " + PixelAt(d, shape.width) + " is " + PixelText(inSame[f][d]);
            if (f > 0 && FirstDifference(inSame[f], inSame[f - 1]) < 0 && FirstDifference(inOwn, inSame[f - 1]) >= 0)
                found = label + ", rendered in the buffers of the frame before it with the same "
                        "controls, gives that frame's picture: " + at + " where the frame rendered "
                        "in buffers of its own gives " + PixelText(inOwn[d]) + ": the module keeps "
                        "results by the buffers' addresses, but a host puts every frame of a "
                        "sequence in the same buffers";
            else
                found = label + ": " + at + " in the sequence and " + PixelText(inOwn[d]) + " in "
                        "buffers of its own, with the same pixels and controls (render "
                        + std::to_string(f + 1) + " and " + std::to_string(static_cast<int>(inSame.size()) + f + 1)
                        + " of this check): the output must depend only on the input and the "
                        "controls (a counter, or state kept from render to render?)";
        }
        previous = std::move(inOwn);
    }
    if (!found.empty())
        r.finding(found);
    ReleaseSession(s, r);
    Settle();
    Report(s, r);
    r.note(std::to_string(frames) + " frames, each rendered in the same buffers as the one before "
           "and in buffers of its own");
}

}  // namespace hostkit::checks
