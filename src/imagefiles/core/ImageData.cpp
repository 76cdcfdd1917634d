// ImageData.cpp: the small helpers of ImageData.h, shared by the codecs.

#include "ImageData.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <algorithm>
#include <cstring>

namespace tintpick {

size_t
SampleSize(SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return 1;
    case SampleType::UInt16:
    case SampleType::Half: return 2;
    case SampleType::Float: return 4;
    }
    return 1;
}

const char*
SampleTypeName(SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return "8-bit";
    case SampleType::UInt16: return "16-bit";
    case SampleType::Half: return "half float";
    case SampleType::Float: return "float";
    }
    return "";
}

Window
Union(const Window& a, const Window& b)
{
    if (a.width <= 0 || a.height <= 0)
        return b;
    if (b.width <= 0 || b.height <= 0)
        return a;
    int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int32_t x1 = std::max(a.x + a.width, b.x + b.width);
    int32_t y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

const Attribute*
ImageData::find(const std::string& name) const
{
    for (const Attribute& a : attributes)
        if (a.name == name)
            return &a;
    return nullptr;
}

void
ImageData::erase(const std::string& name)
{
    std::erase_if(attributes, [&](const Attribute& a) { return a.name == name; });
}

void
ImageData::setString(const std::string& name, const std::string& value)
{
    if (value.empty())
        return;
    erase(name);
    attributes.push_back({name, "string", {}, {value}});
}

void
ImageData::setFloat(const std::string& name, float value)
{
    setBytes(name, &value, 4);
    attributes.back().type = "float";
}

void
ImageData::setBytes(const std::string& name, const void* data, size_t size)
{
    erase(name);
    Attribute a {name, "uint8[" + std::to_string(size) + "]", std::vector<std::byte>(size), {}};
    if (size != 0)  // an empty block may come with no address
        std::memcpy(a.data.data(), data, size);
    attributes.push_back(std::move(a));
}

std::string
ImageData::string(const std::string& name) const
{
    const Attribute* a = find(name);
    return a && a->type == "string" && !a->strings.empty() ? a->strings.front() : std::string();
}

bool
ImageData::getFloat(const std::string& name, float& value) const
{
    const Attribute* a = find(name);
    if (!a || a->type != "float" || a->data.size() != 4)
        return false;
    std::memcpy(&value, a->data.data(), 4);
    return true;
}

}  // namespace tintpick
