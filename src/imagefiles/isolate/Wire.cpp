// Wire.cpp: an ImageData packed and unpacked, and a message sent whole.

#include "Wire.h"

#include <sys/socket.h>

#include <cerrno>

namespace tintpick::wire {

// Fields go out one after another with no tags, each number at the width of its own type, so
// UnpackImage must read the same fields in the same order and types. A field added or moved here
// has to change there too.
void
PackImage(Packer& p, const ImageData& image)
{
    p.text(image.format);
    for (const Window* w : {&image.dataWindow, &image.displayWindow})
        p.number(w->x).number(w->y).number(w->width).number(w->height);
    p.texts(image.channels);
    p.number(uint64_t(image.channelTypes.size()));
    for (SampleType t : image.channelTypes)
        p.number(t);
    p.number(image.alphaChannel).number(uint8_t(image.associatedAlpha)).number(image.sample);
    p.number(image.bitsPerSample).number(image.part).number(image.parts).text(image.partName);
    p.number(uint64_t(image.attributes.size()));
    for (const Attribute& a : image.attributes) {
        p.text(a.name).text(a.type).bytes(a.data.data(), a.data.size()).texts(a.strings);
    }
}

ImageData
UnpackImage(Unpacker& u)
{
    ImageData image;
    image.format = u.text();
    for (Window* w : {&image.dataWindow, &image.displayWindow}) {
        w->x      = u.number<int32_t>();
        w->y      = u.number<int32_t>();
        w->width  = u.number<int32_t>();
        w->height = u.number<int32_t>();
    }
    image.channels = u.texts();
    uint64_t types = u.number<uint64_t>();
    // Stopping at the channel count keeps a wrong count from growing the list, but types beyond it
    // would stay unread and shift every later field, so the sender's list must not be longer than
    // its channels.
    for (uint64_t i = 0; i < types && i < image.channels.size(); ++i)
        image.channelTypes.push_back(u.number<SampleType>());
    image.alphaChannel    = u.number<int>();
    image.associatedAlpha = u.number<uint8_t>() != 0;
    image.sample          = u.number<SampleType>();
    // The value was copied from raw bytes, so it may match no enumerator.
    if (uint8_t(image.sample) > uint8_t(SampleType::Float))
        throw WireError("a picture from the reader process names no sample type");
    image.bitsPerSample = u.number<int>();
    image.part          = u.number<int>();
    image.parts         = u.number<int>();
    image.partName      = u.text();
    uint64_t attributes = u.number<uint64_t>();
    // The count is not used to reserve memory: each attribute takes at least 32 bytes (three
    // lengths and a string count), so a false count soon throws WireError.
    for (uint64_t i = 0; i < attributes; ++i) {
        Attribute a;
        a.name      = u.text();
        a.type      = u.text();
        auto [d, n] = u.span();
        // Copied, because the span points into the message's buffer.
        a.data.assign(d, d + n);
        a.strings = u.texts();
        image.attributes.push_back(std::move(a));
    }
    return image;
}

// After false, part of the message may already be sent, so the stream cannot carry another.
bool
Send(int fd, Kind kind, const void* payload, size_t size)
{
    std::byte head[9];
    head[0]         = std::byte(kind);
    uint64_t length = size;
    std::memcpy(head + 1, &length, sizeof length);
    auto all = [&](const std::byte* p, size_t left) {
        while (left > 0) {
            ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            // A send may take only part: 4 of the head's 9 bytes leaves 5 for the next turn.
            p += n;
            left -= size_t(n);
        }
        return true;
    };
    return all(head, sizeof head) && all(static_cast<const std::byte*>(payload), size);
}

}  // namespace tintpick::wire
