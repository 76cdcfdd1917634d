// FrameList.h: frame numbers held as the spans they were named in.
//
// "--frames 1-9999999" is ten million frames, and a render plans each of
// them: its files, whether its output exists, its part of a chunk. Held as
// spans (first, step, count), such a range takes a few bytes, and a frame
// is found by its place in the list in the time of a binary search over
// the spans, so that planning costs what the files on disk cost, not what
// the range's length does. The list keeps the order the frames were named
// in; a span that continues the one before it (the next frame at the same
// step, or a second frame after a single one) is merged into it.

#pragma once

#include <cstddef>
#include <vector>

namespace tintpick {

class FrameList {
public:
    struct Span {
        long first  = 0;
        long step   = 1;
        size_t count = 0;
        long last() const { return first + step * long(count - 1); }
    };

    FrameList() = default;
    // The frames of `frames`, in their order.
    static FrameList Of(const std::vector<long>& frames);

    // Adds `count` frames from `first` on, `step` apart (step >= 1).
    void append(long first, long step, size_t count);
    void append(long frame) { append(frame, 1, 1); }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // The frame at `index` (below size()).
    long operator[](size_t index) const;
    bool contains(long frame) const;
    long front() const { return (*this)[0]; }
    long back() const { return (*this)[m_size - 1]; }

    // The `count` frames from `begin` on.
    FrameList slice(size_t begin, size_t count) const;
    const std::vector<Span>& spans() const { return m_spans; }
    // Every frame, one by one (for short lists).
    std::vector<long> expand() const;

    bool operator==(const FrameList& other) const { return expand() == other.expand(); }

private:
    std::vector<Span> m_spans;
    std::vector<size_t> m_before;  // frames before each span
    size_t m_size = 0;
};

}  // namespace tintpick
