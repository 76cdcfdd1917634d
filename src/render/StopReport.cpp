// StopReport.cpp: the report kept ready for a second signal, and its
// writing with write() and no allocation.

#include "render/StopReport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tintpick {

namespace {

// Output gathered in a fixed buffer and written in large pieces; used only
// by the one handler that runs before the process ends.
class SignalSafeOut {
public:
    void put(const char* text, size_t size) noexcept
    {
        while (size > 0) {
            // A text longer than the space left is split: with 65,530 bytes in the buffer, a
            // 10-byte text puts in 6, flushes, then puts in the other 4.
            if (m_used == sizeof m_buffer)
                flush();
            size_t n = std::min(size, sizeof m_buffer - m_used);
            std::memcpy(m_buffer + m_used, text, n);
            m_used += n;
            text += n;
            size -= n;
        }
    }
    void put(const char* text) noexcept { put(text, std::strlen(text)); }
    // A JSON string, quoted.
    void string(const char* text) noexcept
    {
        put("\"");
        for (const char* p = text; *p != '\0'; ++p) {
            // Unsigned, since a byte of 0x80 or more held in a signed char would be negative and
            // pass for a control character below.
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                char escaped[2] = {'\\', static_cast<char>(c)};
                put(escaped, 2);
            } else if (c < 0x20) {
                char escaped[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4],
                                   "0123456789abcdef"[c & 15]};
                put(escaped, 6);
            } else {
                put(p, 1);
            }
        }
        put("\"");
    }
    void put(const std::string& text) noexcept { put(text.data(), text.size()); }
    void number(unsigned long long n) noexcept
    {
        char digits[24];
        size_t at = sizeof digits;
        // Digits are filled in from the end, and the body runs once even for zero: 307 leaves '7',
        // then '0', then '3' in the last three places, and 0 leaves a single '0'.
        do
            digits[--at] = char('0' + n % 10);
        while (n /= 10);
        put(digits + at, sizeof digits - at);
    }
    void flush() noexcept
    {
        const char* p = m_buffer;
        while (m_used > 0) {
            ssize_t n = ::write(STDOUT_FILENO, p, m_used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // nowhere to write: nothing more can be done
            p += n;
            m_used -= size_t(n);
        }
        // Emptied after a failed write too, or put() would go on finding the buffer full and never
        // end.
        m_used = 0;
    }

private:
    // 64 KiB, held in the static gOut, so none of it is taken from the handler's stack.
    char m_buffer[1 << 16] {};
    size_t m_used = 0;
};

// Made before main() runs, so the handler constructs nothing.
SignalSafeOut gOut;

}  // namespace



std::string
AsFrameEntry(const std::string& json)
{
    // Strings in the document hold no raw line breaks, so each one starts
    // an indented line; the array sits two levels down.
    std::string entry;
    entry.reserve(json.size() + json.size() / 8);
    for (char c : json) {
        entry += c;
        if (c == '\n')
            entry += "    ";
    }
    // A line break at the end has just gained four spaces, so both are trimmed: "}\n" became "}\n
    // " and ends as "}".
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\n'))
        entry.pop_back();
    return entry;
}



// Members are initialised in the order the class declares them, so m_notStarted holds the jobs
// before m_entries and m_state take its size. The parameter cannot give that size, as the move has
// emptied it.
StopReport::StopReport(std::string head, std::vector<std::string> notStarted, unsigned threads)
    : m_head(std::move(head))
    , m_notStarted(std::move(notStarted))
    , m_entries(m_notStarted.size())
    , m_state(new std::atomic<int>[m_notStarted.size()])
    , m_threads(threads)
{
    for (size_t i = 0; i < m_notStarted.size(); ++i)
        m_state[i].store(0, std::memory_order_relaxed);
    clock_gettime(CLOCK_MONOTONIC, &m_start);
}



void
StopReport::finished(size_t index, std::string entry, FrameStatus status)
{
    // The entry goes in before the state: the release here and the acquire in writeFrames() let
    // the handler read an entry only once it is complete. With the state stored first, it could
    // read a string half moved.
    m_entries[index] = std::move(entry);
    m_state[index].store(1 + int(status), std::memory_order_release);
}



void
StopReport::write(const char* signalName) const noexcept
{
    SignalSafeOut* out = &gOut;
    writeFrames();
    out->put(",\n  \"interruptedBy\": \"");
    out->put(signalName);
    out->put("\",\n  \"stoppedAtOnce\": true");
    writeEnd();
}



void
StopReport::writeCrash(const Crash& crash) const noexcept
{
    SignalSafeOut* out = &gOut;
    writeFrames();
    out->put(",\n  \"crashed\": {\n    \"signal\": ");
    out->string(crash.signal);
    out->put(",\n    \"module\": ");
    out->string(crash.module);
    out->put(",\n    \"during\": ");
    out->string(crash.during);
    if (crash.frame != nullptr) {
        out->put(",\n    \"frame\": ");
        out->string(crash.frame);
    }
    out->put(",\n    \"inModule\": ");
    out->put(crash.inModule ? "true" : "false");
    out->put("\n  }");
    writeEnd();
}



void
StopReport::writeFrames() const noexcept
{
    SignalSafeOut* out = &gOut;
    unsigned long long counts[4] = {};  // by FrameStatus
    out->put(m_head);
    for (size_t i = 0; i < m_notStarted.size(); ++i) {
        out->put(i == 0 ? "\n    " : ",\n    ");
        // Read once per job, so that the entry written and the count agree even if the job
        // finishes meanwhile. At 0, m_entries[i] is left alone, as a worker may be writing it.
        int state = m_state[i].load(std::memory_order_acquire);
        if (state == 0) {
            out->put(m_notStarted[i]);
            ++counts[int(FrameStatus::NotStarted)];
        } else {
            out->put(m_entries[i]);
            ++counts[state - 1];
        }
    }
    // The head ends in "[", so a report without jobs gets "[]," on one line.
    out->put(m_notStarted.empty() ? "]," : "\n  ],");
    out->put("\n  \"succeeded\": ");
    out->number(counts[int(FrameStatus::Rendered)]);
    out->put(",\n  \"failed\": ");
    out->number(counts[int(FrameStatus::Failed)]);
    out->put(",\n  \"skipped\": ");
    out->number(counts[int(FrameStatus::Skipped)]);
    out->put(",\n  \"notStarted\": ");
    out->number(counts[int(FrameStatus::NotStarted)]);
}



void
StopReport::writeEnd() const noexcept
{
    SignalSafeOut* out = &gOut;
    out->put(",\n  \"threads\": ");
    out->number(m_threads);
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum still holds: from 10.9 s to 12.1 s it is
    // 2000 - 800 = 1200 ms.
    long long ms = (now.tv_sec - m_start.tv_sec) * 1000LL + (now.tv_nsec - m_start.tv_nsec) / 1000000;
    out->put(",\n  \"elapsedMs\": ");
    out->number(ms > 0 ? (unsigned long long)ms : 0);
    out->put("\n}\n");
    // What put() gathered since the buffer last filled is still unwritten; in a short report that
    // is the whole of it.
    out->flush();
}

}  // namespace tintpick
