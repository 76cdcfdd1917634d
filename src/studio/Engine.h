// Engine.h: what the studio's page works on: the module, the pictures named
// on the command line, and renders of one frame in memory.
//
// The engine is the studio's one meeting point with the pieces it shares
// with the command (the control flags of src/tools/commandline, the render
// library's frame plan, the image files): the page's controls reach the
// module only as the flags `tintpick render` takes, parsed by the very code
// the command parses them with, and the command the page shows is made of
// those same flags. So what is on screen is what
// that command writes.
//
// The page names frames by their place in the plan (0 for a single
// picture), never by path: the engine reads only the inputs the command
// line named.

#pragma once

#include "render/Json.h"
#include "refhost/Frame.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tintpick {
struct ControlFlags;
}

namespace tintpick::studio {

using JsonWriter = ::tintpick::JsonWriter;

// A reason the studio cannot start, with the exit code the command gives
// for it (2 a usage error, 3 the module did not load or start).
class StartError : public std::runtime_error {
public:
    StartError(const std::string& message, int exitCode)
        : std::runtime_error(message)
        , m_exitCode(exitCode)
    {
    }
    int exitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// A request of the page that cannot be carried out: a control value the
// module refuses, a frame that does not exist. The message is for the user.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StartOptions {
    std::string input, output;  // output: "" when none was named
    std::string frames;
    std::string module, localization;
    std::string memoryLimit;  // the studio's own frames' (--memory-limit)
    // How the page spells the command (as it was typed: "tintpick",
    // "build/release/tintpick"), and the executable itself.
    std::string shownTool = "tintpick";
    std::string tool;
    std::shared_ptr<ControlFlags> flags;
};

// The input, output, --frames, --module, --localization and every control
// flag `tintpick render` takes, bound to `options`.
void AddStartOptions(CLI::App& app, StartOptions& options);

// A frame for the page: the effect's own pixels, which the server sends as
// straight RGBA (render/RgbaPixels.h) without a copy held, and where the
// display window's top-left lies in it (an OpenEXR's may lie elsewhere
// than its data; elsewhere 0, 0): the sample point is counted from there.
struct Picture {
    std::shared_ptr<const refhost::Frame> frame;
    double originX = 0, originY = 0;
};

// The page's control settings by control index (from 1): each the text
// `tintpick render` takes for that control, a plain value or keyframes
// ("1:100,80;48:300,200"). Controls left out keep the module's defaults.
using ControlTexts = std::map<int32_t, std::string>;

class Engine {
public:
    // Loads the module, plans the frames and checks the output as `tintpick
    // render` does before it reads anything. Throws StartError.
    explicit Engine(const StartOptions& options);
    ~Engine();
    Engine(const Engine&)            = delete;
    Engine& operator=(const Engine&) = delete;

    // The page's starting point, as JSON: the module and its controls from
    // their own definitions, the frames, the files, and the controls the
    // command line set.
    std::string describe() const;

    size_t frameCount() const;

    // Frame `index` of the plan as the effect sees it, read again when its
    // file changed since it was last read (its size, times, inode or
    // device). Throws RequestError (no such frame, or the file cannot be
    // read).
    struct Input {
        Picture picture;
        // Which read of a file this is: a new number each time one is read.
        uint64_t generation = 0;
        // The read's notes and warnings, as tintpick render words them
        // ("note: ...", "warning: ..."), as JSON: {"generation", "messages"}.
        std::string json;
    };
    Input input(size_t index);

    // Whether the file of frame `index` is no longer what read `generation`
    // read (true for a generation it does not know); only looks at the
    // file's size, times, inode and device.
    bool changedSince(size_t index, uint64_t generation);

    struct Preview {
        Picture picture;
        // The values each control had on this frame, the command and the
        // Python call that give this picture (and the studio command that
        // starts from these controls), the fill colour, the notes and
        // warnings, which read of the input it rendered.
        std::string json;
    };
    // Frame `index` rendered by the module with `texts`, through the render
    // library as tintpick render renders it. Throws RequestError.
    Preview render(size_t index, const ControlTexts& texts);

    // `tintpick render` with `texts` as its arguments, the program first
    // as it is run (the executable's path); throws RequestError. A sequence
    // names its frames (--frames), so that the command renders the frames
    // the page shows and no others that came on disk since; a file name
    // that starts with '-' puts the names last, after "--".
    std::vector<std::string> renderArguments(const ControlTexts& texts) const;
    // The output named on the command line, "" for none.
    const std::string& output() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// A command line for a POSIX shell: each argument bare when it holds only
// characters no shell treats specially, else in single quotes.
std::string ShellCommand(const std::vector<std::string>& arguments);

// A Python string literal holding `text`.
std::string PythonString(const std::string& text);

}  // namespace tintpick::studio
