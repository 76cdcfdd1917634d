// ReaderMain.cpp: tintpick_reader, the reader process of ChildReader.h.
//
//   tintpick_reader LIBRARY PARENT_PID      (its socket is descriptor 3)
//
// Loads the codec library, says hello with the memory it holds then, and
// decodes one file after another as the parent asks (Wire.h), each within
// the memory the parent allows it: its data segment is held to what it
// held at hello plus that allowance (RLIMIT_DATA), so an allocation past it
// fails as the reader's own. It dies with the thread that started it, and
// ends when its socket closes.

#include "Wire.h"
#include "imagefiles/core/CodecPlugin.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace tintpick {

namespace {

constexpr int kSocket = 3;

// Exactly `size` bytes, or false when the parent has gone.
bool
Fill(void* into, size_t size)
{
    auto* p = static_cast<std::byte*>(into);
    while (size > 0) {
        ssize_t n = ::recv(kSocket, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool
Receive(wire::Kind& kind, std::vector<std::byte>& payload)
{
    std::byte head[9];
    if (!Fill(head, sizeof head))
        return false;
    kind            = wire::Kind(head[0]);
    uint64_t length = 0;
    std::memcpy(&length, head + 1, sizeof length);
    if (length > wire::kMaxMessage)
        return false;
    payload.resize(size_t(length));
    return Fill(payload.data(), payload.size());
}

// The parent is gone: nothing is left to do.
[[noreturn]] void
Gone()
{
    ::_exit(0);
}

void
Send(wire::Kind kind, wire::Packer& p)
{
    if (!wire::Send(kSocket, kind, p.data()))
        Gone();
}

// The process's data segment now, from /proc/self/status (VmData, in kB).
uint64_t
DataBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmData:", 0) == 0)
            return uint64_t(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
    return 0;
}

uint64_t gBaseline = 0;

void
Allow(uint64_t allowance)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_DATA, &limit);
    uint64_t want = gBaseline + allowance;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || want < limit.rlim_max ? rlim_t(want)
                                                                               : limit.rlim_max;
    ::setrlimit(RLIMIT_DATA, &limit);
}

void
Fail(wire::Failure failure, const std::string& why)
{
    wire::Packer p;
    p.number(uint8_t(failure)).text(why);
    Send(wire::kFailed, p);
}

void
Decode(const CodecPlugin& plugin, const std::vector<std::byte>& request)
{
    wire::Unpacker u(request.data(), request.size());
    SourceFile source;
    source.path             = u.text();
    source.name             = u.text();
    source.regular          = u.number<uint8_t>() != 0;
    source.limits.maxPixels = u.number<uint64_t>();
    source.limits.maxBytes  = u.number<uint64_t>();
    source.part             = u.text();
    uint64_t allowance      = u.number<uint64_t>();
    unsigned threads        = u.number<unsigned>();
    uint64_t size           = u.number<uint64_t>();
    if (plugin.setThreads)
        plugin.setThreads(threads, threads);
    if (source.regular) {
        try {
            source.bytes = ReadSource(source.path, source.limits, threads).bytes;
        } catch (const ImageError& e) {
            Fail(wire::kImageError, e.what());
            return;
        }
    } else {
        wire::Kind kind;
        std::byte head[9];
        if (!Fill(head, sizeof head))
            Gone();
        uint64_t length = 0;
        std::memcpy(&length, head + 1, sizeof length);
        kind = wire::Kind(head[0]);
        if (kind != wire::kPixels || length != size)
            throw wire::WireError("the file's bytes do not follow its request");
        source.bytes.resize(size_t(size));
        if (!Fill(source.bytes.data(), source.bytes.size()))
            Gone();
    }
    source.reading = [](const std::string& what) {
        wire::Packer p;
        p.text(what);
        Send(wire::kReading, p);
    };
    source.declared = [](uint64_t w, uint64_t h, uint64_t bpp) {
        wire::Packer p;
        p.number(w).number(h).number(bpp);
        Send(wire::kDeclared, p);
        wire::Kind kind;
        std::vector<std::byte> answer;
        if (!Receive(kind, answer))
            Gone();
        wire::Unpacker a(answer.data(), answer.size());
        if (kind == wire::kRefused)
            throw ImageError(a.text());
        Allow(a.number<uint64_t>());
    };
    Allow(allowance);
    try {
        Notes notes;
        ImageData image = plugin.decode(source, notes);
        wire::Packer head;
        wire::PackImage(head, image);
        head.texts(notes);
        Send(wire::kDecoded, head);
        if (!wire::Send(kSocket, wire::kPixels, image.pixels.data(), image.pixels.size()))
            Gone();
    } catch (const std::bad_alloc&) {
        Fail(wire::kOutOfMemory, "");
    } catch (const ImageError& e) {
        Fail(wire::kImageError, e.what());
    } catch (const std::domain_error& e) {
        Fail(wire::kDeclined, e.what());
    } catch (const std::exception& e) {
        Fail(wire::kOther, e.what());
    }
    Allow(uint64_t(1) << 62);
}

}  // namespace

}  // namespace tintpick

int
main(int argc, char** argv)
{
    using namespace tintpick;
    if (argc != 3) {
        std::fprintf(stderr, "tintpick_reader: started by tintpick, not by hand\n");
        return 2;
    }
    // Dies with the thread that started it; gone already, nothing to do.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[2])
        return 0;
    wire::Packer hello;
    void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    using Entry  = const CodecPlugin* (*)();
    auto entry   = handle ? reinterpret_cast<Entry>(::dlsym(handle, "TintpickCodecPlugin")) : nullptr;
    const CodecPlugin* plugin = entry ? entry() : nullptr;
    if (!plugin || plugin->version != kCodecPluginVersion) {
        std::string why = !handle  ? std::string("cannot load ") + argv[1] + ": " + dlerror()
                          : !entry ? std::string(argv[1]) + " is not a codec library"
                                   : std::string(argv[1]) + " is a codec library of another "
                                                            "version of tintpick";
        hello.number(uint8_t(wire::kOther)).text(why);
        Send(wire::kFailed, hello);
        return 1;
    }
    gBaseline = DataBytes();
    hello.number(gBaseline);
    Send(wire::kHello, hello);
    wire::Kind kind;
    std::vector<std::byte> request;
    while (Receive(kind, request)) {
        if (kind != wire::kRequest)
            return 1;
        try {
            Decode(*plugin, request);
        } catch (const wire::WireError&) {
            return 1;
        }
        std::vector<std::byte>().swap(request);
    }
    return 0;
}
