// OutputPicture.cpp: the rendered frame's pixels into the output's picture.

#include "OutputPicture.h"

#include "Parallel.h"
#include "SampleValues.h"

#include <cstring>
#include <utility>

namespace tintpick {

// Fills in the pixels of a picture whose layout is already chosen, in two passes over one buffer.
// The first writes colour and alpha from the rendered frame in bands of rows, by one of three
// routes: bytes copied straight, a table of converted values, or arithmetic per pixel when colour
// is premultiplied. The second copies the input's other channels into the gap the first leaves at
// the end of each pixel. The layout's picture is moved from, so the caller's copy is spent
// afterwards.
ImageData
OutputPicture(OutputLayout&& layout, const refhost::Frame& rendered, const InputImage& source,
              unsigned threads)
{
    // Only the picture is moved out; the list of other channels stays in the layout, so the
    // reference to it below remains good.
    ImageData out                  = std::move(layout.picture);
    const ImageData& in            = source.file;
    const Window& layer            = source.layer;
    const std::vector<int>& extras = layout.others;
    const bool grey = layout.grey, alpha = layout.alpha;
    const int colourChannels = layout.colourChannels;

    size_t sampleSize = SampleSize(out.sample);
    size_t pixelSize  = out.pixelSize();
    // What each byte of the frame is stored as, with straight alpha.
    std::vector<std::byte> values(256 * sampleSize);
    // Entry v starts at v * sampleSize: with 2-byte samples, the value 200 is at byte 400.
    for (int v = 0; v < 256; ++v)
        PutUnit(v / 255.0f, out.sample, values.data() + size_t(v) * sampleSize, out.bitsPerSample);
    // The zeros matter: where the layer reaches beyond the input's data window, nothing writes the
    // other channels and they stay 0.
    out.pixels.resize(size_t(layer.width) * layer.height * pixelSize);  // zeroed
    ForRowBands(size_t(layer.height), threads, [&](size_t y0, size_t y1) {
        // Each band finds its own start from its first row, so bands share no output bytes: row 10
        // of a 100-pixel-wide picture at 4 bytes a pixel starts at byte 4000.
        std::byte* dst = out.pixels.data() + y0 * size_t(layer.width) * pixelSize;
        // With no other channels the pixels are packed end to end, so dst can simply run on; the
        // other routes step by pixelSize to jump over the gap.
        if (out.sample == SampleType::UInt8 && !out.associatedAlpha && extras.empty()) {
            for (int32_t y = int32_t(y0); y < int32_t(y1); ++y)
                for (const Pixel8& p : rendered.row(y)) {
                    if (grey) {
                        *dst++ = std::byte(p.red);
                    } else {
                        *dst++ = std::byte(p.red);
                        *dst++ = std::byte(p.green);
                        *dst++ = std::byte(p.blue);
                    }
                    if (alpha)
                        *dst++ = std::byte(p.alpha);
                }
        } else if (!out.associatedAlpha) {
            // Each sample depends on its byte alone: 256 stored values,
            // made by the same PutUnit as below, so the bytes are those it
            // gives.
            auto rows = [&]<size_t kSize>() {
                const std::byte* table = values.data();
                auto put = [&](uint8_t v, std::byte* px) {
                    // The size is a template argument, so the copy has a length fixed at compile
                    // time in this inner loop.
                    std::memcpy(px, table + size_t(v) * kSize, kSize);
                };
                for (int32_t y = int32_t(y0); y < int32_t(y1); ++y)
                    for (const Pixel8& p : rendered.row(y)) {
                        std::byte* px = dst;
                        if (grey) {
                            put(p.red, px);
                            px += kSize;
                        } else {
                            put(p.red, px);
                            put(p.green, px + kSize);
                            put(p.blue, px + 2 * kSize);
                            px += 3 * kSize;
                        }
                        if (alpha)
                            put(p.alpha, px);
                        dst += pixelSize;
                    }
            };
            switch (sampleSize) {
            case 1: rows.template operator()<1>(); break;
            case 2: rows.template operator()<2>(); break;
            default: rows.template operator()<4>(); break;
            }
        } else {
            for (int32_t y = int32_t(y0); y < int32_t(y1); ++y)
                for (const Pixel8& p : rendered.row(y)) {
                    // Colour is scaled in float before it is stored: red 200 at alpha 51 gives
                    // 0.784 * 0.2, about 0.157. The product depends on two bytes, so the 256-entry
                    // table cannot serve.
                    float a = p.alpha / 255.0f, k = out.associatedAlpha ? a : 1.0f;
                    std::byte* px = dst;
                    int bits = out.bitsPerSample;
                    if (grey) {
                        PutUnit(p.red / 255.0f * k, out.sample, px, bits);
                        px += sampleSize;
                    } else {
                        for (uint8_t v : {p.red, p.green, p.blue}) {
                            PutUnit(v / 255.0f * k, out.sample, px, bits);
                            px += sampleSize;
                        }
                    }
                    if (alpha)
                        PutUnit(a, out.sample, px, bits);
                    dst += pixelSize;
                }
        }
    });

    // The other channels, untouched, where the input's data window has them.
    if (!extras.empty()) {
        const Window& data = in.dataWindow;
        size_t inPixel = in.pixelSize(), inSample = SampleSize(in.sample);
        for (int32_t y = 0; y < data.height; ++y)
            for (int32_t x = 0; x < data.width; ++x) {
                const std::byte* src = in.pixels.data() + (size_t(y) * data.width + x) * inPixel;
                // Moves from data window to layer coordinates, then past colour and alpha: with
                // data.x 10 and layer.x 0, input column 0 lands in output column 10. The layer
                // must cover the data window for these offsets to hold.
                std::byte* px = out.pixels.data()
                                + (size_t(data.y - layer.y + y) * layer.width + data.x - layer.x + x)
                                      * pixelSize
                                + colourChannels * sampleSize;
                for (int c : extras) {
                    // Equal types are copied bit for bit, so a float Z keeps its exact value.
                    if (in.sample == out.sample)
                        std::memcpy(px, src + c * inSample, sampleSize);
                    else
                        PutUnit(GetUnit(src + c * inSample, in.sample), out.sample, px);
                    px += sampleSize;
                }
            }
    }

    return out;
}

}  // namespace tintpick
