// Access.h: who may talk to the studio's server.
//
// The server listens on 127.0.0.1 alone, and a request is served only when
//   - its Host header names this server as the browser reached it
//     (127.0.0.1:PORT or localhost:PORT), so a page of another site whose
//     name was made to resolve to this machine (DNS rebinding) is refused;
//   - its path starts with the token, a random 128-bit number made when the
//     studio starts and printed in the address it gives; other users of the
//     machine can reach the port, not the token;
//   - the browser does not say it comes from a page of another site
//     (Origin, Sec-Fetch-Site): reads are refused as writes are, so that
//     no page elsewhere learns even whether the studio answers; only a
//     navigation to the page itself may come from elsewhere (a link, or
//     the file the studio opens the browser on).
// The checks are plain functions, so that they can be tried on their own.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tintpick::studio {

// 32 hexadecimal digits from the system's random source; throws
// std::runtime_error when it cannot be read.
std::string NewToken();

// Whether `host`, a Host header, names 127.0.0.1:`port` or localhost:`port`
// (case aside, an absent port not accepted).
bool HostAllowed(std::string_view host, int port);

// Whether `origin`, an Origin header, is this server's own page, or absent.
bool OriginAllowed(std::string_view origin, int port);

// What a request's headers say of where it comes from.
struct RequestSource {
    std::string_view method;  // GET, POST, ...
    std::string_view origin;  // Origin
    std::string_view site;    // Sec-Fetch-Site
    std::string_view mode;    // Sec-Fetch-Mode
    std::string_view dest;    // Sec-Fetch-Dest
};

// Whether a request was sent by a page of another site: its Origin, when
// it has one, is not this server's, or its Sec-Fetch-Site is neither
// "same-origin" nor "none" (an address typed, a bookmark). The exception
// is a top-level navigation to the page itself (`toPage`: the path is
// /TOKEN/ or /TOKEN), a GET whose Sec-Fetch-Mode is "navigate" and
// Sec-Fetch-Dest "document": that page then reads nothing but by requests
// of its own. A request with neither header (not from a browser) is judged
// by its token and Host alone.
bool FromAnotherSite(const RequestSource& request, bool toPage, int port);

// `a == b`, in time that depends only on their lengths.
bool SameToken(std::string_view a, std::string_view b);

// The rest of `path` after "/TOKEN" when its first segment is `token`
// ("/TOKEN/api/x" -> "/api/x", "/TOKEN" -> ""); none for another token or
// none at all.
std::optional<std::string> PathAfterToken(std::string_view path, std::string_view token);

}  // namespace tintpick::studio
