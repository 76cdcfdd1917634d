// ImageFiles.cpp: reading and writing frames with OpenImageIO.

#include "ImageFiles.h"
#include "TemporaryFiles.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tintpick {

namespace {

// Carries images between files and 8-bit frames through OpenImageIO. ReadImage takes one of three
// routes by stored type and alpha kind: bytes as they are, 16-bit values through From16,
// everything else as floats through FloatsToBytes. Each route ends in one interleaved byte buffer
// that Place spreads over the frame. WriteImage and CheckWritable share CreateWriter, so an early
// check of a path and the write itself judge it by the same rules. The state shared between calls
// is g_tempCounter, which keeps temporary names apart within the process.
uint8_t
FromUnit(float v)
{
    // The test is negated because NaN fails every ordered comparison; written as `v <= 0.0f` it
    // would let NaN through to lround.
    if (!(v > 0.0f))
        return 0;  // negative and NaN
    if (v >= 1.0f)
        return 255;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

uint8_t
From16(uint16_t v)
{
    // Adding 32767, half the divisor, rounds to nearest: 128 gives 65407 / 65535 = 0, while 129
    // gives 65662 / 65535 = 1. The largest sum, for 65535, is about 16.7 million and fits 32 bits.
    return static_cast<uint8_t>((uint32_t(v) * 255 + 32767) / 65535);
}

std::string
Describe(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// Reads the whole image as `T` channels, interleaved.
template<class T>
std::vector<T>
ReadPixels(OIIO::ImageInput& in, const std::filesystem::path& path, OIIO::TypeDesc type)
{
    const OIIO::ImageSpec& imageSpec = in.spec();
    // Widening the first factor makes the whole product size_t, so large images do not overflow
    // int.
    std::vector<T> data(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    // `type` must describe T: OpenImageIO converts to it and fills a buffer that was sized in
    // elements of T.
    if (!in.read_image(0, 0, 0, imageSpec.nchannels, type, data.data()))
        throw ImageError("cannot read " + Describe(path) + ": " + in.geterror());
    return data;
}

// Moves interleaved 8-bit channels into the frame, by channel role.
void
Place(refhost::Frame& frame, const std::vector<uint8_t>& v, int channels, int alphaChannel)
{
    for (int32_t y = 0; y < frame.height(); ++y) {
        const uint8_t* src = &v[size_t(y) * frame.width() * channels];
        for (Pixel8& p : frame.row(y)) {
            // With one or two channels only src[0] is colour; src[1] would be the alpha, or the
            // next pixel's grey.
            if (channels < 3) {
                p.red = p.green = p.blue = src[0];
            } else {
                p.red   = src[0];
                p.green = src[1];
                p.blue  = src[2];
            }
            p.alpha = alphaChannel >= 0 ? src[alphaChannel] : 255;
            src += channels;
        }
    }
}

// Float channels to bytes, divided by alpha first when they are associated.
std::vector<uint8_t>
FloatsToBytes(const std::vector<float>& values, int channels, int alphaChannel, bool associated)
{
    std::vector<uint8_t> bytes(values.size());
    size_t pixels = channels == 0 ? 0 : values.size() / channels;
    for (size_t i = 0; i < pixels; ++i) {
        const float* v = &values[i * channels];
        float alpha    = alphaChannel >= 0 ? v[alphaChannel] : 1.0f;
        for (int c = 0; c < channels; ++c) {
            float x = v[c];
            // Alpha itself stays undivided, and colour under zero alpha is kept as it is, which
            // avoids a division by zero. For example, 0.25 under alpha 0.5 becomes 0.5 and then
            // byte 128. A quotient above 1 is clamped by FromUnit.
            if (associated && c != alphaChannel && alpha > 0.0f)
                x /= alpha;
            bytes[i * channels + c] = FromUnit(x);
        }
    }
    return bytes;
}



// The writer for the format `path`'s extension names, or null with the
// reason in `problem` (a missing folder, an unknown format).
std::unique_ptr<OIIO::ImageOutput>
CreateWriter(const std::filesystem::path& path, std::string& problem)
{
    std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent path and means the current folder, so there is nothing
    // to check.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        problem = "the folder '" + folder.string() + "' does not exist";
        return nullptr;
    }
    auto out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        OIIO::geterror();  // clear it
        std::string ext = path.extension().string();
        problem = ext.empty() ? "the file name has no extension to choose a format by"
                              : "'" + ext + "' is not an image format this tool writes";
    }
    return out;
}

// Atomic, so that writes running on several threads draw different numbers; the process id in the
// name separates processes.
std::atomic<unsigned> g_tempCounter {0};

}  // namespace



refhost::Frame
ReadImage(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw ImageError(Describe(path) + " does not exist");
    if (std::filesystem::is_directory(path, ec))
        throw ImageError(Describe(path) + " is a folder, not an image");
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        std::string why = OIIO::geterror();
        throw ImageError("cannot read " + Describe(path) + ": "
                         + (why.empty() ? "not an image format this tool reads" : why));
    }
    const OIIO::ImageSpec& imageSpec = in->spec();
    if (imageSpec.width <= 0 || imageSpec.height <= 0 || imageSpec.nchannels <= 0)
        throw ImageError(Describe(path) + " holds no pixels");
    if (imageSpec.width > 65535 || imageSpec.height > 65535)
        throw ImageError(Describe(path) + " is larger than 65535 pixels on a side");
    int channels     = imageSpec.nchannels;
    int alphaChannel = imageSpec.alpha_channel;
    // When the file marks no alpha channel, position decides: the second of two channels, or the
    // fourth of four or more. Three channels stay plain RGB.
    if (alphaChannel < 0 && (channels == 2 || channels >= 4))
        alphaChannel = channels == 2 ? 1 : 3;
    // A missing attribute reads as 0, so alpha counts as associated unless the reader says
    // otherwise.
    bool associated = alphaChannel >= 0 && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;

    std::vector<uint8_t> bytes;
    OIIO::TypeDesc format = imageSpec.format;
    if (format == OIIO::TypeDesc::UINT8 && !associated) {
        bytes = ReadPixels<uint8_t>(*in, path, OIIO::TypeDesc::UINT8);
    } else if (format == OIIO::TypeDesc::UINT16 && !associated) {
        auto wide = ReadPixels<uint16_t>(*in, path, OIIO::TypeDesc::UINT16);
        bytes.resize(wide.size());
        std::transform(wide.begin(), wide.end(), bytes.begin(), From16);
    } else {
        // Associated 8-bit and 16-bit files come here too, so the division by alpha happens before
        // the values are rounded to bytes.
        auto real = ReadPixels<float>(*in, path, OIIO::TypeDesc::FLOAT);
        bytes = FloatsToBytes(real, channels, alphaChannel, associated);
    }
    in->close();

    refhost::Frame frame(imageSpec.width, imageSpec.height);
    Place(frame, bytes, channels, alphaChannel);
    return frame;
}



std::string
CheckWritable(const std::filesystem::path& path)
{
    std::string problem;
    // The writer is dropped at once without being opened, so the check creates no file.
    CreateWriter(path, problem);
    return problem;
}



void
WriteImage(const std::filesystem::path& path, const refhost::Frame& frame)
{
    std::string problem;
    auto out = CreateWriter(path, problem);
    if (!out)
        throw ImageError("cannot write " + Describe(path) + ": " + problem);
    std::string formatName = out->format_name();
    bool exr     = formatName == "openexr";
    bool alpha   = out->supports("alpha");
    int channels = alpha ? 4 : 3;
    OIIO::ImageSpec imageSpec(frame.width(), frame.height(), channels,
                         exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8);
    if (alpha) {
        imageSpec.alpha_channel = 3;
        if (!exr)
            imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    }

    std::vector<uint8_t> bytes;
    std::vector<float> reals;
    size_t count = size_t(frame.width()) * frame.height() * channels;
    if (exr)
        reals.resize(count);
    else
        bytes.resize(count);
    size_t i = 0;
    for (int32_t y = 0; y < frame.height(); ++y)
        for (const Pixel8& p : frame.row(y)) {
            uint8_t v[4] = {p.red, p.green, p.blue, p.alpha};
            float a = p.alpha / 255.0f;
            for (int c = 0; c < channels; ++c, ++i) {
                // Colour is multiplied by alpha here, and channel 3 is stored as alpha alone: red
                // 200 under alpha 128 becomes about 0.784 * 0.502 = 0.394.
                if (exr)
                    reals[i] = c == 3 ? a : v[c] / 255.0f * a;
                else
                    bytes[i] = v[c];
            }
        }

    // Written beside the final name, then renamed over it.
    std::filesystem::path temp = path;
    // Staying in the same folder keeps the rename within one file system. For example, out.png is
    // written as .out.png.tmp123-0.png by process 123.
    temp.replace_filename("." + path.filename().string() + ".tmp"
                          + std::to_string(getpid()) + "-"
                          + std::to_string(g_tempCounter++) + path.extension().string());
    // Set up before the file is opened and released only after the rename has succeeded, so it is
    // still in force at every throw between.
    TemporaryFile pending(temp.string());
    // The order matters: each step runs only if the one before succeeded. Closing counts as well,
    // because buffered data may reach the disk only then.
    bool ok = out->open(temp.string(), imageSpec)
              && (exr ? out->write_image(OIIO::TypeDesc::FLOAT, reals.data())
                      : out->write_image(OIIO::TypeDesc::UINT8, bytes.data()))
              && out->close();
    std::error_code ec;
    if (!ok) {
        std::string why = out->geterror();
        std::filesystem::remove(temp, ec);
        throw ImageError("cannot write " + Describe(path) + ": " + why);
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw ImageError("cannot write " + Describe(path) + ": " + ec.message());
    }
    pending.release();
}

}  // namespace tintpick
