// Session.h: one effect of one module, driven through its lifecycle.
//
// A `Session` runs the commands in the order a host issues them: global
// initialisation when it is made, then any number of parameter-definition,
// render and About commands, and global release last, when it is closed or
// destroyed, also after a command in between has failed. Each command gets
// fresh HostInput and HostOutput records built from the session's state
// (the module's global-data handle, the utility table, the downsampling
// factor), so commands never see each other's leftovers.
//
// A command that returns a non-zero code raises `CommandError`, with the
// command, the code and, when the module flagged its message as an error,
// that message. What the host notices without failing (double frees, bad
// string indices, cut texts, leaked handles) goes to `diagnostics()`.
//
// Thread safety: `render`, `runCommand`, `about`, `defineParams`,
// `definitions`, `diagnostics` and `liveHandles` may be called from many
// threads at once on one session; renders then run truly in parallel. The
// constructor, `close` and the destructor must not overlap any other call.

#pragma once

#include "HostInterface.h"
#include "refhost/Controls.h"
#include "refhost/Diagnostics.h"
#include "refhost/Frame.h"
#include "refhost/Handles.h"
#include "refhost/Module.h"
#include "refhost/ParamDefinition.h"
#include "refhost/StringService.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

struct SessionOptions {
    // The export that takes the effect's commands; empty: the entry point
    // of the module's first registration.
    std::string entryPoint;
    // Texts that replace the defaults of the module's string table.
    std::shared_ptr<const Localization> localization;
    // The largest block newHandle hands out.
    uint64_t maxHandleBytes = HandleTable::DefaultMaxBytes;
};

// A command's name for messages: "global init", "render", ...
std::string
CommandName(EffectCommand command);

class CommandError : public std::runtime_error {
public:
    CommandError(EffectCommand command, ErrorCode code, std::string moduleMessage);

    EffectCommand command() const { return m_command; }
    ErrorCode code() const { return m_code; }
    // The message the module left with the error flag set, or empty.
    const std::string& moduleMessage() const { return m_moduleMessage; }

private:
    EffectCommand m_command;
    ErrorCode m_code;
    std::string m_moduleMessage;
};

// The horizontal downsampling factor of the frames rendered, as the host
// hands it in HostInput.
struct Downsample {
    int32_t numerator    = 1;
    uint32_t denominator = 1;
};

struct AboutText {
    std::string raw;       // the message area exactly as the module left it
    std::string rendered;  // with the host's markup carried out
};

// A command's outcome as the module left it.
struct CommandResult {
    ErrorCode code = ErrNone;
    HostOutput out{};
    // The message area's text, read with its bound.
    std::string message() const;
};

// What was still held when the module was released.
struct ReleaseReport {
    std::vector<LiveHandle> leakedHandles;
    std::size_t openStringTables = 0;
};

class Session {
public:
    // Loads nothing: the module must outlive every session made on it,
    // which the shared pointer sees to. Runs global initialisation; throws
    // CommandError when it fails, LoadError when the entry point is not
    // exported, std::invalid_argument when the module registers nothing
    // and no entry point is given.
    explicit Session(std::shared_ptr<const Module> module, SessionOptions options = {});
    ~Session();
    Session(const Session&)            = delete;
    Session& operator=(const Session&) = delete;

    // Runs global release, once; later calls return an empty report. Then
    // frees whatever handles the module left and reports them (also to
    // diagnostics()). The session can run no command after it.
    ReleaseReport close();
    bool isOpen() const;

    // The parameter-definition command. On success the definitions replace
    // the session's; on failure the session keeps those it had.
    std::vector<ParamDefinition> defineParams();
    // The definitions of the last successful parameter-definition command,
    // running one first if there was none.
    std::shared_ptr<const std::vector<ParamDefinition>> definitions();

    AboutText about();

    // Renders `input` into `output`, which must have its size. Values the
    // `values` do not give take the definitions' defaults. Throws
    // CommandError, or std::invalid_argument for mismatched frames or
    // values that do not suit their controls.
    void render(const Frame& input, Frame& output, const ControlValues& values,
                Downsample downsample = {});
    // The same into a new frame of the input's size, compact and top-down.
    Frame render(const Frame& input, const ControlValues& values, Downsample downsample = {});
    // The same on buffer records, such as those of pixels the caller holds
    // (an array's): `output` must have the input's size.
    void render(const ImageBuffer& input, ImageBuffer& output, const ControlValues& values,
                Downsample downsample = {});

    // Any command, raw: the module's entry called with fresh records and
    // these arguments, its code and output record returned without
    // judgement. `params` is handed over as it is.
    CommandResult runCommand(EffectCommand command, ParamRecord** params = nullptr,
                             ImageBuffer* output = nullptr, Downsample downsample = {});

    Diagnostics& diagnostics();
    std::vector<LiveHandle> liveHandles() const;
    const StringService& strings() const;
    const Module& module() const;
    // The entry point the session drives.
    const std::string& entryPoint() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace refhost
