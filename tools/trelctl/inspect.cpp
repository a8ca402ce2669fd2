// The device inspector's server. It reaches trel only through device control: one `watch`
// connection per open page for the live view (bridged to the page as server-sent events), the
// ordinary verbs for snapshots and actions. Without a running trel it reads the device folder
// itself, and each page's event stream keeps trying to reach trel again.
//
// Sound by default: bound to 127.0.0.1; a random session token in the printed URL, then in an
// HttpOnly SameSite=Strict cookie; the Host header must name this server (rebinding); a POST
// must come from the page's own origin with a JSON body of bounded size; no CORS headers; a
// Content-Security-Policy that allows only the page's own files.
#include "tools/trelctl/inspect.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "platform/control/client.hpp"
#include "platform/control/verbs.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "tools/trelctl/folder_verbs.hpp"
#include "tools/trelctl/inspector_assets.hpp"

namespace trelctl {

const PageVerb kPageVerbs[] = {
    {"watch", "live view of every panel (log lines, screens, requests, links)", false},
    {"device", "Device panel: the profile in force, the folder's pieces and files", false},
    {"screens", "Screen panel: the screen shown and those waiting their turn", false},
    {"requests", "Requests panel: the live requests", false},
    {"tap", "Screen panel: a click on one of the screen's buttons", true},
    {"openurl", "Links panel: the form that opens a universal link", true},
    {"store", "Store panel: state; approve or decline a deferred purchase, promote, clear", true},
    {"gamecenter", "Game centre panel: state; sign out and in, reset, failure switches", true},
    {"ads", "Ads panel: status; the fill of the next loads, forget the tracking answer", true},
    {"consent", "Consent panel: status with the IABTCF_ keys decoded; reset", true},
    {"push", "Push panel: a payload delivered in the foreground or as a tap", true},
    {"backend",
     "Backend panels: analytics, crash reports, remote configuration, push token; "
     "resolve a dynamic link",
     false},
    {"cloudstore", "Cloud panel: slots, other devices, quota; a slot's text; write as a device",
     true},
};
const std::size_t kPageVerbCount = sizeof kPageVerbs / sizeof kPageVerbs[0];

namespace {

namespace fs = std::filesystem;
namespace control = trel::platform::control;
using nlohmann::json;

constexpr std::size_t kMaxBodyBytes = 8 * 1024;
constexpr auto kRetryEvery = std::chrono::milliseconds(500);
constexpr auto kHeartbeatEvery = std::chrono::seconds(10);
constexpr auto kVerbTimeout = std::chrono::milliseconds(5000);

std::atomic<bool> g_stopping{false};

std::string dump(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("no random source: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char *hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie_value(const httplib::Request &req, const std::string &name) {
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string header = req.get_header_value("Cookie", i);
        std::size_t at = 0;
        while (at < header.size()) {
            std::size_t end = header.find(';', at);
            if (end == std::string::npos)
                end = header.size();
            std::string part = header.substr(at, end - at);
            while (!part.empty() && part.front() == ' ')
                part.erase(part.begin());
            if (part.rfind(name + "=", 0) == 0)
                return part.substr(name.size() + 1);
            at = end + 1;
        }
    }
    return {};
}

// ---- the device folder, read directly ------------------------------------------------------

// What the device folder holds, as the `device` verb describes it, for when no trel runs.
json read_device_folder(const fs::path &folder) {
    json out = trel::platform::describe_device_folder(folder);
    json profile = json::object();
    if (std::ifstream in(folder / "device.json"); in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_object())
            profile = parsed;
        else
            out["profile_error"] = "device.json is not a JSON object";
    }
    out["profile"] = trel::platform::profile_with_defaults(profile);
    for (const char *key : {"locale", "model", "system_version"})
        out[key] = out["profile"].value(key, json());
    return out;
}

// ---- the watch stream ----------------------------------------------------------------------

// Feeds one page's event stream until the page goes or trelctl stops: trel's events as
// `data:` lines, and an event "trel" each time trel comes or goes.
void stream_events(const fs::path &folder, httplib::DataSink &sink) {
    auto write = [&](const std::string &text) { return sink.write(text.data(), text.size()); };
    auto status = [&](bool running, bool live, const std::string &why) {
        json s = {{"running", running}, {"live", live}};
        if (!why.empty())
            s["why"] = why;
        return write("event: trel\ndata: " + dump(s) + "\n\n");
    };
    auto last_write = std::chrono::steady_clock::now();
    auto heartbeat = [&]() {
        if (std::chrono::steady_clock::now() - last_write < kHeartbeatEvery)
            return true;
        last_write = std::chrono::steady_clock::now();
        return write(": still here\n\n");
    };
    if (!write("retry: 1000\n\n"))
        return;
    std::optional<bool> said;
    std::string said_why;
    while (!g_stopping) {
        std::string why;
        bool refused = false;
        std::unique_ptr<control::WatchStream> stream =
            control::WatchStream::open(folder, {}, &why, &refused, std::chrono::milliseconds(5000));
        if (!stream) {
            if (said != false || why != said_why) {
                if (!status(refused, false, why))
                    return;
                said = false;
                said_why = why;
                last_write = std::chrono::steady_clock::now();
            }
            for (auto until = std::chrono::steady_clock::now() + kRetryEvery;
                 std::chrono::steady_clock::now() < until && !g_stopping;)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!heartbeat())
                return;
            continue;
        }
        if (!status(true, true, ""))
            return;
        said = true;
        said_why.clear();
        last_write = std::chrono::steady_clock::now();
        std::string line;
        while (!g_stopping) {
            control::WatchStream::Next got = stream->next(line, std::chrono::milliseconds(200));
            if (got == control::WatchStream::Next::ended)
                break;
            if (got != control::WatchStream::Next::event) {
                if (!heartbeat())
                    return;
                continue;
            }
            if (!write("data: " + line + "\n\n"))
                return;
            last_write = std::chrono::steady_clock::now();
        }
    }
}

// ---- the server ----------------------------------------------------------------------------

struct Inspector {
    fs::path folder;
    std::string token;
    int port = 0;
    std::string cookie_name;

    bool host_allowed(const httplib::Request &req) const {
        std::string host = req.get_header_value("Host");
        std::string p = ":" + std::to_string(port);
        return req.get_header_value_count("Host") == 1 &&
               (host == "127.0.0.1" + p || host == "localhost" + p);
    }

    // A verb through device control; the HTTP status and body for the page.
    std::pair<int, json> call(const std::string &verb, const json &args) const {
        std::string why;
        std::optional<json> reply =
            control::call(folder, json{{"verb", verb}, {"args", args}}, &why, kVerbTimeout);
        if (!reply)
            return {503, json{{"error", why}, {"running", false}}};
        if (reply->value("ok", false) != true)
            return {400, json{{"error", reply->value("error", "the verb failed")}}};
        return {200, json{{"ok", true}, {"result", (*reply)["result"]}}};
    }

    void state(httplib::Response &res) const {
        json out = json::object();
        auto [device_status, device] = call("device", json::array());
        if (device_status == 503) {
            out["running"] = false;
            out["why"] = device["error"];
            out["device"] = read_device_folder(folder);
            send_json(res, 200, out);
            return;
        }
        out["running"] = true;
        // A trel without the `device` verb still has its folder.
        out["device"] = device_status == 200 ? device["result"] : read_device_folder(folder);
        for (const char *verb : {"screens", "requests"}) {
            auto [status, reply] = call(verb, json::array());
            out[verb] = status == 200 ? reply["result"] : json::array();
            if (status != 200)
                out[std::string(verb) + "_error"] = reply["error"];
        }
        send_json(res, 200, out);
    }

    void post_verb(const httplib::Request &req, httplib::Response &res) const {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return send_error(res, 400, "the body is not a JSON object");
        if (!body.contains("verb") || !body["verb"].is_string())
            return send_error(res, 400, "no \"verb\" text in the body");
        std::string verb = body["verb"].get<std::string>();
        const PageVerb *page_verb = nullptr;
        for (std::size_t i = 0; i < kPageVerbCount; ++i)
            if (verb == kPageVerbs[i].verb)
                page_verb = &kPageVerbs[i];
        if (!page_verb || verb == "watch")
            return send_error(res, 400, "the page has no verb " + verb);
        json args = body.value("args", json::array());
        if (!args.is_array() || args.size() > 8)
            return send_error(res, 400, "\"args\" must be an array of at most 8 texts");
        for (const json &a : args)
            if (!a.is_string())
                return send_error(res, 400, "\"args\" must be an array of texts");
        if (verb == "tap") {
            if (args.size() != 2)
                return send_error(res, 400, "usage: tap KIND BUTTON");
            // The screen must be up and have the button: a page may show a screen gone since.
            auto [status, screens] = call("screens", json::array());
            if (status != 200) {
                send_json(res, status, json{{"error", screens["error"]}});
                return;
            }
            bool shown = false, has = false;
            for (const json &s : screens["result"]) {
                if (!s.is_object() || s.value("waiting", false) || s.value("kind", "") != args[0])
                    continue;
                shown = true;
                for (const json &b : s.value("buttons", json::array()))
                    has = has || b == args[1];
            }
            if (!shown)
                return send_error(res, 409,
                                  "no screen " + args[0].get<std::string>() + " is shown");
            if (!has)
                return send_error(res, 400,
                                  "the screen " + args[0].get<std::string>() + " has no button " +
                                      args[1].get<std::string>());
        }
        auto [status, reply] = call(verb, args);
        if (status == 503) {
            // No trel: what the folder holds, for the verbs that can read it.
            std::vector<std::string> words;
            for (const json &a : args)
                words.push_back(a.get<std::string>());
            try {
                if (std::optional<json> result = answer_from_folder(folder, verb, words))
                    return send_json(res, 200,
                                     json{{"ok", true}, {"result", *result}, {"live", false}});
            } catch (const control::ControlError &e) {
                return send_error(res, 400, e.what());
            }
        }
        send_json(res, status, reply);
    }

    void serve(httplib::Server &server) {
        server.set_payload_max_length(kMaxBodyBytes);
        server.set_default_headers({
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
             "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
            {"Cross-Origin-Opener-Policy", "same-origin"},
            {"Cross-Origin-Resource-Policy", "same-origin"},
        });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                const char *what = res.status == 404   ? "no such page"
                                   : res.status == 413 ? "the request body is too large"
                                   : res.status == 405 ? "method not allowed"
                                                       : "bad request";
                send_error(res, res.status, what);
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
                send_error(res, 500, "the inspector failed on this request");
            });
        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            using R = httplib::Server::HandlerResponse;
            if (!host_allowed(req)) {
                send_error(res, 403, "this server answers only as 127.0.0.1 or localhost");
                return R::Handled;
            }
            bool by_url = req.has_param("token");
            const std::string &given =
                by_url ? req.get_param_value("token") : cookie_value(req, cookie_name);
            if (!same_secret(given, token)) {
                send_error(res, 403, "open the URL that trelctl inspect printed");
                return R::Handled;
            }
            if (by_url)
                res.set_header("Set-Cookie",
                               cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            if (req.method != "GET" && req.method != "HEAD") {
                std::string origin = req.get_header_value("Origin");
                std::string p = ":" + std::to_string(port);
                if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p) {
                    send_error(res, 403, "a change must come from the inspector page itself");
                    return R::Handled;
                }
                // The body's size is known before it is read: no chunked bodies.
                if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
                    send_error(res, 411, "a request body needs its Content-Length");
                    return R::Handled;
                }
                const std::string length = req.get_header_value("Content-Length");
                if (length.empty() || length.size() > 9 ||
                    length.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoul(length) > kMaxBodyBytes) {
                    send_error(res, 413, "the request body is too large");
                    return R::Handled;
                }
                if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                    send_error(res, 415, "the body must be JSON");
                    return R::Handled;
                }
            }
            return R::Unhandled;
        });

        auto asset = [](const std::string &path) -> const Asset * {
            for (std::size_t i = 0; i < kAssetCount; ++i)
                if (path == kAssets[i].path)
                    return &kAssets[i];
            return nullptr;
        };
        server.Get(R"(/(.*))", [asset, this](const httplib::Request &req, httplib::Response &res) {
            const std::string &path = req.path;
            if (path == "/api/state")
                return state(res);
            if (path == "/api/verbs") {
                json verbs = json::array();
                for (std::size_t i = 0; i < kPageVerbCount; ++i)
                    verbs.push_back({{"verb", kPageVerbs[i].verb},
                                     {"action", kPageVerbs[i].action},
                                     {"changes", kPageVerbs[i].changes}});
                return send_json(res, 200, verbs);
            }
            if (path == "/api/events") {
                fs::path folder_copy = folder;
                res.set_chunked_content_provider(
                    "text/event-stream", [folder_copy](std::size_t, httplib::DataSink &sink) {
                        stream_events(folder_copy, sink);
                        sink.done();
                        return true;
                    });
                return;
            }
            const Asset *a = asset(path == "/" ? "/index.html" : path);
            if (!a)
                return send_error(res, 404, "no such page");
            res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
        });
        server.Post("/api/verb", [this](const httplib::Request &req, httplib::Response &res) {
            post_verb(req, res);
        });
    }
};

int usage() {
    std::fputs("usage: trelctl [--device DIR] inspect [--port N]\n"
               "  serves the device inspector on 127.0.0.1 (port 0: any free port) until\n"
               "  interrupted; its first line is the page's URL with the session token\n",
               stderr);
    return 2;
}

} // namespace

int run_inspect(const fs::path &device, const std::vector<std::string> &args) {
    int port = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--port") && i + 1 < args.size()) {
            char *end = nullptr;
            long p = std::strtol(args[i + 1].c_str(), &end, 10);
            if (!end || *end || p < 0 || p > 65535)
                return usage();
            port = static_cast<int>(p);
            ++i;
        } else if (args[i] == "--help" || args[i] == "-h") {
            usage();
            return 0;
        } else {
            return usage();
        }
    }

    // The signals are taken by this thread alone (sigwait); the server's threads inherit the
    // mask. A page that goes away mid-write must not end trelctl.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Inspector inspector;
    inspector.folder = device;
    try {
        inspector.token = random_token();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "trelctl: %s\n", e.what());
        return 1;
    }
    httplib::Server server;
    // Each open page holds one thread for its event stream.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "trelctl: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    inspector.port = bound;
    inspector.cookie_name = "trel_inspector_" + std::to_string(bound);
    inspector.serve(server);
    std::thread listener([&server] { server.listen_after_bind(); });
    std::printf("inspector: http://127.0.0.1:%d/?token=%s\n", bound, inspector.token.c_str());
    std::printf("device folder: %s (Ctrl-C stops)\n", device.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    g_stopping = true;
    server.stop();
    listener.join();
    return 0;
}

} // namespace trelctl
