// TintpickControls.cpp: recognising Tintpick's controls.

#include "controls/TintpickControls.h"

namespace tintpick {

std::string
TintpickMismatch(const std::vector<refhost::ParamDefinition>& definitions)
{
    for (const TintpickControl& c : kTintpickControls) {
        // Definition i is control i + 1: the input layer is parameter 0.
        if (size_t(c.index) > definitions.size())
            return "the module defines " + std::to_string(definitions.size())
                   + " controls, not the five of the Tintpick effect";
        const refhost::ParamDefinition& d = definitions[size_t(c.index) - 1];
        if (d.kind != c.kind)
            return "the module's control " + std::to_string(c.index) + " ('" + d.name + "') is a "
                   + refhost::KindName(d.kind) + ", not a " + refhost::KindName(c.kind);
    }
    return "";
}

}  // namespace tintpick
