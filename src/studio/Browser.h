// Browser.h: finding the tintpick command, and opening the page in the
// user's browser without putting the token where others can read it.
//
// A browser started with the address on its command line would show the
// token to every user of the machine (/proc/PID/cmdline is readable by
// all). So the browser is given a file instead: a page that only forwards
// to the address, written in a folder of the user's alone ($XDG_RUNTIME_DIR,
// else a new folder in the temporary folder), readable by the user alone,
// and removed when the studio ends.

#pragma once

#include <string>

namespace tintpick::studio {

// The tintpick executable installed with this one: beside it (a build
// tree), else in the install's bin folder; "tintpick" (looked for on PATH)
// when neither is there.
std::string ToolBeside(const char* argv0);

class BrowserPage {
public:
    BrowserPage() = default;
    ~BrowserPage();  // removes the forwarding page
    BrowserPage(const BrowserPage&)            = delete;
    BrowserPage& operator=(const BrowserPage&) = delete;

    // Opens `address` in $BROWSER, else through xdg-open when there is a
    // display; says on standard error why not when neither can. Returns
    // whether a browser was started.
    bool open(const std::string& address);

private:
    std::string m_file, m_folder;
};

}  // namespace tintpick::studio
