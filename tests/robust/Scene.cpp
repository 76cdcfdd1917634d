// Scene.cpp: the robustness tests' layer, output and render paths.

#include "Scene.h"

#include "EntryPoint.h"

namespace robust {

namespace {

constexpr int32_t kWidth  = 9;
constexpr int32_t kHeight = 7;

}  // namespace



// Gives 17 paths: the copy, then 4 modes times 2 maintain settings times 2 blends. The names, such
// as Mode3IterateBlend, become test case names and must stay unique and alphanumeric.
std::vector<RenderPath>
RenderPaths()
{
    std::vector<RenderPath> paths;
    RenderControls copy;
    // One step below 1.0 in 16.16 fixed point.
    copy.blend = 0xFFFF;
    paths.push_back({"Copy", copy});
    for (int32_t mode = 1; mode <= 4; ++mode)
        for (int32_t maintain : {0, 1})
            for (Fixed16 blend : {0, 0x8000}) {
                RenderControls k;
                // Column 4 and row 3 are the middle of the 9 by 7 frame. Radius 2 samples 2.8
                // pixels with the rim, so the disc stays inside.
                k.x             = 4 << 16;
                k.y             = 3 << 16;
                k.radius        = 2 << 16;
                k.mode          = mode;
                k.maintainAlpha = maintain;
                k.blend         = blend;
                paths.push_back({std::string("Mode") + std::to_string(mode)
                                     + (maintain != 0 ? "Iterate" : "Fill")
                                     + (blend != 0 ? "Blend" : ""),
                                 k});
            }
    return paths;
}



std::unique_ptr<ContractHost>
MakeSceneHost(ContractHost::Options options, FilterMainProc filterMain)
{
    FrameShape layer {kWidth, kHeight, 0, true, GuardedPages::Against::End};
    FrameShape output {kWidth, kHeight, 12, false, GuardedPages::Against::Start};
    auto host = std::make_unique<ContractHost>(filterMain != nullptr ? filterMain : FilterMain,
                                               layer, output, options);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // The index moves on by 2 per row, so transparent pixels fall at columns 2 and 7 in
            // row 0 but 0 and 5 in row 1. The last channel can go below zero and wraps in the
            // cast: x = 8, y = 6 gives -40, stored as 216.
            static const uint8_t alphas[] = {255, 128, 0, 255, 64};
            *host->layerPixel(x, y) = Pixel8 {alphas[(x + 2 * y) % 5],
                                              static_cast<uint8_t>(20 * x),
                                              static_cast<uint8_t>(30 * y),
                                              static_cast<uint8_t>(200 - 5 * x * y)};
        }
    return host;
}



// An empty list gives an empty string.
std::string
Describe(const std::vector<std::string>& violations)
{
    std::string text;
    for (const std::string& v : violations)
        text += "\n  " + v;
    return text;
}

}  // namespace robust
