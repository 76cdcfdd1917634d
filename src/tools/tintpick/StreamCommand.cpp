// StreamCommand.cpp: tintpick stream, packed RGBA frames from standard
// input to standard output.
//
// Frames are rendered in parallel and written in the order they came. Three
// kinds of thread share the work: a reader fills a bounded queue of frames
// in order, workers render them as they are free, and the main thread
// writes each frame as soon as it and every frame before it are done. The
// queue holds at most two frames per worker, so memory stays bounded by the
// thread count whatever the stream's length (about 4 x threads + 2 frames,
// with each worker's own input and output); the reader waits while it is
// full. The threads, and the queue, are as many as the memory limit holds
// (FitStream).
//
// A stream that ends inside a frame is an error naming that frame, after
// every whole frame before it has been written. When the reader of standard
// output goes away (a closed pipe), the stream stops and the command exits
// 0: what was written was whole frames, and the consumer chose to stop.
// SIGINT, SIGTERM and SIGHUP (StopSignals.h) stop it after the frame being
// written, so the output ends on a frame's boundary, and it exits 128 + the
// signal; a second signal ends it at once, inside a frame if one is being
// written then (a consumer that stopped reading would otherwise hold it for
// ever).

#include "Command.h"
#include "StopSignals.h"

#include "render/CpuCount.h"
#include "render/Renderer.h"
#include "render/RgbaPixels.h"
#include "render/RunBudget.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>

namespace tintpick {

namespace {

struct Size {
    int32_t width = 0, height = 0;
};

Size
ParseSize(const std::string& text)
{
    auto fail = [&]() {
        return UsageError("--size '" + text
                          + "': expected WIDTHxHEIGHT in pixels, such as 1920x1080");
    };
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        throw fail();
    long w = 0, h = 0;
    auto r1 = std::from_chars(text.data(), text.data() + x, w);
    auto r2 = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
    if (x == 0 || r1.ec != std::errc() || r1.ptr != text.data() + x || r2.ec != std::errc()
        || r2.ptr != text.data() + text.size() || w < 1 || h < 1)
        throw fail();
    if (w > 32767 || h > 32767)
        throw UsageError("--size '" + text + "': at most 32767 pixels each way");
    return {static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// What became of one frame: its bytes rendered, or why not.
struct Done {
    std::vector<uint8_t> bytes;
    std::string error;  // empty: rendered
};

struct Job {
    long index = 0;
    std::vector<uint8_t> bytes;
    std::promise<Done> promise;
};

// Reads exactly `size` bytes unless the input ends first; returns how many
// were read. Polls so that `stop` is seen while the input is idle. Throws
// std::runtime_error for a read error.
size_t
ReadFull(int fd, uint8_t* data, size_t size, const std::atomic<bool>& stop)
{
    size_t got = 0;
    while (got < size && !stop && !StopSignals::requested().load()) {
        pollfd p {fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("cannot read standard input: ")
                                     + std::strerror(errno));
        if (ready <= 0)
            continue;
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw std::runtime_error(std::string("cannot read standard input: ")
                                     + std::strerror(errno));
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return got;
}

enum class WriteResult { Ok, Closed };

WriteResult
WriteFull(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == EPIPE)
                return WriteResult::Closed;
            throw std::runtime_error(std::string("cannot write standard output: ")
                                     + std::strerror(errno));
        }
        data += n;
        size -= size_t(n);
    }
    return WriteResult::Ok;
}

// A queue that blocks its taker while empty and, past `capacity` items,
// its giver. finish(): the taker gets what is left, then nothing. stop():
// givers are refused from then on.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(size_t capacity = SIZE_MAX) : m_capacity(capacity) {}

    // Waits for room; false once stopped.
    bool push(T item)
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_items.size() < m_capacity || m_stopped; });
        if (m_stopped)
            return false;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
        return true;
    }
    // The next item, or none once finished and all are taken.
    std::optional<T> take()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_finished; });
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        m_room.notify_one();
        return item;
    }
    void finish()
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_ready.notify_all();
    }
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_room.notify_all();
    }

private:
    size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_room, m_ready;
    std::deque<T> m_items;
    bool m_finished = false, m_stopped = false;
};

// The threads and the length of the queue that the memory holds, as
// many threads as asked where it can: the queue's frames (two a thread,
// or just one), a thread's input and output frames, the frame being read
// and the one being written.
constexpr uint64_t kStreamSlack = uint64_t(1) << 20, kThreadSlack = uint64_t(256) << 10;

struct StreamShape {
    unsigned threads = 1;
    size_t queue     = 2;
    uint64_t room    = 0;
};

StreamShape
FitStream(unsigned threads, uint64_t frameBytes, const RunMemory& memory)
{
    StreamShape shape;
    shape.room = memory.frames;
    // Besides the frames, each thread's stack and heap, and the queues.
    auto fits = [&](uint64_t t, uint64_t queue) {
        uint64_t frames = queue + 2 * t + 2, small = kStreamSlack + t * kThreadSlack;
        return frames <= (memory.frames - std::min(memory.frames, small)) / std::max<uint64_t>(1, frameBytes);
    };
    uint64_t t = std::max(1u, threads);
    while (t > 1 && !fits(t, 2 * t))
        --t;
    shape.threads = unsigned(t);
    shape.queue   = fits(t, 2 * t) ? size_t(2 * t) : 1;
    if (!fits(t, shape.queue))
        throw std::runtime_error(
            "a " + FormatBytes(frameBytes) + " frame needs room for 5 frames to stream ("
            + FormatBytes(5 * frameBytes) + "), more than the " + FormatBytes(memory.frames)
            + " " + memory.text() + " leaves for frames");
    return shape;
}

std::future<Done>
Failed(std::string error)
{
    std::promise<Done> p;
    p.set_value(Done {{}, std::move(error)});
    return p.get_future();
}

}  // namespace

int
RunStream(const CommonOptions& common, const StreamOptions& options, const ControlFlags& flags)
{
    const Size size = ParseSize(options.size);
    if (isatty(STDIN_FILENO))
        throw UsageError("tintpick stream reads packed RGBA frames from standard input, which is "
                         "a terminal; pipe the frames in, e.g. from ffmpeg -f rawvideo -pix_fmt rgba -");
    if (isatty(STDOUT_FILENO))
        throw UsageError("tintpick stream writes packed RGBA frames to standard output, which is "
                         "a terminal; pipe it into a program or a file");

    LoadedModule loaded = LoadModule(common.module, common.localization);
    refhost::Session& session = *loaded.session;
    const ModuleControls controls = ControlsFromFlags(session.definitions(), flags);
    controls.resolve(0, size.width, size.height);  // every value checked before reading

    // A closed output is seen as EPIPE from write(), not as a signal.
    signal(SIGPIPE, SIG_IGN);

    unsigned asked = options.threads ? options.threads : UsableCpus();
    const size_t frameBytes = size_t(size.width) * size_t(size.height) * 4;
    KeepFrameMemoryBounded();
    RunMemory memory  = PlanMemory(ChooseMemoryLimit(options.memoryLimit), ReadLimits {}.maxPixels);
    StreamShape shape = FitStream(asked, frameBytes, memory);
    unsigned threads  = shape.threads;
    if (threads < asked && !options.quiet)
        std::fprintf(stderr,
                     "tintpick: note: %u %s at once, not %u: each takes %s four times over "
                     "(read, queued, rendered), and %s leaves %s for frames\n",
                     threads, threads == 1 ? "frame" : "frames", asked,
                     FormatBytes(frameBytes).c_str(), memory.text().c_str(),
                     FormatBytes(shape.room).c_str());

    BlockingQueue<Job> jobs;
    // The frames in stream order, waiting to be written.
    BlockingQueue<std::future<Done>> order(shape.queue);
    std::atomic<bool> stop {false};
    std::atomic<long> framesRead {0};  // whole frames taken from the input

    auto work = [&]() {
        // Each worker's own frames, made on its first job (inside the try:
        // a frame too large for memory is that frame's error).
        std::optional<refhost::Frame> in, out;
        while (std::optional<Job> job = jobs.take()) {
            Done done;
            try {
                if (stop)
                    throw std::runtime_error("stopped");
                if (!in) {
                    in.emplace(size.width, size.height);
                    out.emplace(size.width, size.height);
                }
                refhost::Frame& input  = *in;
                refhost::Frame& output = *out;
                RgbaToFrame(job->bytes.data(), input);
                ResolvedControls c = controls.resolve(job->index, size.width, size.height);
                WithRenderThreads(std::max(1u, asked / threads),
                                  [&] { session.render(input, output, c.values, c.downsample); });
                FrameToRgba(output, job->bytes.data());
                done.bytes = std::move(job->bytes);
            } catch (const std::exception& e) {
                done.error = "frame " + std::to_string(job->index) + " failed: " + e.what();
            }
            job->promise.set_value(std::move(done));
        }
    };

    auto readInput = [&]() {
        try {
            for (long index = 0; !stop && !StopSignals::requested().load(); ++index) {
                std::vector<uint8_t> bytes(frameBytes);
                size_t got = ReadFull(STDIN_FILENO, bytes.data(), frameBytes, stop);
                if (got == 0)
                    break;
                if (got < frameBytes) {
                    if (!stop && !StopSignals::requested().load())
                        order.push(Failed("frame " + std::to_string(index) + " is short: the input "
                                          "ended after " + std::to_string(got) + " of its "
                                          + std::to_string(frameBytes) + " bytes ("
                                          + std::to_string(size.width) + "x"
                                          + std::to_string(size.height) + " RGBA); is --size right?"));
                    break;
                }
                ++framesRead;
                Job job;
                job.index = index;
                job.bytes = std::move(bytes);
                std::future<Done> done = job.promise.get_future();
                if (!order.push(std::move(done)))
                    break;
                jobs.push(std::move(job));
            }
        } catch (const std::exception& e) {
            order.push(Failed(e.what()));
        }
        order.finish();
        jobs.finish();
    };

    // From here a signal stops the stream at the next frame's boundary.
    StopSignals signals;
    // As many workers as the system starts, at least one; without one, or
    // without the reader, nothing is read.
    std::vector<std::jthread> pool;
    std::string error;
    try {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back(work);
    } catch (const std::system_error& e) {
        if (pool.empty())
            error = std::string("cannot start a thread to render frames: ") + e.what();
        else if (!options.quiet)
            std::fprintf(stderr, "tintpick: note: %zu frames at once, not %u: the system would "
                         "start no more threads (%s)\n", pool.size(), threads, e.what());
    }
    std::jthread reader;
    if (error.empty()) {
        try {
            reader = std::jthread(readInput);
        } catch (const std::system_error& e) {
            error = std::string("cannot start the thread that reads the input: ") + e.what();
        }
    }
    if (!error.empty()) {
        jobs.finish();
        order.finish();
    }

    long written = 0;
    bool closed = false;
    while (std::optional<std::future<Done>> next = error.empty() ? order.take() : std::nullopt) {
        Done done = next->get();
        if (!done.error.empty()) {
            error = done.error;
            break;
        }
        try {
            if (WriteFull(STDOUT_FILENO, done.bytes.data(), done.bytes.size()) == WriteResult::Closed) {
                closed = true;
                break;
            }
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
        ++written;
        if (StopSignals::requested().load())
            break;
    }
    StopSignals::finishing();
    stop = true;
    order.stop();
    // Drain what is left so the reader and the workers finish.
    while (std::optional<std::future<Done>> next = order.take())
        next->wait();
    if (reader.joinable())
        reader.join();
    pool.clear();

    // The size the frames were cut at, with the counts: a wrong --size
    // whose frame still divides the input shows as the wrong number of
    // frames of the wrong size.
    auto count = [](long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    char cut[128];
    std::snprintf(cut, sizeof cut, "--size %dx%d, %zu bytes a frame", size.width, size.height,
                  frameBytes);
    if (!error.empty()) {
        std::fprintf(stderr, "tintpick: %s\ntintpick: %s read and %ld written before it (%s)\n",
                     error.c_str(), count(framesRead).c_str(), written, cut);
        return ExitFailure;
    }
    if (StopSignals::exitCode()) {
        std::fprintf(stderr,
                     "tintpick: stopped by %s: %s written, whole (%ld read; %s)\n",
                     StopSignals::name().c_str(), count(written).c_str(), framesRead.load(), cut);
        return StopSignals::exitCode();
    }
    if (!options.quiet) {
        if (closed)
            std::fprintf(stderr,
                         "tintpick: the output was closed after %s written (%ld read; %s); "
                         "stopped\n",
                         count(written).c_str(), framesRead.load(), cut);
        else
            std::fprintf(stderr, "tintpick: stream ended: %s read and %ld written (%s)\n",
                         count(framesRead).c_str(), written, cut);
    }
    return ExitOk;
}

}  // namespace tintpick
