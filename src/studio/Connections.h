// Connections.h: the studio's connections wait here for their request
// before the HTTP server sees them, so that connections which ask nothing
// cannot starve it.
//
// cpp-httplib gives each connection it accepts to one of a fixed number of
// worker threads, which waits there for the request. The port is open to
// every user of the machine (only the token is the studio user's), so any
// program could hold every worker with connections that send nothing, and
// the page's requests would wait behind them. The library has no hook
// between accepting a connection and giving it to a worker, so the studio
// defines accept() itself (Connections.cpp), which the library calls: on
// the listening socket it keeps the connections it accepts in one poll of
// its own, and returns one only when its request head has come whole (a
// blank line, or 16 KiB for the server to refuse). Connections are dropped
// when no whole head came within 5 seconds of connecting, and the oldest
// one waiting is dropped when 128 wait; standard error says so (the first
// time, then a count at most every 10 seconds). A page's request comes
// whole at once, so its connection is never the oldest one waiting.
//
// Every socket accepted is close-on-exec (the one the server listens on is
// made so by Server.cpp), so a Render's child process inherits none.

#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

namespace tintpick::studio {

class AcceptGate {
public:
    // The gate of the process. Until guard() names a listening socket,
    // accept() accepts at once (close-on-exec).
    static AcceptGate& instance();

    // Connections to `listenFd` wait at the gate.
    void guard(int listenFd);
    // A waiting accept() returns -1 (EBADF), closing the connections that
    // wait; from any thread.
    void stop();

    // accept(2) as the server calls it, from one thread at a time.
    int accept(int fd, sockaddr* address, socklen_t* length);

    // The connections dropped so far.
    uint64_t dropped() const { return m_dropped.load(); }

private:
    AcceptGate();

    struct Waiting {
        int fd = -1;
        std::chrono::steady_clock::time_point since;
        size_t peeked = 0;  // bytes of its head there when last looked at
    };
    // Takes a connection the listening socket has; false when it has none.
    bool take();
    // Whether the waiting connection `w` has a whole head now; closes it
    // (and sets `gone`) when it has gone or failed.
    bool ready(Waiting& w, bool& gone);
    // Drops waiting connection `at`, and says so.
    void drop(size_t at);
    // Tells standard error of the connections dropped, when it is time.
    void report();

    std::atomic<int> m_listen {-1};
    std::atomic<bool> m_stopped {false};
    int m_wake = -1;  // an eventfd that stop() writes
    std::deque<Waiting> m_waiting;  // oldest first; the accepting thread's alone
    std::atomic<uint64_t> m_dropped {0};
    uint64_t m_reported = 0;
    std::chrono::steady_clock::time_point m_lastReport;
};

}  // namespace tintpick::studio
