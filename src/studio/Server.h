// Server.h: the studio's HTTP server, on 127.0.0.1 alone.
//
// Every address starts with the token (Access.h): /TOKEN/ is the page,
// /TOKEN/api/... what it asks of the engine. The page names frames by
// their place in the plan and controls by their index; no request names a
// path, so the server reads only the inputs and writes only the output the
// command line named.
//
//   GET  api/describe        the module, its controls, the frames (JSON)
//   GET  api/input?index=N   frame N as the effect sees it
//   POST api/render?index=N&x0=&y0=&x1=&y1=&step=
//                            frame N rendered with the controls in the
//                            body (INDEX=TEXT a line); the reply holds the
//                            part x0..x1, y0..y1 that the page shows, every
//                            step-th pixel. A render that a newer one
//                            overtook while it waited is dropped (204),
//                            never queued.
//   GET  api/result?id=ID    the whole of the latest render (410 once a
//                            newer one is made)
//   POST api/write           Render: tintpick render into OUTPUT
//   GET  api/write           its progress and report
//   POST api/write/stop      stop it (the frames in flight finish)
// Pictures come as a 4-byte little-endian length, that many bytes of JSON
// (the frame's size, the size of the pixels that follow, and for renders
// what Engine::render says, as "render"), then those RGBA bytes.

#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tintpick::studio {

class Engine;
class FileRender;

class BindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    Server(Engine& engine, FileRender& fileRender, std::string token);
    ~Server();

    // Listens on 127.0.0.1:`port` (0: a free port the system picks) and
    // returns the port. Throws BindError saying why not.
    int bind(int port);
    // Serves until stop() is called.
    void run();
    // From any thread.
    void stop();

    // http://127.0.0.1:PORT/TOKEN/
    std::string address() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// A text from a request, fit for a terminal: at most `most` characters, and
// every character that would act rather than show written as an escape:
// control characters (C0, DEL and C1, whose escape sequences would reach
// the user's terminal) as \xNN or \uNNNN, the marks that turn the
// direction of text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) as \uNNNN, and each byte that is not UTF-8 as \xNN.
std::string Printable(std::string_view text, size_t most = 80);

}  // namespace tintpick::studio
