// Wire.h: what a reader process and the process that started it say to
// each other over their socket.
//
// Each message is a kind (one byte), a length (eight bytes) and that many
// bytes; its fields are packed by Packer and read back by Unpacker, which
// throws WireError for a message that does not hold what it says (the
// process at the other end may have died half-way, or gone wrong). Both
// ends are the same build, so numbers go in this machine's order.
//
// A read, from the parent (P) and the reader (R):
//   R hello     once, when the codec library is loaded: its memory then
//   P request   the file: its name, limits, part, threads, its size;
//   P pixels    then, unless it is a regular file the reader reads itself,
//               its bytes alone in a message
//   R reading   what reads the file now ("OpenImageIO's ico reader")
//   R declared  the size a header declares, before anything is allocated;
//   P granted   answered with the memory the reader may use from then on,
//   P refused   or with the message the frame fails with
//   R decoded   the picture but its samples, and its notes;
//   R pixels    then its samples, alone in a message
//   R failed    the message the read fails with, and what kind of failure

#pragma once

#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick::wire {

enum Kind : uint8_t {
    kHello    = 'H',
    kRequest  = 'Q',
    kReading  = 'S',
    kDeclared = 'D',
    kGranted  = 'G',
    kRefused  = 'X',
    kDecoded  = 'O',
    kPixels   = 'P',
    kFailed   = 'F',
};

// What kind of failure a reader's decode ended with.
enum Failure : uint8_t {
    kImageError = 0,  // the file: the message says what is wrong
    kOutOfMemory = 1, // an allocation past the memory the reader may use
    kDeclined    = 2, // std::domain_error: no reader for this layout
    kOther       = 3, // anything else thrown
};

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most one message may hold: a frame's samples at the byte limit.
inline constexpr uint64_t kMaxMessage = (uint64_t(1) << 32) + (uint64_t(64) << 20);

class Packer {
public:
    template<class T>
    Packer& number(T v)
    {
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
        const auto* p = reinterpret_cast<const std::byte*>(&v);
        m_bytes.insert(m_bytes.end(), p, p + sizeof v);
        return *this;
    }
    Packer& bytes(const void* data, size_t size)
    {
        number(uint64_t(size));
        const auto* p = static_cast<const std::byte*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return *this;
    }
    Packer& text(const std::string& s) { return bytes(s.data(), s.size()); }
    Packer& texts(const std::vector<std::string>& list)
    {
        number(uint64_t(list.size()));
        for (const std::string& s : list)
            text(s);
        return *this;
    }
    std::vector<std::byte>& data() { return m_bytes; }

private:
    std::vector<std::byte> m_bytes;
};

class Unpacker {
public:
    Unpacker(const std::byte* data, size_t size) : m_at(data), m_end(data + size) {}
    template<class T>
    T number()
    {
        T v;
        need(sizeof v);
        std::memcpy(&v, m_at, sizeof v);
        m_at += sizeof v;
        return v;
    }
    // The bytes of a field, left where they are.
    std::pair<const std::byte*, size_t> span()
    {
        uint64_t size = number<uint64_t>();
        need(size);
        const std::byte* p = m_at;
        m_at += size;
        return {p, size_t(size)};
    }
    std::string text()
    {
        auto [p, n] = span();
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::string> texts()
    {
        uint64_t n = number<uint64_t>();
        std::vector<std::string> list;
        for (uint64_t i = 0; i < n; ++i)
            list.push_back(text());
        return list;
    }

private:
    void need(uint64_t n)
    {
        if (n > uint64_t(m_end - m_at))
            throw WireError("a message from the other process is cut short");
    }
    const std::byte* m_at;
    const std::byte* m_end;
};

// An ImageData's fields but its samples, which go in a message of their
// own straight into the picture (`source`, which only the OpenEXR codec
// sets, is not carried).
void PackImage(Packer& p, const ImageData& image);
ImageData UnpackImage(Unpacker& u);

// One message on `fd`, whole; false when the other end has closed it or
// the write failed. Writing takes no signal (MSG_NOSIGNAL).
bool Send(int fd, Kind kind, const void* payload, size_t size);
inline bool
Send(int fd, Kind kind, const std::vector<std::byte>& payload)
{
    return Send(fd, kind, payload.data(), payload.size());
}

}  // namespace tintpick::wire
