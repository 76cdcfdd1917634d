// Server.cpp: the routes, the checks every request passes first, and the
// renders that a newer one overtakes.

#include "Server.h"

#include "Access.h"
#include "Engine.h"
#include "FileRender.h"
#include "PageAssets.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A picture after its JSON: the length of the JSON as 4 bytes, little-endian.
void
SendPicture(httplib::Response& res, const std::string& json, std::shared_ptr<const Picture> picture)
{
    auto head = std::make_shared<std::string>();
    uint32_t n = uint32_t(json.size());
    for (int i = 0; i < 4; ++i)
        head->push_back(char((n >> (8 * i)) & 0xFF));
    *head += json;
    size_t total = head->size() + picture->rgba.size();
    res.set_content_provider(
        total, "application/octet-stream",
        [head, picture](size_t offset, size_t length, httplib::DataSink& sink) {
            // In pieces of at most 4 MiB, so that a stop is not held up long.
            constexpr size_t kPiece = size_t(4) << 20;
            length = std::min(length, kPiece);
            if (offset < head->size()) {
                size_t n = std::min(length, head->size() - offset);
                return sink.write(head->data() + offset, n);
            }
            size_t at = offset - head->size();
            return sink.write(reinterpret_cast<const char*>(picture->rgba.data()) + at,
                              std::min(length, picture->rgba.size() - at));
        });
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
struct Region {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, step = 1;
};

Region
RegionParam(const httplib::Request& req, const Picture& picture)
{
    Region r {0, 0, picture.width, picture.height, 1};
    auto get = [&](const char* name, int32_t& v, int32_t most) {
        if (std::optional<uint64_t> n = NumberParam(req, name))
            v = int32_t(std::min<uint64_t>(*n, uint64_t(most)));
    };
    get("x0", r.x0, picture.width);
    get("x1", r.x1, picture.width);
    get("y0", r.y0, picture.height);
    get("y1", r.y1, picture.height);
    get("step", r.step, 4096);
    r.step = std::max(1, r.step);
    if (r.x1 <= r.x0 || r.y1 <= r.y0)
        r = {0, 0, picture.width, picture.height, r.step};
    return r;
}

std::shared_ptr<const Picture>
Crop(const std::shared_ptr<const Picture>& full, const Region& r)
{
    if (r.x0 == 0 && r.y0 == 0 && r.x1 == full->width && r.y1 == full->height && r.step == 1)
        return full;
    auto part    = std::make_shared<Picture>();
    part->width  = (r.x1 - r.x0 + r.step - 1) / r.step;
    part->height = (r.y1 - r.y0 + r.step - 1) / r.step;
    part->rgba.resize(size_t(part->width) * size_t(part->height) * 4);
    uint8_t* out = part->rgba.data();
    for (int32_t y = r.y0; y < r.y1; y += r.step)
        for (int32_t x = r.x0; x < r.x1; x += r.step, out += 4)
            std::memcpy(out, full->rgba.data() + (size_t(y) * size_t(full->width) + size_t(x)) * 4, 4);
    return part;
}

// The JSON before a picture: its frame's size, the pixels that follow,
// and `inner` (a JSON value) as "render".
std::string
PictureJson(const Picture& frame, const Picture& sent, const Region& r, uint64_t id,
            const std::string& inner)
{
    JsonWriter j;
    j.beginObject();
    j.key("width").value(frame.width).key("height").value(frame.height);
    j.key("origin").beginArray().value(frame.originX).value(frame.originY).endArray();
    j.key("pixels").beginArray().value(sent.width).value(sent.height).endArray();
    j.key("region").beginArray().value(r.x0).value(r.y0).value(r.x1).value(r.y1).endArray();
    j.key("step").value(r.step);
    j.key("whole").value(&frame == &sent);
    if (id)
        j.key("id").value(int64_t(id));
    j.endObject();
    std::string text = j.str();
    if (!inner.empty()) {
        text.erase(text.rfind('}'));
        text += ",\n  \"render\": " + inner + "}\n";
    }
    return text;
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
        auto [p, ec] = std::from_chars(line.data(), line.data() + eq, index);
        if (eq == std::string::npos || ec != std::errc() || p != line.data() + eq)
            throw RequestError("a control line is not INDEX=VALUE: '" + line.substr(0, 80) + "'");
        if (!texts.emplace(index, line.substr(eq + 1)).second)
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
        std::shared_ptr<const Picture> picture;
        std::string json;
    };
    std::mutex lastMutex;
    Rendered last;
    std::mutex renderMutex;
    std::mutex inputMutex;

    std::atomic<int> refusals {0};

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

namespace {

// A text from a request, fit for a terminal: at most 80 bytes, control
// characters (an escape sequence would reach the user's terminal) as \xNN.
std::string
Printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 80)) {
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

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
    s.http.set_keep_alive_timeout(1);
    s.http.set_read_timeout(10);
    s.http.set_write_timeout(30);
    s.http.set_tcp_nodelay(true);
    // SO_REUSEADDR alone: never SO_REUSEPORT, which would let a second
    // studio share this port and take half its requests.
    s.http.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
        if (!PathAfterToken(req.path, s.token)) {
            s.refuse(req, res, 403, "no token, or another one",
                     "Refused: this address does not hold the studio's token. Open the "
                     "address tintpick studio printed when it started; a studio started "
                     "again has a new one.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            std::string origin = req.get_header_value("Origin");
            std::string site   = req.get_header_value("Sec-Fetch-Site");
            if (!OriginAllowed(origin, s.port) || (!site.empty() && site != "same-origin" && site != "none")) {
                s.refuse(req, res, 403, "sent by a page of another site",
                         "Refused: this request comes from a page of another site.\n");
                return httplib::Server::HandlerResponse::Handled;
            }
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
            std::shared_ptr<const Picture> picture = engine.input(*index);
            SendPicture(res, PictureJson(*picture, *picture, {0, 0, picture->width, picture->height, 1}, 0, ""),
                        picture);
        } catch (const RequestError& e) {
            Fail(res, 400, e.what());
        }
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
            Region region = RegionParam(req, *preview.picture);
            std::shared_ptr<const Picture> sent = Crop(preview.picture, region);
            SendPicture(res, PictureJson(*preview.picture, *sent, region, ticket, preview.json), sent);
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
        if (!id || !shown.picture || shown.id != *id)
            return Fail(res, 410, "that render is no longer the latest");
        const Picture& p = *shown.picture;
        SendPicture(res, PictureJson(p, p, {0, 0, p.width, p.height, 1}, shown.id, shown.json),
                    shown.picture);
    });
    http.Post(base + "/api/write", [this](const httplib::Request& req, httplib::Response& res) {
        if (engine.output().empty())
            return Fail(res, 409,
                        "the studio was started without an OUTPUT: start it as tintpick studio "
                        "INPUT OUTPUT to render from the page, or run the command shown");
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
    http.Get(base + "/api/write", [this](const httplib::Request&, httplib::Response& res) {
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
    m_state->http.listen_after_bind();
}

void
Server::stop()
{
    m_state->http.stop();
}

std::string
Server::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port) + "/" + m_state->token + "/";
}

}  // namespace tintpick::studio
