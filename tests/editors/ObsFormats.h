// ObsFormats.h: OBS's frame formats by the names the tests give them.

#pragma once

#include <media-io/video-io.h>

#include <stdexcept>
#include <string>

namespace obstest {

// Maps a format's name to libobs's video_format through one constant table, which FormatNamed
// searches from the front.
struct NamedFormat {
    const char* name;
    video_format format;
};

// PlanesOf in ObsPlanes.h has a branch for each of these names and throws for others, so a format
// added here needs its plane sizes there.
inline constexpr NamedFormat kObsFormats[] = {
    {"I420", VIDEO_FORMAT_I420}, {"NV12", VIDEO_FORMAT_NV12}, {"YVYU", VIDEO_FORMAT_YVYU},
    {"YUY2", VIDEO_FORMAT_YUY2}, {"UYVY", VIDEO_FORMAT_UYVY}, {"RGBA", VIDEO_FORMAT_RGBA},
    {"BGRA", VIDEO_FORMAT_BGRA}, {"BGRX", VIDEO_FORMAT_BGRX}, {"Y800", VIDEO_FORMAT_Y800},
    {"I444", VIDEO_FORMAT_I444}, {"BGR3", VIDEO_FORMAT_BGR3}, {"I422", VIDEO_FORMAT_I422},
    {"I40A", VIDEO_FORMAT_I40A}, {"I42A", VIDEO_FORMAT_I42A}, {"YUVA", VIDEO_FORMAT_YUVA},
    {"AYUV", VIDEO_FORMAT_AYUV}, {"I010", VIDEO_FORMAT_I010}, {"P010", VIDEO_FORMAT_P010},
    {"I210", VIDEO_FORMAT_I210}, {"I412", VIDEO_FORMAT_I412}, {"YA2L", VIDEO_FORMAT_YA2L},
};

// The comparison is by content and case-sensitive: "NV12" is found, "nv12" throws.
inline video_format
FormatNamed(const std::string& name)
{
    for (const NamedFormat& f : kObsFormats)
        if (name == f.name)
            return f.format;
    throw std::invalid_argument("no OBS format " + name);
}

}  // namespace obstest
