// The studio's checks on a request's Host, Origin, Sec-Fetch headers and
// token, what it lets through to a terminal, and the command line it
// shows, read back by a real shell.

#include "Access.h"
#include "Engine.h"
#include "Server.h"

#include "RunProcess.h"

#include <gtest/gtest.h>

using namespace tintpick::studio;

TEST(StudioAccess, HostsAndOrigins)
{
    struct Case {
        const char* text;
        // The answers expected of HostAllowed and OriginAllowed for the same text. A Host is a
        // bare name with its port and an Origin needs the http scheme, so no row is true for both.
        bool host, origin;
    };
    const Case cases[] = {
        {"127.0.0.1:8123", true, false},
        {"localhost:8123", true, false},
        {"LocalHost:8123", true, false},
        {"http://127.0.0.1:8123", false, true},
        {"http://localhost:8123", false, true},
        {"127.0.0.1", false, false},
        {"127.0.0.1:81234", false, false},
        {"127.0.0.1:812", false, false},
        {"127.0.0.1.evil.example:8123", false, false},
        {"evil.example:8123", false, false},
        {"[::1]:8123", false, false},
        {"0.0.0.0:8123", false, false},
        {"https://127.0.0.1:8123", false, false},
        {"http://127.0.0.1:8123/", false, false},
        {"http://evil.example", false, false},
        {"null", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostAllowed(c.text, 8123), c.host) << c.text;
        EXPECT_EQ(OriginAllowed(c.text, 8123), c.origin) << c.text;
    }
    EXPECT_TRUE(OriginAllowed("", 8123)) << "a request of the page's own origin may carry none";
    EXPECT_FALSE(HostAllowed("", 8123));
}

TEST(StudioAccess, PagesOfOtherSites)
{
    // Browsers say where a request comes from; only the page's own
    // requests, an address typed, and a top-level navigation to the page
    // itself (a link, the file that opens the browser) are let through.
    const std::string us = "http://127.0.0.1:8123";
    struct Case {
        RequestSource request;
        // `toPage` marks a request for the page itself. The same cross-site GET navigation to a
        // document passes with it and is refused without it, while an iframe, a POST or a foreign
        // Origin is refused even with it. Where the fetch fields are empty the Origin alone
        // decides: port 8124 is refused because the studio is at 8123.
        bool toPage, refused;
    } cases[] = {
        {{"GET", "", "same-origin", "cors", "empty"}, false, false},
        {{"POST", us, "same-origin", "cors", "empty"}, false, false},
        {{"GET", "", "none", "navigate", "document"}, true, false},
        {{"GET", "", "", "", ""}, false, false},
        {{"GET", "", "cross-site", "navigate", "document"}, true, false},
        {{"GET", "", "same-site", "navigate", "document"}, true, false},
        {{"GET", "", "cross-site", "navigate", "document"}, false, true},
        {{"GET", "", "cross-site", "navigate", "iframe"}, true, true},
        {{"POST", "", "cross-site", "navigate", "document"}, true, true},
        {{"GET", "http://evil.example", "cross-site", "navigate", "document"}, true, true},
        {{"GET", "", "cross-site", "cors", "empty"}, false, true},
        {{"GET", "", "same-site", "no-cors", "image"}, false, true},
        {{"GET", "http://evil.example", "", "", ""}, false, true},
        {{"GET", "null", "", "", ""}, false, true},
        {{"POST", "http://localhost:8124", "", "", ""}, false, true},
        {{"POST", "", "cross-site", "no-cors", "empty"}, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FromAnotherSite(c.request, c.toPage, 8123), c.refused)
            << c.request.method << " origin '" << c.request.origin << "' site '" << c.request.site
            << "' mode '" << c.request.mode << "' dest '" << c.request.dest << "'";
}

TEST(StudioAccess, TextForTheTerminal)
{
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"/plain/ü€🎨", "/plain/ü€🎨"},
        {"esc\x1b[31mred\x07", "esc\\x1b[31mred\\x07"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "31m and nel \xc2\x85", "csi \\u009b31m and nel \\u0085"},
        {"turn \xe2\x80\xae" "evil\xe2\x80\xac \xe2\x81\xa6iso\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c",
         "turn \\u202eevil\\u202c \\u2066iso\\u2069 \\u200f \\u061c"},
        {"bytes \xff\xc3", "bytes \\xff\\xc3"},
        {std::string("nul\0here", 8), "nul\\x00here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
    // At most so many characters, a character whole.
    EXPECT_EQ(Printable("ééééé", 3), "ééé");
    // Without a limit argument the cut comes at 80 characters, which for ASCII is also 80 bytes.
    EXPECT_EQ(Printable(std::string(200, 'x')).size(), 80u);
}

TEST(StudioAccess, TokenInPath)
{
    std::string token = NewToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(NewToken(), token);
    // The rest of the path keeps its leading slash. A path that ends with the token matches with
    // an empty rest, which is different from no match, tested as false below.
    EXPECT_EQ(PathAfterToken("/" + token + "/api/describe", token), "/api/describe");
    EXPECT_EQ(PathAfterToken("/" + token + "/", token), "/");
    EXPECT_EQ(PathAfterToken("/" + token, token), "");
    for (std::string path : {std::string("/"), std::string(""), "/" + token.substr(1), "/" + token + "0/",
                             "//" + token + "/", "/x/" + token + "/", token + "/",
                             "/" + std::string(token.size(), '0') + "/"})
        EXPECT_FALSE(PathAfterToken(path, token)) << path;
    // With an empty token, "//" has the very form "/" + token + "/" accepted above.
    EXPECT_FALSE(PathAfterToken("//", "")) << "an empty token never matches";
}

TEST(StudioCommand, ShellReadsTheArgumentsBack)
{
    // Left unquoted, "$HOME" would be expanded, "sp ace" would become two arguments and the empty
    // one would vanish.
    std::vector<std::string> args = {"printf", "%s\\n", "plain.png", "shot.%04d.exr", "1:10;5:30",
                                     "it's here.png", "$HOME", "a`b`", "back\\slash", "*.png",
                                     "", "sp ace", "#4", "~user", "tab\there", "ü.png"};
    ProcessResult r = RunProcess("/bin/bash", {"-c", ShellCommand(args)});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected;
    // printf repeats its format for each argument left, so every one gets its own line; the first
    // two entries are the command and the format.
    for (size_t i = 2; i < args.size(); ++i)
        expected += args[i] + "\n";
    EXPECT_EQ(r.out, expected) << ShellCommand(args);
}
