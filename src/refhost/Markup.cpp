// Markup.cpp

#include "refhost/Markup.h"

#include <array>
#include <cctype>
#include <chrono>
#include <utility>

namespace refhost {

// Scans the text from the left, replacing a marker where one starts and otherwise copying one
// byte. Replacements go straight to the output and are not scanned again.
std::string
RenderHostMarkup(std::string_view text, int year)
{
    const std::string yearText = std::to_string(year);
    // The year marker must stay at index 3, which the range check below uses by number.
    const std::array<std::pair<std::string_view, std::string_view>, 4> markers{{
        {"#{cr}", "\n"},
        {"#{lf}", "\n"},
        {"#{copy}", "\xC2\xA9"},  // U+00A9 in UTF-8
        {"{{*CopyYear*}}", yearText},
    }};
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // "YYYY-" before the current year, YYYY being that year: one year.
        if (text.starts_with(markers[3].first)
            && out.ends_with(yearText + "-")
            && (out.size() == yearText.size() + 1
                || !std::isdigit(static_cast<unsigned char>(out[out.size() - yearText.size() - 2])))) {
            // The year is already in the output, so dropping the dash is enough: "2026-" becomes
            // "2026". The digit check keeps a longer number such as "12026-" from counting as a
            // year.
            out.pop_back();
            text.remove_prefix(markers[3].first.size());
            continue;
        }
        bool replaced = false;
        for (const auto& [marker, replacement] : markers) {
            if (text.starts_with(marker)) {
                out += replacement;
                text.remove_prefix(marker.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}



int
CurrentYear()
{
    using namespace std::chrono;
    // The system clock counts in UTC, so the year changes at midnight UTC, not local time.
    year_month_day today{floor<days>(system_clock::now())};
    return static_cast<int>(today.year());
}



std::string
RenderHostMarkup(std::string_view text)
{
    return RenderHostMarkup(text, CurrentYear());
}

}  // namespace refhost
