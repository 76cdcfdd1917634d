// Command.cpp: what every tintpick subcommand shares.

#include "Command.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tintpick {

// Four helpers shared by the subcommands: two turn values into output text and two set up CLI11
// options. The option side builds on itself, as the memory flags attach the empty-value check to
// their limit. Parsing writes into variables the caller owns, so these must outlive the parse.
void
PrintHostWarnings(const std::vector<std::string>& warnings)
{
    for (const std::string& w : warnings)
        std::fprintf(stderr, "tintpick: warning: the host noticed: %s\n", w.c_str());
}



std::string
FourChars(int32_t code)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // A byte above 127 is rejected whether char is signed or not: it is negative or too large.
        // For example, 0x41420043 gives "AB?C".
        char c = static_cast<char>((code >> shift) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

CLI::Validator
NotEmpty(const std::string& takes)
{
    // CLI11 takes an empty result as a pass and other text as the error. The lambda copies `takes`
    // because the validator outlives this call.
    return CLI::Validator(
        [takes](std::string& text) {
            return text.empty() ? "takes " + takes + ", not an empty value" : std::string();
        },
        "");
}

void
AddMemoryFlags(CLI::App* app, std::string& limit, uint64_t* maxPixels)
{
    std::string what = maxPixels ? "fewer frames are in flight when more would not fit, and a "
                                   "frame that alone would not is refused before its pixels "
                                   "are read"
                                 : "fewer frames are rendered at once and queued when more "
                                   "would not fit";
    // default_str only changes the help; `limit` keeps the caller's value when the flag is absent.
    app->add_option("--memory-limit", limit,
                    "Memory the run may take, such as 600M or 4G (K, M, G, T in 1024s; also "
                    "TINTPICK_MEMORY_LIMIT): "
                        + what)
        ->check(NotEmpty("a size such as 600M or 4G"))
        ->default_str(DefaultMemoryLimitText());
    if (maxPixels)
        app->add_option("--max-pixels", *maxPixels,
                        "The most pixels a frame may have; a file declaring more is refused "
                        "before its pixels are read")
            ->check(CLI::PositiveNumber)
            ->default_str(std::to_string(ReadLimits {}.maxPixels) + ", 16384 x 16384");
}

}  // namespace tintpick
