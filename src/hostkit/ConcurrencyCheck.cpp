// ConcurrencyCheck.cpp: renders of different frames on several threads at once, and
// renders paused part-way.

#include "CheckSteps.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace hostkit::checks {

// Pausing a thread part-way through a render: a signal whose handler waits,
// on the thread it lands on, until told to go on or until its limit.
std::atomic<bool> g_pauseArmed {false};
std::atomic<const CommandHost*> g_pauseHost {nullptr};
std::atomic<bool> g_paused {false};
std::atomic<bool> g_resume {false};
std::atomic<int64_t> g_pauseLimitNs {0};

int64_t
MonotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t {t.tv_sec} * 1000000000 + t.tv_nsec;
}

void
PauseHandler(int)
{
    int saved = errno;
    const CommandHost* host = g_pauseHost.load();
    if (g_pauseArmed.exchange(false) && host != nullptr && host->inEntry()) {
        g_paused      = true;
        int64_t until = MonotonicNs() + g_pauseLimitNs.load();
        while (!g_resume.load() && MonotonicNs() < until) {
            timespec nap {0, 100000};
            nanosleep(&nap, nullptr);
        }
    }
    errno = saved;
}

// The first pixel where a render differs from the frame rendered alone,
// for a message; empty when none does.
std::string
Mismatch(const CommandHost& host, const std::vector<Pixel8>& alone)
{
    std::vector<Pixel8> now = OutputPixels(host);
    int64_t d               = FirstDifference(now, alone);
    if (d < 0)
        return {};
    return "pixel " + PixelAt(d, std::max(host.output().buffer.width, 1)) + " is " + PixelText(now[d])
           + " where the frame rendered alone gives " + PixelText(alone[d]);
}

constexpr char kShared[] = ": renders of different frames at the same time disturb each other "
                           "(a static buffer, or other state shared between renders?)";

void
CheckConcurrentRenders(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    bool quick = c.options.quick;
    // Stray writes into the records are the canaries' business.
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {48, 32, 4, false, GuardedPages::Against::End};
    if (!SetUpSession(s, r))
        return;
    // Each thread renders a frame of its own, which it first renders alone.
    unsigned threads = quick ? 3 : 6;
    int renders      = quick ? 4 : 12;
    std::vector<std::unique_ptr<CommandHost>> hosts;
    std::vector<std::vector<Pixel8>> alone;
    for (unsigned t = 0; t < threads; ++t) {
        hosts.push_back(std::make_unique<CommandHost>(s, shape, shape));
        PaintLayer(*hosts.back(), shape, 7919 * (t + 1));
        Step(r, CmdRender, "of frame " + std::to_string(t + 1) + " alone");
        if (hosts.back()->run(CmdRender) != ErrNone) {
            r.finding("the render of frame " + std::to_string(t + 1) + " alone failed");
            return;
        }
        alone.push_back(OutputPixels(*hosts.back()));
        // From here on renders run at once: the process's memory is not
        // one render's.
        hosts.back()->measureMemory(false);
    }

    // Rounds of renders on all threads at once, started together.
    std::vector<std::string> mismatches(threads);
    r.progress(std::to_string(threads) + " threads rendering different frames at once",
               CommandLabel(CmdRender));
    {
        std::atomic<unsigned> ready {0};
        std::atomic<int> round {-1};
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < renders; ++i) {
                    ready.fetch_add(1);
                    while (round.load() < i)
                        std::this_thread::yield();
                    CommandHost& h = *hosts[t];
                    if (h.run(CmdRender) != ErrNone) {
                        if (mismatches[t].empty())
                            mismatches[t] = "a render on thread " + std::to_string(t + 1) + " failed";
                        continue;
                    }
                    std::string m = Mismatch(h, alone[t]);
                    if (!m.empty() && mismatches[t].empty())
                        mismatches[t] = "thread " + std::to_string(t + 1) + ", render "
                                        + std::to_string(i + 1) + ": " + m + kShared;
                }
            });
        for (int i = 0; i < renders; ++i) {
            while (ready.load() < threads * static_cast<unsigned>(i + 1))
                std::this_thread::yield();
            round = i;
        }
    }
    for (const std::string& m : mismatches)
        if (!m.empty())
            r.finding(m);

    // Renders paused part-way while a render of another frame runs from
    // start to end: sharing is caught whatever the scheduler does. The
    // frames are made large enough for a render to take a while.
    FrameShape big = shape;
    double tookNs  = 0;
    std::unique_ptr<CommandHost> a, b;
    std::vector<Pixel8> aloneA, aloneB;
    bool larger = true;  // frames this large render at all
    for (;;) {
        a = std::make_unique<CommandHost>(s, big, big);
        b = std::make_unique<CommandHost>(s, big, big);
        a->measureMemory(false);
        b->measureMemory(false);
        PaintLayer(*a, big, 104729);
        PaintLayer(*b, big, 1299709);
        Step(r, CmdRender, std::to_string(big.width) + "x" + std::to_string(big.height) + " alone");
        // The first render also touches the frames' pages: the time of the
        // quickest of the next few is the one to go by.
        ErrorCode codeA = a->run(CmdRender);
        tookNs          = 1e18;
        for (int i = 0; i < 3 && codeA == ErrNone; ++i) {
            codeA  = a->run(CmdRender);
            tookNs = std::min(tookNs, a->entrySeconds() * 1e9);
        }
        ErrorCode codeB = b->run(CmdRender);
        if (codeA != ErrNone || codeB != ErrNone) {
            // Large frames are not this check's business: no pausing.
            r.note("renders of " + std::to_string(big.width) + "x" + std::to_string(big.height)
                   + " failed, so none was paused part-way");
            larger = false;
            break;
        }
        aloneA = OutputPixels(*a);
        aloneB = OutputPixels(*b);
        if (tookNs >= 1e6 || int64_t {big.width} * big.height * 4 > 2048 * 1536)
            break;
        big.width *= 2;
        big.height *= 2;
    }
    struct sigaction pause {}, previous {};
    pause.sa_handler = PauseHandler;
    pause.sa_flags   = SA_RESTART;
    sigemptyset(&pause.sa_mask);
    const int signal = SIGRTMIN + 4;
    sigaction(signal, &pause, &previous);
    g_pauseLimitNs = static_cast<int64_t>(tookNs * 20) + 200000000;
    // A busy machine may run a render to its end before the signal lands:
    // such attempts are tried again, within a bound.
    int wanted       = quick ? 3 : 8;
    int attempts     = 0;
    int paused       = 0;
    int64_t giveUpAt = MonotonicNs() + static_cast<int64_t>(std::min(3.0, c.secondsLeft() / 4) * 1e9);
    std::string found;
    r.progress("renders paused part-way while another frame renders", CommandLabel(CmdRender));
    while (larger && paused < wanted && found.empty() && attempts < 20 * wanted
           && MonotonicNs() < giveUpAt) {
        ++attempts;
        g_resume    = false;
        g_paused    = false;
        g_pauseHost = a.get();
        std::atomic<bool> done {false};
        std::jthread first([&] {
            a->run(CmdRender);
            done = true;
        });
        // From the moment the module's render starts: a quarter, a half,
        // three quarters of the way through.
        while (!a->inEntry() && !done.load())
            std::this_thread::yield();
        int64_t at = MonotonicNs() + static_cast<int64_t>(tookNs * (1 + attempts % 3) / 4);
        while (MonotonicNs() < at)
            std::this_thread::yield();
        g_pauseArmed = true;
        pthread_kill(first.native_handle(), signal);
        int64_t wait = MonotonicNs() + static_cast<int64_t>(tookNs * 2) + 50000000;
        while (!g_paused.load() && !done.load() && MonotonicNs() < wait)
            std::this_thread::yield();
        g_pauseArmed = false;
        if (g_paused.load()) {
            ++paused;
            b->run(CmdRender);
            std::string m = Mismatch(*b, aloneB);
            if (!m.empty())
                found = "a render that ran while another was paused part-way: " + m + kShared;
        }
        g_resume = true;
        first.join();
        std::string m = Mismatch(*a, aloneA);
        if (!m.empty() && found.empty())
            found = "a render paused part-way while another frame rendered: " + m + kShared;
    }
    sigaction(signal, &previous, nullptr);
    g_pauseHost = nullptr;
    if (!found.empty())
        r.finding(found);

    ReleaseSession(s, r);
    Settle();
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
    r.note(std::to_string(threads) + " threads x " + std::to_string(renders) + " renders; "
           + std::to_string(paused) + " renders paused part-way in " + std::to_string(attempts)
           + " attempts");
}

}  // namespace hostkit::checks
