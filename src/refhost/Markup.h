// Markup.h: the host's text markup, as texts for a user show it.
//
// Module texts meant for display (the About text above all) carry markers
// that the host, not the module, gives meaning to: "#{cr}" and "#{lf}" are
// line breaks, "#{copy}" is the copyright sign and "{{*CopyYear*}}" the
// current year. A range of years that ends with the current year and
// starts with it too ("2026-{{*CopyYear*}}" in 2026) reads as that one
// year, "2026". Anything else passes through unchanged.

#pragma once

#include <string>
#include <string_view>

namespace refhost {

// Renders the markers, "{{*CopyYear*}}" as `year`.
std::string
RenderHostMarkup(std::string_view text, int year);

// Renders the markers with this year, by the system clock.
std::string
RenderHostMarkup(std::string_view text);

int
CurrentYear();

}  // namespace refhost
