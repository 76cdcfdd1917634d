// FramePattern.cpp: sequence file names and frame ranges.

#include "render/FramePattern.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <numeric>
#include <tuple>

namespace tintpick {

namespace {

constexpr long kMaxFrame = 999'999'999;
constexpr size_t kMaxFrames = 10'000'000;

// Reads digits at `p`; false when there are none or the number is too big.
bool
ReadNumber(const std::string& s, size_t& p, long& value)
{
    size_t start = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])))
        ++p;
    if (p == start)
        return false;
    // `p` already stands past all the digits here, even when the number is then refused, and
    // from_chars leaves `value` alone if it overflows a long.
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + p, value);
    return ec == std::errc() && end == s.data() + p && value <= kMaxFrame;
}

}  // namespace



PatternError
FramePattern::SecondField(const std::string& second) const
{
    return PatternError("'" + m_text + "' has two frame fields, '" + m_field + "' and '" + second
                        + "': a sequence's file names hold one frame number");
}



// One pass gathers plain characters in `literal` and, at the field, moves them into m_before; what
// gathers afterwards becomes m_after. m_width doubles as the mark that a field was found: "%d"
// sets it to 0, which still counts as set.
FramePattern::FramePattern(std::string path) : m_text(std::move(path))
{
    std::string literal;
    for (size_t i = 0; i < m_text.size();) {
        char c = m_text[i];
        if (c == '%') {
            char next = i + 1 < m_text.size() ? m_text[i + 1] : '\0';
            if (next == '%' || next == '#') {
                literal += next;
                i += 2;
                continue;
            }
            // Only a digit or a d makes a frame field: 50%.png is a name.
            if (next != 'd' && !std::isdigit(static_cast<unsigned char>(next))) {
                literal += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            // The leading 0 is noted but also read as part of the width, so "%04d" gives 4.
            // Without it the width is dropped: "%4d" writes plain numbers like "%d".
            bool zero = j < m_text.size() && m_text[j] == '0';
            long width = 0;
            size_t digits = j;
            if (digits < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[digits])))
                if (!ReadNumber(m_text, digits, width) || width > 32)
                    throw PatternError("'" + m_text + "': frame field width is too large");
            // "take%2.png" ends here with an error rather than becoming a name, since a digit
            // after '%' counts as the start of a field.
            if (digits >= m_text.size() || m_text[digits] != 'd')
                throw PatternError("'" + m_text
                                   + "': a '%' and a digit must start a frame field such as "
                                     "%04d (write %% for a percent sign)");
            if (m_width)
                throw SecondField(m_text.substr(i, digits + 1 - i));
            m_field  = m_text.substr(i, digits + 1 - i);
            m_width  = zero ? static_cast<int>(width) : 0;
            m_before = literal;
            literal.clear();
            i = digits + 1;
            continue;
        }
        if (c == '#') {
            size_t j = i;
            while (j < m_text.size() && m_text[j] == '#')
                ++j;
            if (m_width)
                throw SecondField(m_text.substr(i, j - i));
            m_field  = m_text.substr(i, j - i);
            m_width  = static_cast<int>(j - i);
            m_before = literal;
            literal.clear();
            i = j;
            continue;
        }
        literal += c;
        ++i;
    }
    // With no field, the whole text, its %% and %# already resolved, is in m_before, which fileFor
    // then returns whatever the frame.
    if (m_width)
        m_after = literal;
    else
        m_before = literal;
}



std::string
FramePattern::fileFor(long frame) const
{
    if (!m_width)
        return m_before;
    char digits[32];
    // The width is a minimum: at width 4, frame 7 gives 0007 and frame 12345 keeps its five
    // digits. Width 0 adds no padding.
    std::snprintf(digits, sizeof digits, "%0*ld", *m_width, frame);
    return m_before + digits + m_after;
}



std::optional<long>
FramePattern::frameOf(const std::string& path) const
{
    // The size must exceed both ends together, which leaves at least one character for the number
    // and keeps the two compares from overlapping.
    if (!m_width || path.size() <= m_before.size() + m_after.size()
        || path.compare(0, m_before.size(), m_before) != 0
        || path.compare(path.size() - m_after.size(), m_after.size(), m_after) != 0)
        return std::nullopt;
    std::string digits = path.substr(m_before.size(),
                                     path.size() - m_before.size() - m_after.size());
    size_t p   = 0;
    long frame = 0;
    // Writing the name again and comparing refuses digits this pattern would not produce, such as
    // "007" or "00007" at width 4, so two different names never give the same frame.
    if (!ReadNumber(digits, p, frame) || p != digits.size() || fileFor(frame) != path)
        return std::nullopt;
    return frame;
}



bool
FramePattern::frameInFolderName() const
{
    return m_width && m_after.find('/') != std::string::npos;
}

std::string
FramePattern::folderText() const
{
    size_t slash = m_before.rfind('/');
    return slash == std::string::npos ? "" : m_before.substr(0, slash + 1);
}

std::filesystem::path
FramePattern::folder() const
{
    std::string text = folderText();
    return text.empty() ? std::filesystem::path(".") : std::filesystem::path(text);
}



std::vector<long>
FramePattern::framesOnDisk() const
{
    namespace fs = std::filesystem;
    if (frameInFolderName())
        throw PatternError("'" + m_text + "': the frame number is in a folder's name; "
                           "give --frames to name the frames");
    // The prefix is the pattern's own text, empty when it names no folder; names joined to
    // folder()'s "." would not match m_before in frameOf.
    const std::string prefix = folderText();
    const fs::path dir       = folder();
    std::error_code ec;
    std::vector<long> frames;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto frame = frameOf(prefix + it->path().filename().string()))
            frames.push_back(*frame);
    if (ec)
        throw PatternError("cannot list the frames of '" + m_text + "': '" + dir.string()
                           + "': " + ec.message());
    std::sort(frames.begin(), frames.end());
    return frames;
}



namespace {

// x with a * x = 1 (mod m), for a and m without a common factor.
long long
Inverse(long long a, long long m)
{
    // Extended Euclid: at each step r = t * a and newR = newT * a (mod m), so when newR reaches 0,
    // r is 1 and t is the inverse, perhaps negative. For a = 2 and m = 5, t ends at -2 and 3 is
    // returned.
    long long t = 0, newT = 1, r = m, newR = a % m;
    while (newR != 0) {
        long long q = r / newR;
        std::tie(t, newT) = std::make_tuple(newT, t - q * newT);
        std::tie(r, newR) = std::make_tuple(newR, r - q * newR);
    }
    return t < 0 ? t + m : t;
}

// Appends to `out` the frames of `a` that none of `earlier[j...]` holds,
// in a's order: each earlier span takes out of `a` the frames the two have
// in common (every m-th of a's, from the first common one), so what is
// left is a's runs between them.
void
AppendWithout(const FrameList::Span& a, const std::vector<FrameList::Span>& earlier, size_t j,
              FrameList& out)
{
    if (a.count == 0)
        return;
    if (j == earlier.size()) {
        out.append(a.first, a.step, a.count);
        return;
    }
    // For a = 1-11x2 and e = 3-12x3: g = 1, m = 3, k0 = 1, kLo = 1 and kHi = 5. Indices 1 and 4
    // (frames 3 and 9) are taken out, leaving 1, 5, 7 and 11.
    const FrameList::Span& e = earlier[j];
    long lo = std::max(a.first, e.first), hi = std::min(a.last(), e.last());
    long long g = std::gcd(a.step, e.step);
    // Spans whose ranges overlap can still share nothing: 1-9x2 and 2-10x2 have g = 2 but start 1
    // apart.
    if (lo > hi || (e.first - a.first) % g != 0) {
        AppendWithout(a, earlier, j + 1, out);
        return;
    }
    // Index k of a's frame a.first + k * a.step is in e when
    // k = k0 (mod m).
    long long m  = e.step / g;
    // A remainder takes the sign of its dividend, so the difference, negative when e starts first,
    // is brought into 0..m-1 before multiplying. m = 1 means that e's step divides a's, and every
    // index in range matches.
    long long k0 = m == 1 ? 0
                          : (((long long)(e.first - a.first) / g) % m + m) % m
                                * Inverse((a.step / g) % m, m) % m;
    long long kLo = (lo - a.first + a.step - 1) / a.step, kHi = (hi - a.first) / a.step;
    // The first index from kLo on that equals k0 (mod m). If it lies past kHi, the spans
    // interleave without meeting inside the overlap.
    long long first = kLo + ((k0 - kLo) % m + m) % m;
    if (first > kHi) {
        AppendWithout(a, earlier, j + 1, out);
        return;
    }
    auto piece = [&](long long from, long long to) {  // a's indices [from, to)
        // Common frames next to each other leave an empty piece between them. What remains goes on
        // to j + 1, as earlier[j] is dealt with.
        if (to > from)
            AppendWithout(FrameList::Span {a.first + a.step * long(from), a.step, size_t(to - from)},
                          earlier, j + 1, out);
    };
    piece(0, first);
    long long k = first;
    for (; k + m <= kHi; k += m)
        piece(k + 1, k + m);
    // Runs to a's own end, not to kHi, since a may go on after e stops.
    piece(k + 1, (long long)a.count);
}

}  // namespace



FrameList
ParseFrameRange(const std::string& text)
{
    auto fail = [&](const std::string& why) {
        return PatternError("--frames '" + text + "': " + why
                            + " (expected e.g. 1-240, 1-240x2 or 1-10,20)");
    };
    // A number, or what is wrong with it.
    auto number = [&](size_t& p, long& value, const std::string& expected) {
        size_t start = p;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
            ++p;
        if (p == start)
            throw fail(expected);
        // The digits were passed over first, so a failure here can only mean that the number is
        // too large, and the message can quote it whole.
        size_t at = start;
        if (!ReadNumber(text, at, value))
            throw fail("frame " + text.substr(start, p - start)
                       + " is past the last frame number there can be, "
                       + std::to_string(kMaxFrame));
    };
    std::vector<FrameList::Span> spans;
    FrameList frames;
    size_t p = 0;
    if (text.empty())
        throw fail("empty range");
    while (true) {
        long first = 0, last = 0, step = 1;
        number(p, first, "expected a frame number at position " + std::to_string(p + 1));
        last = first;
        if (p < text.size() && text[p] == '-') {
            ++p;
            number(p, last, "expected the last frame after '-'");
            if (last < first)
                throw fail("the range " + std::to_string(first) + "-" + std::to_string(last)
                           + " runs backwards");
            // A step is read only after a range, so "20x2" fails below at the 'x'.
            if (p < text.size() && text[p] == 'x') {
                ++p;
                size_t at = p;
                while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
                    ++p;
                if (!ReadNumber(text, at, step) || at != p || step < 1)
                    throw fail("the step after 'x' must be a whole number of at least 1");
            }
        }
        // 1-240x2 counts (240 - 1) / 2 + 1 = 120 frames and ends at 239.
        FrameList::Span span {first, step, size_t((last - first) / step + 1)};
        // The new span is counted in full, repeated frames included, so the limit applies before
        // AppendWithout does its work.
        if (frames.size() + span.count > kMaxFrames)
            throw fail(std::to_string(frames.size() + span.count) + " frames, more than the "
                       + std::to_string(kMaxFrames) + " one render takes (split the range over "
                       "several renders)");
        // A frame named twice is listed once, where it first appears.
        AppendWithout(span, spans, 0, frames);
        spans.push_back(span);
        if (p == text.size())
            break;
        if (text[p] != ',')
            throw fail("unexpected '" + std::string(1, text[p]) + "'");
        // After a trailing comma the loop runs again, and number() fails at the end of the text.
        ++p;
    }
    return frames;
}

std::string
FormatFrameRange(const FrameList& frames)
{
    std::string text;
    auto add = [&](const std::string& part) {
        if (!text.empty())
            text += ',';
        text += part;
    };
    // Two frames more than 1 apart are written "5,9", not "5-9x4"; 1, 3, 5 becomes "1-5x2".
    for (const FrameList::Span& s : frames.spans()) {
        if (s.count == 1)
            add(std::to_string(s.first));
        else if (s.step == 1)
            add(std::to_string(s.first) + "-" + std::to_string(s.last()));
        else if (s.count == 2)
            add(std::to_string(s.first) + "," + std::to_string(s.last()));
        else
            add(std::to_string(s.first) + "-" + std::to_string(s.last()) + "x"
                + std::to_string(s.step));
    }
    return text;
}

std::string
FormatFrameRange(const std::vector<long>& frames)
{
    // Consecutive frames joined into spans; no steps.
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            ++j;
        if (!text.empty())
            text += ',';
        text += std::to_string(frames[i]);
        if (j > i)
            text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}



Chunk
ParseChunk(const std::string& text)
{
    auto fail = [&](const std::string& why) {
        return PatternError("--chunk '" + text + "': " + why
                            + " (expected I/N, the I-th of N parts counted from 0, e.g. 0/4)");
    };
    Chunk chunk;
    size_t p = 0;
    if (!ReadNumber(text, p, chunk.index) || p >= text.size() || text[p] != '/')
        throw fail("expected a part number before '/'");
    ++p;
    if (!ReadNumber(text, p, chunk.count) || p != text.size())
        throw fail("expected the number of parts after '/'");
    if (chunk.count < 1)
        throw fail("the number of parts must be at least 1");
    if (chunk.index >= chunk.count)
        throw fail("part " + std::to_string(chunk.index) + " is out of range: parts run from 0 to "
                   + std::to_string(chunk.count - 1));
    return chunk;
}



FrameList
FramesOfChunk(const FrameList& frames, Chunk chunk)
{
    size_t count = size_t(chunk.count), index = size_t(chunk.index);
    // Ten frames in 4 parts give base 2 and larger 2: the first two parts take 3 frames and the
    // others 2, starting at 0, 3, 6 and 8. With more parts than frames, the last parts are empty.
    // The count must be at least 1, as ParseChunk ensures, or this divides by zero.
    size_t base = frames.size() / count, larger = frames.size() % count;
    size_t begin = index * base + std::min(index, larger);
    size_t size  = base + (index < larger ? 1 : 0);
    return frames.slice(begin, size);
}

std::vector<long>
FramesOfChunk(const std::vector<long>& frames, Chunk chunk)
{
    return FramesOfChunk(FrameList::Of(frames), chunk).expand();
}

}  // namespace tintpick
