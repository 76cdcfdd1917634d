// The studio's checks on a request's Host, Origin and token, and the
// command line it shows, read back by a real shell.

#include "Access.h"
#include "Engine.h"

#include "RunProcess.h"

#include <gtest/gtest.h>

using namespace tintpick::studio;

TEST(StudioAccess, HostsAndOrigins)
{
    struct Case {
        const char* text;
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

TEST(StudioAccess, TokenInPath)
{
    std::string token = NewToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(NewToken(), token);
    EXPECT_EQ(PathAfterToken("/" + token + "/api/describe", token), "/api/describe");
    EXPECT_EQ(PathAfterToken("/" + token + "/", token), "/");
    EXPECT_EQ(PathAfterToken("/" + token, token), "");
    for (std::string path : {std::string("/"), std::string(""), "/" + token.substr(1), "/" + token + "0/",
                             "//" + token + "/", "/x/" + token + "/", token + "/",
                             "/" + std::string(token.size(), '0') + "/"})
        EXPECT_FALSE(PathAfterToken(path, token)) << path;
    EXPECT_FALSE(PathAfterToken("//", "")) << "an empty token never matches";
}

TEST(StudioCommand, ShellReadsTheArgumentsBack)
{
    std::vector<std::string> args = {"printf", "%s\\n", "plain.png", "shot.%04d.exr", "1:10;5:30",
                                     "it's here.png", "$HOME", "a`b`", "back\\slash", "*.png",
                                     "", "sp ace", "#4", "~user", "tab\there", "ü.png"};
    ProcessResult r = RunProcess("/bin/bash", {"-c", ShellCommand(args)});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected;
    for (size_t i = 2; i < args.size(); ++i)
        expected += args[i] + "\n";
    EXPECT_EQ(r.out, expected) << ShellCommand(args);
}
