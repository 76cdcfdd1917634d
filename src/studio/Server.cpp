// Server.cpp: the routes, the checks every request passes first, and the
// renders that a newer one overtakes.

#include "Server.h"

#include "Access.h"
#include "Connections.h"
#include "Engine.h"
#include "FileRender.h"
#include "PageAssets.h"

#include "render/RgbaPixels.h"
#include "render/Utf8.h"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tintpick::studio {

namespace {

// The largest request body: the controls, keyframes of a long shot included.
constexpr size_t kMaxBody = size_t(1) << 20;
// Refused requests told on standard error, at most; then a count.
constexpr int kRefusalsShown = 5;
// The threads that convert a picture as it is sent.
constexpr unsigned kSendThreads = 4;

const char* const kSecurityHeaders[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

std::string
ErrorJson(const std::string& message)
{
    JsonWriter j;
    j.beginObject().key("error").value(message).endObject();
    return j.str();
}

void
Fail(httplib::Response& res, int status, const std::string& message)
{
    res.status = status;
    res.set_content(ErrorJson(message), "application/json");
}

std::optional<uint64_t>
NumberParam(const httplib::Request& req, const char* name)
{
    std::string text = req.get_param_value(name);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

std::optional<size_t>
IndexParam(const httplib::Request& req)
{
    return NumberParam(req, "index");
}

// The part of a picture the page shows, every step-th pixel of it: what
// it draws while the whole picture is on its way (a 4K frame fitted to a
// window is a ninth of its pixels or less).
RgbaRegion
RegionParam(const httplib::Request& req, const refhost::Frame& frame)
{
    RgbaRegion r {0, 0, frame.width(), frame.height(), 1};
    auto get = [&](const char* name, int32_t& v, int32_t most) {
        if (std::optional<uint64_t> n = NumberParam(req, name))
            v = int32_t(std::min<uint64_t>(*n, uint64_t(most)));
    };
    get("x0", r.x0, frame.width());
    get("x1", r.x1, frame.width());
    get("y0", r.y0, frame.height());
    get("y1", r.y1, frame.height());
    get("step", r.step, 4096);
    r.step = std::max(1, r.step);
    if (r.x1 <= r.x0 || r.y1 <= r.y0)
        r = {0, 0, frame.width(), frame.height(), r.step};
    return r;
}

bool
Whole(const RgbaRegion& r, const refhost::Frame& frame)
{
    return r.x0 == 0 && r.y0 == 0 && r.x1 == frame.width() && r.y1 == frame.height() && r.step == 1;
}

// The JSON before a picture: its frame's size, the pixels that follow,
// and `inner` (a JSON value) under `key`.
std::string
PictureJson(const Picture& picture, const RgbaRegion& r, uint64_t id, const char* key,
            const std::string& inner)
{
    const refhost::Frame& frame = *picture.frame;
    JsonWriter j;
    j.beginObject();
    j.key("width").value(frame.width()).key("height").value(frame.height());
    j.key("origin").beginArray().value(picture.originX).value(picture.originY).endArray();
    j.key("pixels").beginArray().value(r.width()).value(r.height()).endArray();
    j.key("region").beginArray().value(r.x0).value(r.y0).value(r.x1).value(r.y1).endArray();
    j.key("step").value(r.step);
    j.key("whole").value(Whole(r, frame));
    if (id)
        j.key("id").value(int64_t(id));
    j.endObject();
    std::string text = j.str();
    if (!inner.empty()) {
        text.erase(text.rfind('}'));
        text += ",\n  \"" + std::string(key) + "\": " + inner + "}\n";
    }
    return text;
}

// A picture after its JSON: the length of the JSON as 4 bytes,
// little-endian, the JSON, then `region` of the frame as RGBA, converted a
// few megabytes at a time as it is sent, so that no copy of the frame is
// held for it.
void
SendPicture(httplib::Response& res, const std::string& json, const Picture& picture,
            const RgbaRegion& region)
{
    auto head = std::make_shared<std::string>();
    uint32_t n = uint32_t(json.size());
    for (int i = 0; i < 4; ++i)
        head->push_back(char((n >> (8 * i)) & 0xFF));
    *head += json;
    const size_t rowBytes = size_t(region.width()) * 4;
    const size_t total    = head->size() + region.bytes();
    auto rows             = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<const refhost::Frame> frame = picture.frame;
    res.set_content_provider(
        total, "application/octet-stream",
        [head, frame, region, rowBytes, rows](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset < head->size())
                return sink.write(head->data() + offset, std::min(length, head->size() - offset));
            // The rows from the one the offset falls in, at most 4 MiB of
            // them, so that a stop is not held up long.
            constexpr size_t kPiece = size_t(4) << 20;
            size_t at     = offset - head->size();
            int32_t first = int32_t(at / rowBytes);
            int32_t count = int32_t(std::max<size_t>(1, kPiece / rowBytes));
            int32_t last  = std::min(region.height(), first + count);
            rows->resize(size_t(last - first) * rowBytes);
            FrameToRgba(*frame, region, first, last, rows->data(), kSendThreads);
            size_t skip = at - size_t(first) * rowBytes;
            return sink.write(reinterpret_cast<const char*>(rows->data()) + skip,
                              std::min(length, rows->size() - skip));
        });
}

// The body "INDEX=TEXT" a line, each TEXT as `tintpick render` takes it.
ControlTexts
ParseControls(const std::string& body)
{
    ControlTexts texts;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? body.size() : end + 1;
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        int32_t index = 0;
        bool numbered = eq != std::string::npos && eq > 0;
        if (numbered) {
            auto [p, ec] = std::from_chars(line.data(), line.data() + eq, index);
            numbered = ec == std::errc() && p == line.data() + eq;
        }
        if (!numbered)
            throw RequestError("a control line is not INDEX=VALUE: '" + Printable(line) + "'");
        std::string value = line.substr(eq + 1);
        // No control's value holds one (and a NUL would cut the messages
        // that quote it short).
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            throw RequestError("the value of control " + std::to_string(index)
                               + " holds a control character: '" + Printable(value) + "'");
        if (!texts.emplace(index, std::move(value)).second)
            throw RequestError("control " + std::to_string(index) + " is given twice");
    }
    return texts;
}

}  // namespace

struct Server::State {
    Engine& engine;
    FileRender& fileRender;
    std::string token;
    int port = 0;
    httplib::Server http;

    std::atomic<uint64_t> latestRender {0};
    // The last picture rendered, whole, for api/result.
    struct Rendered {
        uint64_t id = 0;
        Picture picture;
        std::string json;
    };
    std::mutex lastMutex;
    Rendered last;
    std::mutex renderMutex;
    std::mutex inputMutex;

    std::atomic<int> refusals {0};
    int listenFd = -1;  // the socket the server listens on, once made

    State(Engine& e, FileRender& f, std::string t)
        : engine(e)
        , fileRender(f)
        , token(std::move(t))
    {
    }

    void refuse(const httplib::Request& req, httplib::Response& res, int status,
                const std::string& why, const std::string& page);
    void routes();
};

std::string
Printable(std::string_view text, size_t most)
{
    std::string out;
    char escape[16];
    size_t characters = 0;
    for (size_t at = 0; at < text.size() && characters < most; ++characters) {
        char32_t c    = 0;
        size_t length = Utf8Sequence(text, at, c);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += escape;
            ++at;
            continue;
        }
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        bool turns   = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
                     || (c >= 0x2066 && c <= 0x2069);
        if (control && c < 0x80)
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
        else if (control || turns)
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
        if (control || turns)
            out += escape;
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

void
Server::State::refuse(const httplib::Request& req, httplib::Response& res, int status,
                      const std::string& why, const std::string& page)
{
    int n = ++refusals;
    if (n <= kRefusalsShown)
        std::fprintf(stderr, "tintpick studio: refused %s %s from %s: %s\n",
                     Printable(req.method).c_str(), Printable(req.path).c_str(),
                     req.remote_addr.c_str(), why.c_str());
    else if (n == kRefusalsShown + 1)
        std::fprintf(stderr, "tintpick studio: refusing more requests; not shown from now on\n");
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(page, "text/plain; charset=utf-8");
}

Server::Server(Engine& engine, FileRender& fileRender, std::string token)
    : m_state(std::make_unique<State>(engine, fileRender, std::move(token)))
{
    State& s = *m_state;
    httplib::Headers headers;
    for (const auto& h : kSecurityHeaders)
        headers.emplace(h[0], h[1]);
    s.http.set_default_headers(headers);
    s.http.set_payload_max_length(kMaxBody);
    // One request a connection: each comes through the gate of
    // Connections.h, which holds a connection until its whole request head
    // is there, so that no worker waits on a connection that asks nothing.
    // (A new connection on this machine's loopback costs a fraction of a
    // millisecond.) A body is read within the read timeout of each part.
    s.http.set_keep_alive_max_count(1);
    s.http.set_keep_alive_timeout(1);
    s.http.set_read_timeout(5);
    s.http.set_write_timeout(30);
    s.http.set_tcp_nodelay(true);
    // SO_REUSEADDR alone: never SO_REUSEPORT, which would let a second
    // studio share this port and take half its requests. Close-on-exec, so
    // that a Render's process does not hold the port.
    s.http.set_socket_options([&s](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        s.listenFd = sock;
    });
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        std::string host = req.get_header_value("Host");
        if (!HostAllowed(host, s.port)) {
            s.refuse(req, res, 403, "Host '" + Printable(host) + "' is not this studio's",
                     "Refused: this request names the host '" + Printable(host)
                         + "', and the studio answers only requests for 127.0.0.1:"
                         + std::to_string(s.port) + " or localhost:" + std::to_string(s.port)
                         + ".\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::optional<std::string> rest = PathAfterToken(req.path, s.token);
        if (!rest) {
            s.refuse(req, res, 403, "no token, or another one",
                     "Refused: this address does not hold the studio's token. Open the "
                     "address tintpick studio printed when it started; a studio started "
                     "again has a new one.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string origin = req.get_header_value("Origin");
        std::string site   = req.get_header_value("Sec-Fetch-Site");
        std::string mode   = req.get_header_value("Sec-Fetch-Mode");
        std::string dest   = req.get_header_value("Sec-Fetch-Dest");
        if (FromAnotherSite({req.method, origin, site, mode, dest}, *rest == "" || *rest == "/",
                            s.port)) {
            s.refuse(req, res, 403, "sent by a page of another site",
                     "Refused: this request comes from a page of another site.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                Fail(res, 500, x.what());
            } catch (...) {
                Fail(res, 500, "an unknown error");
            }
        });
    s.routes();
}

Server::~Server() = default;

void
Server::State::routes()
{
    std::string base = "/" + token;
    http.Get(base, [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/" + token + "/");
    });
    for (const PageAsset& asset : PageAssets()) {
        std::string path = base + "/" + (asset.name == std::string("index.html") ? "" : asset.name);
        http.Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
        });
    }
    http.Get(base + "/api/describe", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(engine.describe(), "application/json");
    });
    http.Get(base + "/api/input", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<size_t> index = IndexParam(req);
        if (!index)
            return Fail(res, 400, "api/input takes index=N, a frame's place from 0");
        try {
            std::lock_guard lock(inputMutex);
            Engine::Input input = engine.input(*index);
            RgbaRegion whole    = RgbaRegion {}.within(*input.picture.frame);
            SendPicture(res, PictureJson(input.picture, whole, 0, "input", input.json),
                        input.picture, whole);
        } catch (const RequestError& e) {
            Fail(res, 400, e.what());
        }
    });
    // Whether the page's copy of a frame is still what its file holds.
    http.Get(base + "/api/check", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<size_t> index          = IndexParam(req);
        std::optional<uint64_t> generation = NumberParam(req, "generation");
        if (!index || !generation)
            return Fail(res, 400, "api/check takes index=N and generation=G");
        JsonWriter j;
        j.beginObject().key("changed").value(engine.changedSince(*index, *generation)).endObject();
        res.set_content(j.str(), "application/json");
    });
    http.Post(base + "/api/render", [this](const httplib::Request& req, httplib::Response& res) {
        uint64_t ticket = ++latestRender;
        std::optional<size_t> index = IndexParam(req);
        if (!index)
            return Fail(res, 400, "api/render takes index=N, a frame's place from 0");
        try {
            ControlTexts texts = ParseControls(req.body);
            std::lock_guard lock(renderMutex);
            // A newer render came while this one waited: it is what the
            // page wants now.
            if (ticket != latestRender.load()) {
                res.status = 204;
                return;
            }
            Engine::Preview preview = engine.render(*index, texts);
            {
                std::lock_guard keep(lastMutex);
                last = {ticket, preview.picture, preview.json};
            }
            RgbaRegion region = RegionParam(req, *preview.picture.frame);
            SendPicture(res, PictureJson(preview.picture, region, ticket, "render", preview.json),
                        preview.picture, region);
        } catch (const RequestError& e) {
            Fail(res, 400, e.what());
        }
    });
    http.Get(base + "/api/result", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<uint64_t> id = NumberParam(req, "id");
        Rendered shown;
        {
            std::lock_guard keep(lastMutex);
            shown = last;
        }
        if (!id || !shown.picture.frame || shown.id != *id)
            return Fail(res, 410, "that render is no longer the latest");
        RgbaRegion whole = RgbaRegion {}.within(*shown.picture.frame);
        SendPicture(res, PictureJson(shown.picture, whole, shown.id, "render", shown.json),
                    shown.picture, whole);
    });
    // Render: index and generation name the frame the page shows, and the
    // read of its file it shows; a file changed since is said, not written.
    http.Post(base + "/api/write", [this](const httplib::Request& req, httplib::Response& res) {
        if (engine.output().empty())
            return Fail(res, 409,
                        "the studio was started without an OUTPUT: start it as tintpick studio "
                        "INPUT OUTPUT to render from the page, or run the command shown");
        std::optional<size_t> index          = IndexParam(req);
        std::optional<uint64_t> generation = NumberParam(req, "generation");
        if (index && generation && engine.changedSince(*index, *generation)) {
            JsonWriter j;
            j.beginObject()
                .key("error")
                .value("the input changed on disk since the page showed it; the page shows it "
                       "as it is now: look at it again, then Render")
                .key("inputChanged")
                .value(true)
                .endObject();
            res.status = 409;
            return res.set_content(j.str(), "application/json");
        }
        try {
            std::vector<std::string> arguments = engine.renderArguments(ParseControls(req.body));
            std::string problem = fileRender.start(arguments, engine.frameCount());
            if (!problem.empty())
                return Fail(res, 409, problem);
            res.set_content(fileRender.status(), "application/json");
        } catch (const RequestError& e) {
            Fail(res, 400, e.what());
        }
    });
    http.Get(base + "/api/write/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(fileRender.status(), "application/json");
    });
    http.Post(base + "/api/write/stop", [this](const httplib::Request&, httplib::Response& res) {
        fileRender.stop(SIGINT);
        res.set_content(fileRender.status(), "application/json");
    });
}

int
Server::bind(int port)
{
    State& s = *m_state;
    if (port != 0) {
        // The system's own reason, which the library does not pass on.
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family      = AF_INET;
        address.sin_port        = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes                 = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int e = errno;
            ::close(probe);
            if (e == EADDRINUSE)
                throw BindError("port " + std::to_string(port)
                                + " on 127.0.0.1 is taken by another program; choose another "
                                  "with --port, or leave --port out for a free one");
            if (e == EACCES)
                throw BindError("port " + std::to_string(port)
                                + " is below 1024, which only the system may use; choose one "
                                  "from 1024 with --port, or leave --port out for a free one");
            throw BindError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "
                            + std::strerror(e));
        }
        if (probe >= 0)
            ::close(probe);
        if (!s.http.bind_to_port("127.0.0.1", port))
            throw BindError("cannot listen on 127.0.0.1:" + std::to_string(port));
        s.port = port;
    } else {
        int got = s.http.bind_to_any_port("127.0.0.1");
        if (got <= 0)
            throw BindError(std::string("cannot listen on 127.0.0.1 at any port: ")
                            + std::strerror(errno));
        s.port = got;
    }
    return s.port;
}

void
Server::run()
{
    AcceptGate::instance().guard(m_state->listenFd);
    m_state->http.listen_after_bind();
}

void
Server::stop()
{
    // The library's listening socket closed first, so that the accept the
    // gate then ends is the server's last.
    m_state->http.stop();
    AcceptGate::instance().stop();
}

std::string
Server::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port) + "/" + m_state->token + "/";
}

}  // namespace tintpick::studio
