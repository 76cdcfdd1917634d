// FrameList.cpp: spans, merged as they come, and found by binary search.

#include "render/FrameList.h"

#include <algorithm>

namespace tintpick {

FrameList
FrameList::Of(const std::vector<long>& frames)
{
    FrameList list;
    for (long f : frames)
        list.append(f);
    return list;
}

void
FrameList::append(long first, long step, size_t count)
{
    if (count == 0)
        return;
    // A single frame has no step of its own; 1 is stored until a following frame sets it.
    if (count == 1)
        step = 1;
    if (!m_spans.empty()) {
        Span& last = m_spans.back();
        // A lone frame takes the step to the next one.
        long gap = first - last.last();
        // After a lone 5, frame 8 makes 5-8 at step 3, and the span 7, 9, 11 makes 5-11 at step 2.
        // A frame that is not above 5 starts a new span instead.
        if (last.count == 1 && gap > 0 && (count == 1 || gap == step)) {
            last.step = gap;
            last.count += count;
            m_size += count;
            return;
        }
        if (gap == last.step && (count == 1 || step == last.step)) {
            last.count += count;
            m_size += count;
            return;
        }
    }
    // Taken before m_size grows, so m_before starts at 0 and rises strictly, as empty spans are
    // not stored; the search in operator[] relies on both.
    m_before.push_back(m_size);
    m_spans.push_back(Span {first, step, count});
    m_size += count;
}

long
FrameList::operator[](size_t index) const
{
    // The span before the first one that starts past `index` holds it. For 1-10,20, m_before is 0
    // and 10: index 9 gives frame 10, index 10 gives 20.
    size_t s = size_t(std::upper_bound(m_before.begin(), m_before.end(), index) - m_before.begin())
               - 1;
    return m_spans[s].first + m_spans[s].step * long(index - m_before[s]);
}

bool
FrameList::contains(long frame) const
{
    for (const Span& s : m_spans)
        if (frame >= s.first && frame <= s.last() && (frame - s.first) % s.step == 0)
            return true;
    return false;
}

FrameList
FrameList::slice(size_t begin, size_t count) const
{
    FrameList part;
    size_t end = std::min(m_size, begin + count);
    for (size_t s = 0; s < m_spans.size() && begin < end; ++s) {
        size_t from = m_before[s], to = from + m_spans[s].count;
        if (to <= begin)
            continue;
        size_t a = std::max(begin, from), b = std::min(end, to);
        part.append(m_spans[s].first + m_spans[s].step * long(a - from), m_spans[s].step, b - a);
        // Moves on to the next span's first index: for 1-10,20, three frames from index 8 give 9,
        // 10 and 20.
        begin = b;
    }
    return part;
}

std::vector<long>
FrameList::expand() const
{
    std::vector<long> frames;
    frames.reserve(m_size);
    for (const Span& s : m_spans)
        for (size_t i = 0; i < s.count; ++i)
            frames.push_back(s.first + s.step * long(i));
    return frames;
}

}  // namespace tintpick
