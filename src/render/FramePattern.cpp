// FramePattern.cpp: sequence file names and frame ranges.

#include "render/FramePattern.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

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
            bool zero = j < m_text.size() && m_text[j] == '0';
            long width = 0;
            size_t digits = j;
            if (digits < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[digits])))
                if (!ReadNumber(m_text, digits, width) || width > 32)
                    throw PatternError("'" + m_text + "': frame field width is too large");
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
    std::snprintf(digits, sizeof digits, "%0*ld", *m_width, frame);
    return m_before + digits + m_after;
}



std::optional<long>
FramePattern::frameOf(const std::string& path) const
{
    if (!m_width || path.size() <= m_before.size() + m_after.size()
        || path.compare(0, m_before.size(), m_before) != 0
        || path.compare(path.size() - m_after.size(), m_after.size(), m_after) != 0)
        return std::nullopt;
    std::string digits = path.substr(m_before.size(),
                                     path.size() - m_before.size() - m_after.size());
    size_t p   = 0;
    long frame = 0;
    if (!ReadNumber(digits, p, frame) || p != digits.size() || fileFor(frame) != path)
        return std::nullopt;
    return frame;
}



std::vector<long>
FramePattern::framesOnDisk() const
{
    namespace fs = std::filesystem;
    if (m_after.find('/') != std::string::npos)
        throw PatternError("'" + m_text + "': the frame number is in a folder's name; "
                           "give --frames to name the frames");
    size_t slash       = m_before.rfind('/');
    std::string prefix = slash == std::string::npos ? "" : m_before.substr(0, slash + 1);
    fs::path folder    = prefix.empty() ? fs::path(".") : fs::path(prefix);
    std::error_code ec;
    std::vector<long> frames;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto frame = frameOf(prefix + it->path().filename().string()))
            frames.push_back(*frame);
    if (ec)
        throw PatternError("cannot list the frames of '" + m_text + "': '" + folder.string()
                           + "': " + ec.message());
    std::sort(frames.begin(), frames.end());
    return frames;
}



std::vector<long>
ParseFrameRange(const std::string& text)
{
    auto fail = [&](const std::string& why) {
        return PatternError("--frames '" + text + "': " + why
                            + " (expected e.g. 1-240, 1-240x2 or 1-10,20)");
    };
    std::vector<long> frames;
    std::unordered_set<long> seen;
    size_t p = 0;
    if (text.empty())
        throw fail("empty range");
    while (true) {
        long first = 0, last = 0, step = 1;
        if (!ReadNumber(text, p, first))
            throw fail("expected a frame number at position " + std::to_string(p + 1));
        last = first;
        if (p < text.size() && text[p] == '-') {
            ++p;
            if (!ReadNumber(text, p, last))
                throw fail("expected the last frame after '-'");
            if (last < first)
                throw fail("the range " + std::to_string(first) + "-" + std::to_string(last)
                           + " runs backwards");
            if (p < text.size() && text[p] == 'x') {
                ++p;
                if (!ReadNumber(text, p, step) || step < 1)
                    throw fail("the step after 'x' must be a whole number of at least 1");
            }
        }
        if ((last - first) / step + 1 + frames.size() > kMaxFrames)
            throw fail("too many frames");
        for (long f = first; f <= last; f += step)
            if (seen.insert(f).second)
                frames.push_back(f);
        if (p == text.size())
            break;
        if (text[p] != ',')
            throw fail("unexpected '" + std::string(1, text[p]) + "'");
        ++p;
    }
    return frames;
}

std::string
FormatFrameRange(const std::vector<long>& frames)
{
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



std::vector<long>
FramesOfChunk(const std::vector<long>& frames, Chunk chunk)
{
    size_t count = size_t(chunk.count), index = size_t(chunk.index);
    size_t base = frames.size() / count, larger = frames.size() % count;
    size_t begin = index * base + std::min(index, larger);
    size_t size  = base + (index < larger ? 1 : 0);
    return std::vector<long>(frames.begin() + begin, frames.begin() + begin + size);
}

}  // namespace tintpick
