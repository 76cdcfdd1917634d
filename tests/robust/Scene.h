// Scene.h: the session every robustness test starts from.
//
// A small layer with a mix of opaque, half-transparent and transparent
// pixels (so both samplers and both per-pixel functions have work), an
// output frame of the same size laid out differently (padded rows against
// the guard page before it), and the render paths the tests walk through:
// a plain copy, and fill or iterate, with or without the blend, in each
// averaging mode.

#pragma once

#include "ContractHost.h"

#include <memory>
#include <string>
#include <vector>

namespace robust {

// One way through the render command.
struct RenderPath {
    std::string name;
    RenderControls controls;
};

// The copy path, then every mode with fill and with iterate, each with no
// blend and with half the input blended back in.
std::vector<RenderPath> RenderPaths();

// A host of the module's statically linked FilterMain on the scene's
// frames (the layer bottom-up against the guard page after it).
std::unique_ptr<ContractHost> MakeSceneHost(ContractHost::Options options = {},
                                            FilterMainProc filterMain = nullptr);

// Joins a host's violations into one message for a failed expectation.
std::string Describe(const std::vector<std::string>& violations);

}  // namespace robust
