// FileFrame.cpp: the frame made of a file's samples.

#include "FileFrame.h"

#include "Parallel.h"
#include "SampleValues.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tintpick {

bool
Named(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

ChannelRoles
FindRoles(const ImageData& image)
{
    ChannelRoles r;
    int n = int(image.channels.size());
    for (int c = 0; c < n; ++c) {
        const std::string& name = image.channels[c];
        if (r.red < 0 && Named(name, {"R", "red"}))
            r.red = c;
        else if (r.green < 0 && Named(name, {"G", "green"}))
            r.green = c;
        else if (r.blue < 0 && Named(name, {"B", "blue"}))
            r.blue = c;
        else if (r.alpha < 0 && Named(name, {"A", "alpha"}))
            r.alpha = c;
    }
    if (image.alphaChannel >= 0)
        r.alpha = image.alphaChannel;
    if (r.red < 0 || r.green < 0 || r.blue < 0) {
        // No named colour: by position, skipping alpha.
        std::vector<int> rest;
        for (int c = 0; c < n; ++c)
            if (c != r.alpha)
                rest.push_back(c);
        if (rest.size() >= 3 && !Named(image.channels[rest[0]], {"Y", "grey", "gray", "L"})) {
            r.red = rest[0], r.green = rest[1], r.blue = rest[2];
        } else if (!rest.empty()) {
            r.red = r.green = r.blue = rest[0];
            r.grey = true;
        }
    }
    return r;
}

std::string
DepthName(const ImageData& image)
{
    if (image.sample == SampleType::UInt8 && image.bitsPerSample <= 8)
        return "";
    if (image.sample == SampleType::UInt16 || image.sample == SampleType::UInt8)
        return std::to_string(image.bitsPerSample) + "-bit";
    if (image.sample == SampleType::Float && image.bitsPerSample == 64)
        return "64-bit float";
    return SampleTypeName(image.sample);
}

refhost::Frame
FrameOfFile(const ImageData& file, const ChannelRoles& roles, const Window& layer, unsigned threads,
            OddSamples& odd)
{
    refhost::Frame frame(layer.width, layer.height);
    const Window& data = file.dataWindow;
    size_t pixelSize   = file.pixelSize();
    size_t sampleSize  = SampleSize(file.sample);
    SampleType type    = file.sample;
    bool divide        = file.associatedAlpha && roles.alpha >= 0;
    std::mutex oddMutex;
    OddSamples oddInAll;
    // Integer samples never clip: a loop for each type, with the sample
    // type known to the compiler.
    auto integerRows = [&]<SampleType kType>(size_t y0, size_t y1) {
        constexpr size_t kSize = kType == SampleType::UInt8 ? 1 : 2;
        const size_t r = size_t(roles.red) * kSize, g = size_t(roles.green) * kSize,
                     b = size_t(roles.blue) * kSize, a = size_t(std::max(roles.alpha, 0)) * kSize;
        const bool hasAlpha = roles.alpha >= 0;
        bool never          = false;
        for (int32_t y = int32_t(y0); y < int32_t(y1); ++y) {
            const std::byte* src = file.pixels.data() + size_t(y) * data.width * pixelSize;
            Pixel8* dst = &frame.at(data.x - layer.x, data.y - layer.y + y);
            for (int32_t x = 0; x < data.width; ++x, src += pixelSize, ++dst) {
                dst->red   = SampleToByte(src + r, kType, never);
                dst->green = SampleToByte(src + g, kType, never);
                dst->blue  = SampleToByte(src + b, kType, never);
                dst->alpha = hasAlpha ? SampleToByte(src + a, kType, never) : 255;
            }
        }
    };
    ForRowBands(size_t(data.height), threads, [&](size_t y0, size_t y1) {
        if (!divide && type == SampleType::UInt8)
            return integerRows.template operator()<SampleType::UInt8>(y0, y1);
        if (!divide && type == SampleType::UInt16)
            return integerRows.template operator()<SampleType::UInt16>(y0, y1);
        OddSamples oddHere;
        for (int32_t y = int32_t(y0); y < int32_t(y1); ++y) {
            const std::byte* src = file.pixels.data() + size_t(y) * data.width * pixelSize;
            Pixel8* dst = &frame.at(data.x - layer.x, data.y - layer.y + y);
            for (int32_t x = 0; x < data.width; ++x, src += pixelSize, ++dst) {
                OddSample pixel = OddSample::None;
                auto byte = [&](int c) { return UnitToByte(GetUnit(src + c * sampleSize, type), pixel); };
                if (!divide) {
                    dst->red   = byte(roles.red);
                    dst->green = byte(roles.green);
                    dst->blue  = byte(roles.blue);
                    dst->alpha = roles.alpha >= 0 ? byte(roles.alpha) : 255;
                } else {
                    float a = GetUnit(src + roles.alpha * sampleSize, type);
                    auto colour = [&](int c) {
                        float v = GetUnit(src + c * sampleSize, type);
                        return UnitToByte(a > 0.0f ? v / a : v, pixel);
                    };
                    dst->red   = colour(roles.red);
                    dst->green = colour(roles.green);
                    dst->blue  = colour(roles.blue);
                    dst->alpha = UnitToByte(a, pixel);
                }
                oddHere.count(pixel);
            }
        }
        std::lock_guard lock(oddMutex);
        oddInAll += oddHere;
    });
    odd = oddInAll;
    return frame;
}

}  // namespace tintpick
