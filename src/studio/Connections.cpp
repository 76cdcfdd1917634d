// Connections.cpp: the gate's poll, and the accept() the HTTP server calls.

#include "Connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

namespace tintpick::studio {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may take to send its request head.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// The most connections that wait for their head at once.
constexpr size_t kMostWaiting = 128;
// A head this long goes to the server whole or not (it refuses it).
constexpr size_t kHeadPeek = 16 * 1024;
// The most often standard error tells of connections dropped.
constexpr auto kReportEvery = std::chrono::seconds(10);

}  // namespace

AcceptGate&
AcceptGate::instance()
{
    static AcceptGate gate;
    return gate;
}

AcceptGate::AcceptGate()
    : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void
AcceptGate::guard(int listenFd)
{
    // Taken only when poll says a connection is there; never waited on.
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    m_listen = listenFd;
}

void
AcceptGate::stop()
{
    m_stopped    = true;
    uint64_t one = 1;
    if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) < 0) {
        // Full: a wake is pending already.
    }
}

bool
AcceptGate::take()
{
    // Blocking, as the server reads it; close-on-exec from the start.
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors: the oldest waiting makes room.
        if (errno == EMFILE || errno == ENFILE) {
            if (!m_waiting.empty())
                drop(0);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    m_waiting.push_back({fd, Clock::now(), 0});
    if (m_waiting.size() > kMostWaiting)
        drop(0);
    return true;
}

bool
AcceptGate::ready(Waiting& w, bool& gone)
{
    char head[kHeadPeek];
    ssize_t n = ::recv(w.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (n <= 0) {
        // Closed, or failed, before asking anything.
        ::close(w.fd);
        gone = true;
        return false;
    }
    std::string_view text(head, size_t(n));
    int low = 1;
    if (size_t(n) >= kHeadPeek || text.find("\n\r\n") != std::string_view::npos
        || text.find("\n\n") != std::string_view::npos) {
        ::setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
        return true;
    }
    // Part of a head: poll wakes again once more than this has come.
    w.peeked = size_t(n);
    low      = int(n) + 1;
    ::setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
    return false;
}

void
AcceptGate::drop(size_t at)
{
    ::close(m_waiting[at].fd);
    m_waiting.erase(m_waiting.begin() + long(at));
    ++m_dropped;
    report();
}

void
AcceptGate::report()
{
    uint64_t dropped = m_dropped.load();
    if (dropped == m_reported)
        return;
    Clock::time_point now = Clock::now();
    if (m_reported == 0) {
        std::fprintf(stderr,
                     "tintpick studio: dropped a connection that sent no request within 5 s; "
                     "such connections are dropped from now on (the oldest at once when %zu "
                     "wait), so the page's requests still get through. Another program on this "
                     "machine may be holding the port.\n",
                     kMostWaiting);
    } else if (now - m_lastReport >= kReportEvery) {
        std::fprintf(stderr,
                     "tintpick studio: dropped %llu more connections that sent no request (%llu "
                     "in all)\n",
                     static_cast<unsigned long long>(dropped - m_reported),
                     static_cast<unsigned long long>(dropped));
    } else {
        return;
    }
    m_reported   = dropped;
    m_lastReport = now;
}

int
AcceptGate::accept(int fd, sockaddr* address, socklen_t* length)
{
    if (fd != m_listen.load())
        return ::accept4(fd, address, length, SOCK_CLOEXEC);
    std::vector<pollfd> fds;
    for (;;) {
        if (m_stopped) {
            for (const Waiting& w : m_waiting)
                ::close(w.fd);
            m_waiting.clear();
            errno = EBADF;
            return -1;
        }
        Clock::time_point now = Clock::now();
        while (!m_waiting.empty() && now - m_waiting.front().since >= kHeadDeadline)
            drop(0);
        report();

        fds.assign({{fd, POLLIN, 0}, {m_wake, POLLIN, 0}});
        for (const Waiting& w : m_waiting)
            fds.push_back({w.fd, POLLIN, 0});
        int timeout = -1;
        if (!m_waiting.empty())
            timeout = int(std::chrono::ceil<std::chrono::milliseconds>(
                              m_waiting.front().since + kHeadDeadline - now)
                              .count());
        if (m_dropped.load() != m_reported)
            timeout = timeout < 0 ? 1000 * int(kReportEvery.count())
                                  : std::min(timeout, 1000 * int(kReportEvery.count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0)
            continue;
        if (fds[1].revents) {
            uint64_t count = 0;
            if (::read(m_wake, &count, sizeof count) < 0) {
                // Read by an earlier wake.
            }
            continue;
        }

        // The waiting connections whose head has come, in the order they came.
        int handed = -1;
        std::vector<bool> gone(m_waiting.size(), false);
        for (size_t i = 0; i < m_waiting.size() && handed < 0; ++i) {
            if (!fds[2 + i].revents)
                continue;
            bool closed = false;
            if (ready(m_waiting[i], closed))
                handed = int(i);
            gone[i] = closed;
        }
        int given = handed >= 0 ? m_waiting[size_t(handed)].fd : -1;
        for (size_t i = m_waiting.size(); i-- > 0;)
            if (gone[i] || int(i) == handed)
                m_waiting.erase(m_waiting.begin() + long(i));
        if (given >= 0) {
            if (address && length)
                ::getpeername(given, address, length);
            return given;
        }

        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            // Closed or shut down (the server stopping): fails as that socket does.
            return ::accept4(fd, address, length, SOCK_CLOEXEC);
        if (fds[0].revents & POLLIN)
            while (take()) {
            }
    }
}

}  // namespace tintpick::studio

// The HTTP server's accept(): the library calls accept() on its listening
// socket and nothing between that and a worker, so the studio's own is
// found first (a program's definition comes before the C library's).
extern "C" int
accept(int fd, sockaddr* address, socklen_t* length)
{
    return tintpick::studio::AcceptGate::instance().accept(fd, address, length);
}
