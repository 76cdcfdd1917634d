// Access.cpp: the token and the checks on each request's headers and path.

#include "Access.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tintpick::studio {

std::string
NewToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom() may give fewer bytes than asked for, so the loop goes on behind those it has.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("cannot read the system's random source: ")
                                     + std::strerror(errno));
        got += size_t(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: 0xA7 becomes "a7", so the 16 bytes give 32 digits.
        token += kDigits[b >> 4];
        token += kDigits[b & 15];
    }
    return token;
}

namespace {

bool
EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

bool
HostAllowed(std::string_view host, int port)
{
    std::string p = ":" + std::to_string(port);
    return EqualNoCase(host, "127.0.0.1" + p) || EqualNoCase(host, "localhost" + p);
}

bool
OriginAllowed(std::string_view origin, int port)
{
    if (origin.empty())
        return true;
    std::string p = ":" + std::to_string(port);
    return EqualNoCase(origin, "http://127.0.0.1" + p) || EqualNoCase(origin, "http://localhost" + p);
}

bool
FromAnotherSite(const RequestSource& r, bool toPage, int port)
{
    // An absent header counts as agreeing. "same-site" does not: a browser sends it for a page on
    // another port of localhost.
    bool fromHere = OriginAllowed(r.origin, port)
                    && (r.site.empty() || r.site == "same-origin" || r.site == "none");
    if (fromHere)
        return false;
    // A page loaded into a frame has a Sec-Fetch-Dest of "iframe", not "document", so a frame on
    // another site does not pass as a navigation.
    bool navigation = (r.method == "GET" || r.method == "HEAD") && r.mode == "navigate"
                      && r.dest == "document" && r.origin.empty();
    return !(toPage && navigation);
}

bool
SameToken(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered with OR and looked at after the last byte; a return at the first
    // one would let the time taken tell how much of the token was right.
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::optional<std::string>
PathAfterToken(std::string_view path, std::string_view token)
{
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::string_view rest  = path.substr(1);
    size_t slash           = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    // An empty token is refused by itself, since the path "/" has an empty first segment that
    // would equal it.
    if (token.empty() || !SameToken(first, token))
        return std::nullopt;
    // Without a slash nothing follows the token, so "/TOKEN" gives "" while "/TOKEN/" gives "/".
    return slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
}

}  // namespace tintpick::studio
