// ExrMemoryOut.h: an OpenEXR output stream into a vector of bytes.
//
// The library writes into it as into a file, seeking back to fill in what
// it left for later (the chunk tables); the vector grows to hold whatever
// has been written at the furthest position. Used for the small pieces the
// library is asked to lay out in memory: a header and its empty table, a
// part's raw chunks.

#pragma once

#include <OpenEXR/ImfIO.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tintpick {

class MemoryOut : public Imf::OStream {
public:
    explicit MemoryOut(std::vector<std::byte>& bytes) : Imf::OStream("memory"), m_bytes(bytes) {}
    void write(const char c[], int n) override
    {
        auto* from = reinterpret_cast<const std::byte*>(c);
        if (m_pos == m_bytes.size()) {
            m_bytes.insert(m_bytes.end(), from, from + n);
        } else {
            if (m_pos + size_t(n) > m_bytes.size())
                m_bytes.resize(m_pos + size_t(n));
            std::memcpy(m_bytes.data() + m_pos, c, size_t(n));
        }
        m_pos += size_t(n);
    }
    uint64_t tellp() override { return m_pos; }
    void seekp(uint64_t pos) override { m_pos = size_t(pos); }

private:
    std::vector<std::byte>& m_bytes;
    size_t m_pos = 0;
};

}  // namespace tintpick
