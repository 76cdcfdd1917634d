// farm-make-frames: writes a numbered sequence of noise frames for the farm
// test.
//
// Each frame is RGBA noise from a generator seeded with its frame number,
// so every frame differs (a frame rendered from the wrong input shows) and
// the sequence is made again byte for byte. Noise barely compresses, which
// keeps each frame's PNG write slow enough for a task to be stopped part-way.
//
// Usage: farm-make-frames PREFIX FIRST LAST WIDTH HEIGHT
//        writes PREFIX0001.png, PREFIX0002.png, ... (four-digit numbers)

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool
WriteFrame(const std::string& path, long frame, int width, int height)
{
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    uint64_t state = 0x9E3779B97F4A7C15ull * uint64_t(frame + 1);
    for (auto& p : pixels) {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        p = uint8_t((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec imageSpec(width, height, 4, OIIO::TypeDesc::UINT8);
    // Straight alpha, stored as it is (else the writer divides by alpha).
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    if (!out || !out->open(path, imageSpec) || !out->write_image(OIIO::TypeDesc::UINT8, pixels.data())
        || !out->close()) {
        std::fprintf(stderr, "farm-make-frames: cannot write %s: %s\n", path.c_str(),
                     out ? out->geterror().c_str() : OIIO::geterror().c_str());
        return false;
    }
    return true;
}

}  // namespace

int
main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: farm-make-frames PREFIX FIRST LAST WIDTH HEIGHT\n");
        return 2;
    }
    long first = std::atol(argv[2]), last = std::atol(argv[3]);
    int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    if (first < 0 || last < first || width <= 0 || height <= 0) {
        std::fprintf(stderr, "farm-make-frames: bad frame range or size\n");
        return 2;
    }
    for (long f = first; f <= last; ++f) {
        char number[32];
        std::snprintf(number, sizeof number, "%04ld", f);
        std::string path = std::string(argv[1]) + number + ".png";
        if (!WriteFrame(path, f, width, height))
            return 1;
    }
    return 0;
}
