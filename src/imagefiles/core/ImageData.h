// ImageData.h: a picture as its file holds it, in memory.
//
// The codecs (ImageCodecs.h) read a file into an ImageData and encode one
// back into bytes. It keeps what the effect does not use, so that it can be
// written back: every channel with its name (R, G, B, A, Y, Z, AOVs), the
// sample type and the bit depth as stored, whether colour is premultiplied
// by alpha, the data and display windows, and every metadata attribute.
// Pixels cover the data window, channels interleaved, all in `sample`;
// `channelTypes` records what each channel was stored as when the file
// mixes them (an OpenEXR with half colour and a float Z).
//
// Attributes carry the names and types the reading library gives them
// ("XResolution", "Artist", "Exif:ExposureTime", "compression",
// "openexr:lineOrder", ...); types are written as type names such as
// "int", "float", "string", "float[2]", "box2i", "matrix"; non-string values
// are kept as raw bytes in the machine's order. Strings hold UTF-8, whatever
// encoding the file used (TextEncoding.h).

#pragma once

#include "refhost/ZeroedMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tintpick {

enum class SampleType : uint8_t { UInt8, UInt16, Half, Float };

size_t SampleSize(SampleType t);
const char* SampleTypeName(SampleType t);  // "8-bit", "16-bit", "half", "float"

struct Window {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Window&) const = default;
};

// The smallest window holding both.
Window Union(const Window& a, const Window& b);

// Memory for samples that is not written until a codec writes it. A new
// block comes zeroed from the system (refhost/ZeroedMemory.h: large ones
// in huge pages) and its elements are not zeroed again, so the pages no
// sample reaches are never touched: a file whose header declares more than
// it holds costs what it holds. (Growing a vector that was shrunk within
// its capacity would not zero the bytes it takes back; samples are sized
// once.)
template<class T>
struct UntouchedAllocator {
    using value_type = T;
    UntouchedAllocator() = default;
    template<class U>
    UntouchedAllocator(const UntouchedAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(refhost::AllocateZeroed(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { refhost::FreeZeroed(p, n * sizeof(T)); }
    template<class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template<class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template<class U>
    bool operator==(const UntouchedAllocator<U>&) const noexcept
    {
        return true;
    }
};

using PixelBytes = std::vector<std::byte, UntouchedAllocator<std::byte>>;

struct Attribute {
    std::string name;
    std::string type;
    std::vector<std::byte> data;       // the values, for every type but strings
    std::vector<std::string> strings;  // the values of a "string" (or "string[N]") type
};

struct ImageData {
    std::string format;  // the reading library's format name: "png", "tiff", "openexr", ...
    Window dataWindow, displayWindow;
    std::vector<std::string> channels;
    std::vector<SampleType> channelTypes;  // as stored; empty when all are `sample`
    int alphaChannel = -1;
    bool associatedAlpha = false;  // colour channels are premultiplied by alpha
    SampleType sample    = SampleType::UInt8;
    int bitsPerSample    = 8;  // as stored: 8, 10, 12, 16 (also half), 32
    PixelBytes pixels;
    std::vector<Attribute> attributes;
    // A file of several parts (a multi-part OpenEXR: stereo views, render
    // passes): which one this is, from 0, of how many, and its name.
    int part = 0, parts = 1;
    std::string partName;
    // The file as read, kept when a writer of its format takes more of it
    // than the fields above hold (the other parts of a multi-part OpenEXR
    // pass through from it); shared by copies, so it is held once.
    std::shared_ptr<const std::vector<std::byte>> source;

    size_t pixelSize() const { return channels.size() * SampleSize(sample); }
    const Attribute* find(const std::string& name) const;
    void erase(const std::string& name);
    // Set (replacing any of that name); an empty string is not set.
    void setString(const std::string& name, const std::string& value);
    void setFloat(const std::string& name, float value);
    void setBytes(const std::string& name, const void* data, size_t size);  // "uint8[N]"
    // The value of a one-string attribute, or "".
    std::string string(const std::string& name) const;
    bool getFloat(const std::string& name, float& value) const;
};

}  // namespace tintpick
