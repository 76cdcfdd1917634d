// Instance.cpp: parameters in and out, and a frame through the effect.

#include "Instance.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tintpick::frei0r {

namespace {

// Both layouts are fixed by their byte order in memory; on a little-endian
// machine a frei0r pixel reads as 0xAABBGGRR and an effect pixel as
// 0xBBGGRRAA, one rotation by a byte apart.
static_assert(std::endian::native == std::endian::little);



// The input rows lie end to end, so row y starts at y times the row's length, while the frame's
// rows are reached through row(y) rather than by assuming how they are laid out. update() runs
// this before the render, and PixelsToRgba undoes it after.
void
RgbaToPixels(const uint32_t* in, refhost::Frame& frame)
{
    for (int32_t y = 0; y < frame.height(); ++y) {
        std::span<Pixel8> row = frame.row(y);
        const uint32_t* src   = in + size_t(y) * row.size();
        auto* dst             = reinterpret_cast<std::byte*>(row.data());
        for (size_t x = 0; x < row.size(); ++x) {
            // With R, G, B, A = 11, 22, 33, 44 (hex) the word reads 0x44332211; rotated left by 8
            // it is 0x33221144, which lies in memory as 44 11 22 33: A, R, G, B.
            uint32_t argb = std::rotl(src[x], 8);
            // Copied as bytes, since writing a Pixel8 through a uint32_t pointer would break C++'s
            // aliasing rules.
            std::memcpy(dst + 4 * x, &argb, 4);
        }
    }
}



// The inverse of RgbaToPixels: rotating right by 8 brings 0x33221144 back to 0x44332211, so a
// pixel the effect leaves alone returns bit for bit.
void
PixelsToRgba(const refhost::Frame& frame, uint32_t* out)
{
    for (int32_t y = 0; y < frame.height(); ++y) {
        std::span<const Pixel8> row = frame.row(y);
        const auto* src             = reinterpret_cast<const std::byte*>(row.data());
        uint32_t* dst               = out + size_t(y) * row.size();
        for (size_t x = 0; x < row.size(); ++x) {
            uint32_t argb;
            std::memcpy(&argb, src + 4 * x, 4);
            dst[x] = std::rotr(argb, 8);
        }
    }
}



// Returns the side as a signed number; the cast loses nothing, as larger values have been refused.
// `what` names the side in the message.
int32_t
CheckedSize(unsigned value, const char* what)
{
    // A point's pixel coordinate is a 16.16 number, so no side may pass
    // 32767 pixels.
    if (value == 0 || value > 32767)
        throw std::invalid_argument(std::string("a frame ") + what + " of "
                                    + std::to_string(value)
                                    + " pixels; the effect takes 1 to 32767");
    return static_cast<int32_t>(value);
}

}  // namespace



// Members are built in the order the class declares them, and this relies on it: m_values reads
// m_host and both sizes, and the frames are made only from sizes that passed CheckedSize. The
// parameter `host` is empty after the move, so m_host is used from there on.
Instance::Instance(std::shared_ptr<EffectHost> host, unsigned width, unsigned height)
    : m_host(std::move(host)),
      m_width(CheckedSize(width, "width")),
      m_height(CheckedSize(height, "height")),
      m_values(m_host->params(), m_width, m_height),
      m_input(m_width, m_height),
      m_output(m_width, m_height)
{
}



Instance::~Instance()
{
    // A single failure was already reported in full by update(), so the count is worth a line only
    // from the second on.
    if (m_failedFrames > 1)
        Warn(std::to_string(m_failedFrames) + " of " + std::to_string(m_frames)
             + " frames failed to render and were passed through unchanged");
}



void
Instance::setParam(f0r_param_t param, int index)
{
    if (param == nullptr)
        return;
    switch (index) {
    case ParamPointX: m_values.setPointX(*static_cast<const f0r_param_double*>(param)); break;
    case ParamPointY: m_values.setPointY(*static_cast<const f0r_param_double*>(param)); break;
    case ParamRadius: m_values.setRadius(*static_cast<const f0r_param_double*>(param)); break;
    case ParamMode: {
        const char* text = *static_cast<const f0r_param_string*>(param);
        std::string given = text != nullptr ? text : "";
        // The text joins the set only after setMode refuses it, and insert's second is true only
        // for a new one, so each bad text is reported once per instance.
        if (!m_values.setMode(given) && m_reportedModes.insert(given).second)
            Warn("no averaging mode '" + given + "'; keeping " + m_values.mode()
                 + " (choose " + m_host->params().modeNames() + ")");
        break;
    }
    case ParamMaintainAlpha:
        m_values.setMaintainAlpha(*static_cast<const f0r_param_bool*>(param));
        break;
    case ParamBlend: m_values.setBlend(*static_cast<const f0r_param_double*>(param)); break;
    default: break;
    }
}



void
Instance::getParam(f0r_param_t param, int index) const
{
    if (param == nullptr)
        return;
    switch (index) {
    case ParamPointX: *static_cast<f0r_param_double*>(param) = m_values.pointX(); break;
    case ParamPointY: *static_cast<f0r_param_double*>(param) = m_values.pointY(); break;
    case ParamRadius: *static_cast<f0r_param_double*>(param) = m_values.radius(); break;
    case ParamMode:
        // The instance's own copy; the host must not free or change it.
        *static_cast<f0r_param_string*>(param) = const_cast<char*>(m_values.mode().c_str());
        break;
    // frei0r passes a bool as a double, so it goes out as 1.0 or 0.0.
    case ParamMaintainAlpha:
        *static_cast<f0r_param_bool*>(param) = m_values.maintainAlpha() ? 1.0 : 0.0;
        break;
    case ParamBlend: *static_cast<f0r_param_double*>(param) = m_values.blend(); break;
    default: break;
    }
}



void
Instance::update(const uint32_t* in, uint32_t* out)
{
    if (in == nullptr || out == nullptr)
        return;
    // A failed try_lock is how an overlap is noticed; the thread then waits its turn. The flag,
    // the counters and both frames are touched only with the lock held.
    std::unique_lock lock(m_updating, std::try_to_lock);
    if (!lock.owns_lock()) {
        lock.lock();
        if (!m_reportedOverlap) {
            m_reportedOverlap = true;
            Warn("the host updates one " + std::to_string(m_width) + "x"
                 + std::to_string(m_height)
                 + " instance from several threads at once, so it renders one frame at a time; "
                   "a host that slices the frame (MLT's threads property on the filter) hands "
                   "over strips, and a disc sampled from a strip is not the frame's: leave "
                   "threads unset on frei0r.tintpick");
        }
    }
    ++m_frames;
    // `out` is written only once the render has succeeded. When `in` and `out` are the same
    // buffer, the input is therefore still whole if the render throws, and the fallback below has
    // a picture to pass on.
    try {
        RgbaToPixels(in, m_input);
        m_host->session().render(m_input, m_output, m_values.controls());
        PixelsToRgba(m_output, out);
        return;
    } catch (const std::exception& e) {
        // A CommandError's text carries the command, the module's code and
        // its message.
        if (++m_failedFrames == 1)
            Warn("the render failed, so frames pass through unchanged: " + std::string(e.what()));
    }
    // In place, the input already is the output. Otherwise memmove copes with buffers that partly
    // overlap, which memcpy does not.
    if (in != out)
        std::memmove(out, in, size_t(m_width) * size_t(m_height) * 4);
}

}  // namespace tintpick::frei0r
