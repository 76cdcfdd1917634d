// EffectProcessMain.cpp: tintpick-effect-process MODULE, the child an
// EffectProcess starts (EffectProcess.h). Loads and starts the module, then
// renders each request's frame from the shared memory on descriptor 4 back
// into it, replying on the socket on descriptor 3, until that closes or the
// parent dies. Says first whether the module started, with the reason when
// it did not.

#include "EffectProcess.h"
#include "HostedEffect.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tb = tintpick::bridge;
namespace ew = tintpick::bridge::effectwire;

namespace {

constexpr int kSocket = 3;
constexpr int kMemory = 4;

bool
ReadAll(void* into, size_t size)
{
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t got = ::recv(kSocket, p, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        size -= size_t(got);
    }
    return true;
}

bool
Reply(bool ok, const std::string& message)
{
    ew::Reply reply {ew::kReply, ok ? 1u : 0u, uint32_t(message.size())};
    std::string bytes(reinterpret_cast<const char*>(&reply), sizeof reply);
    bytes += message;
    const char* p = bytes.data();
    size_t left   = bytes.size();
    while (left > 0) {
        ssize_t sent = ::send(kSocket, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        left -= size_t(sent);
    }
    return true;
}

refhost::ControlValue
ValueOf(const ew::Value& v)
{
    switch (v.kind) {
    case 0: return refhost::PointControl {v.first, v.second};
    case 1: return v.first;
    case 2: return int32_t(v.first);
    default: return v.first != 0;
    }
}

}  // namespace

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE (started by the Tintpick bridges, not by hand)\n",
                     argv[0]);
        return 2;
    }
    // Ends with the application, whatever ends it, even in a render that
    // never returns. (Not PR_SET_PDEATHSIG, which fires when the thread
    // that started this process ends, and applications end their threads.)
    const pid_t parent = ::getppid();
    std::thread([parent] {
        for (;;) {
            if (::getppid() != parent)
                ::_exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();

    std::unique_ptr<tb::HostedEffect> effect;
    std::string unavailable;
    try {
        effect = std::make_unique<tb::HostedEffect>(argv[1]);
    } catch (const std::exception& e) {
        unavailable = e.what();
    }

    // The hello: started, or why not.
    if (!Reply(effect != nullptr, unavailable))
        return 0;
    if (!effect)
        return 3;

    void* map     = MAP_FAILED;
    size_t mapped = 0;
    refhost::Frame input, output;
    for (;;) {
        ew::Request request {};
        if (!ReadAll(&request, sizeof request) || request.magic != ew::kRequest)
            return 0;
        std::vector<ew::Value> records(request.values);
        if (!ReadAll(records.data(), records.size() * sizeof(ew::Value)))
            return 0;
        try {
            tb::CheckFrameSize(request.width, request.height);
            const size_t frameBytes = size_t(request.width) * request.height * sizeof(Pixel8);
            if (request.mapBytes < 2 * frameBytes)
                throw tb::RenderFailed("the shared memory is smaller than the frame");
            if (mapped != request.mapBytes) {
                if (map != MAP_FAILED)
                    ::munmap(map, mapped);
                mapped = 0;
                map    = ::mmap(nullptr, request.mapBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                                kMemory, 0);
                if (map == MAP_FAILED)
                    throw tb::RenderFailed(std::string("the effect's process cannot map the frame: ")
                                           + std::strerror(errno));
                mapped = request.mapBytes;
            }
            auto* bytes = static_cast<std::byte*>(map);
            // Kept while the size stays, as a live source's frames do.
            if (input.width() != request.width || input.height() != request.height) {
                input  = refhost::Frame(request.width, request.height);
                output = refhost::Frame(request.width, request.height);
            }
            tb::SharedToFrame(bytes, input);
            refhost::ControlValues values;
            for (const ew::Value& v : records)
                values.set(v.index, ValueOf(v));
            effect->render(input, output, values,
                           {request.downsampleNumerator, request.downsampleDenominator});
            tb::FrameToShared(output, bytes + frameBytes);
            if (!Reply(true, ""))
                return 0;
        } catch (const std::bad_alloc&) {
            if (!Reply(false, "not enough memory for the effect's copies of the frame"))
                return 0;
        } catch (const std::exception& e) {
            if (!Reply(false, e.what()))
                return 0;
        }
    }
}
