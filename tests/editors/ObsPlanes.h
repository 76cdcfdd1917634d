// ObsPlanes.h: the planes of each OBS frame format, as rows of bytes, for
// the OBS test host and the tests that make its frames: the host copies a
// frame's planes between OBS's padded rows and files of tight rows.

#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace obstest {

struct PlaneShape {
    size_t rowBytes = 0;
    size_t rows     = 0;
};

// The planes of a `format` frame of width x height, by OBS's name of the
// format ("NV12"); throws std::invalid_argument for one it does not know.
inline std::vector<PlaneShape>
PlanesOf(const std::string& format, size_t w, size_t h)
{
    const size_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    if (format == "RGBA" || format == "BGRA" || format == "BGRX" || format == "AYUV")
        return {{4 * w, h}};
    if (format == "BGR3")
        return {{3 * w, h}};
    if (format == "Y800")
        return {{w, h}};
    if (format == "YUY2" || format == "YVYU" || format == "UYVY")
        return {{4 * hw, h}};
    if (format == "NV12")
        return {{w, h}, {2 * hw, hh}};
    if (format == "P010")
        return {{2 * w, h}, {4 * hw, hh}};
    if (format == "I420")
        return {{w, h}, {hw, hh}, {hw, hh}};
    if (format == "I40A")
        return {{w, h}, {hw, hh}, {hw, hh}, {w, h}};
    if (format == "I422")
        return {{w, h}, {hw, h}, {hw, h}};
    if (format == "I42A")
        return {{w, h}, {hw, h}, {hw, h}, {w, h}};
    if (format == "I444")
        return {{w, h}, {w, h}, {w, h}};
    if (format == "YUVA")
        return {{w, h}, {w, h}, {w, h}, {w, h}};
    if (format == "I010")
        return {{2 * w, h}, {2 * hw, hh}, {2 * hw, hh}};
    if (format == "I210")
        return {{2 * w, h}, {2 * hw, h}, {2 * hw, h}};
    if (format == "I412")
        return {{2 * w, h}, {2 * w, h}, {2 * w, h}};
    if (format == "YA2L")
        return {{2 * w, h}, {2 * w, h}, {2 * w, h}, {2 * w, h}};
    throw std::invalid_argument("no format " + format);
}

inline size_t
FrameBytes(const std::string& format, size_t w, size_t h)
{
    size_t bytes = 0;
    for (const PlaneShape& p : PlanesOf(format, w, h))
        bytes += p.rowBytes * p.rows;
    return bytes;
}

}  // namespace obstest
