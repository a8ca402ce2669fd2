// The inspector page's API (page_api.hpp). Sound by default: the Host header must name this
// server (rebinding); every API call carries the random session token in its Authorization
// header (never a cookie: a browser sends cookies to every port of a host, so any local server
// on another port would receive it); a change must be a POST from the page's own origin with a
// JSON body of bounded size; only the verbs of the page's list reach trel.
#include "tools/trelctl/page_api.hpp"

#include <cctype>
#include <exception>
#include <stdexcept>

#include "platform/control/verbs.hpp"
#include "platform/core/nesting.hpp"
#include "platform/device/json_text.hpp"
#include "tools/trelctl/inspector_assets.hpp"

namespace trelctl {

// Exact, case-sensitive lookup in kPageVerbs; null means the page may not send the verb. The
// result points into the table, so there is nothing to free.
const PageVerb *find_page_verb(std::string_view verb) {
    for (std::size_t i = 0; i < kPageVerbCount; ++i)
        if (verb == kPageVerbs[i].verb)
            return &kPageVerbs[i];
    return nullptr;
}

namespace {

using nlohmann::json;

// Header names match whatever their case, so "content-length" finds "Content-Length". The casts
// matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Every JSON answer goes through here, and so through page_json_text, which does not throw on text
// that is not valid UTF-8.
PageReply json_reply(int status, const json &body) {
    PageReply reply;
    reply.status = status;
    reply.type = "application/json";
    reply.body = page_json_text(body);
    return reply;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differences pile up in diff and there is no early exit: 'a' ^ 'b' sets two bits, and later
    // equal characters, which add 0, cannot clear them.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token of an "Authorization: Bearer TOKEN" header; "" without exactly one such header.
std::string bearer_token(const PageRequest &req) {
    if (req.header_count("Authorization") != 1)
        return {};
    const std::string value = req.header("Authorization");
    const std::string scheme = "Bearer ";
    // The scheme matches in any case, and something must follow its seven characters: "bearer abc"
    // gives "abc", while "Bearer " alone gives "". An empty result cannot equal a non-empty
    // session token.
    if (value.size() <= scheme.size() || !same_name(value.substr(0, scheme.size()), scheme))
        return {};
    return value.substr(scheme.size());
}

// Paths are compared with the built-in table only and never reach the file system, so a path such
// as "/../x" is just a name that must be in the table.
const Asset *find_asset(const std::string &path) {
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (path == kAssets[i].path)
            return &kAssets[i];
    return nullptr;
}

} // namespace

std::size_t PageRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto &[key, value] : headers)
        n += same_name(key, name) ? 1 : 0;
    return n;
}

// Counts nth from 0 over the headers of that name, in their order. nth goes down only on a
// matching name, as && stops before it otherwise: with Host, Accept, Host and nth 1, the third
// header is returned. Without such a header the result is "", the same as for an empty value;
// has_header or header_count tells them apart.
std::string PageRequest::header(std::string_view name, std::size_t nth) const {
    for (const auto &[key, value] : headers)
        if (same_name(key, name) && nth-- == 0)
            return value;
    return {};
}

// Names are case-sensitive here, unlike header names, and the first of duplicates wins. Null means
// absent, so an empty value stays distinct; the pointer lasts only as long as params is unchanged.
const std::string *PageRequest::param(std::string_view name) const {
    for (const auto &[key, value] : params)
        if (key == name)
            return &value;
    return nullptr;
}

PageReply page_error(int status, const std::string &message) {
    return json_reply(status, json{{"error", message}});
}

// run_inspect constructs this with port 0 and calls set_port once the server has its real port,
// before the server starts: the Host and Origin checks compare against port_.
PageApi::PageApi(std::string token, int port, PageDevice &device)
    : token_(std::move(token)), port_(port), device_(device) {}

// The port is part of the match: on port 8080, "localhost:8080" passes and "localhost" does not.
// Two Host headers are refused, since header() would look at the first alone.
bool PageApi::host_allowed(const PageRequest &req) const {
    std::string host = req.header("Host");
    std::string p = ":" + std::to_string(port_);
    return req.header_count("Host") == 1 && (host == "127.0.0.1" + p || host == "localhost" + p);
}

// Returns the refusal, or nothing when the request may go on. The Host comes first, then the
// token, then the checks for methods that change something; respond relies on the last of these
// when it converts Content-Length.
std::optional<PageReply> PageApi::admit(const PageRequest &req,
                                        std::vector<std::pair<std::string, std::string>> &) const {
    if (!host_allowed(req))
        return page_error(403, "this server answers only as 127.0.0.1 or localhost");
    // The page's own files are the same for everyone and hold nothing secret; everything else
    // needs the session's token, which only the page that was opened by the printed URL holds.
    const bool page_file = (req.method == "GET" || req.method == "HEAD") &&
                           req.path.rfind("/api/", 0) != 0 &&
                           find_asset(req.path == "/" ? "/index.html" : req.path);
    // Paths under /api/ are never page files, so the event stream needs the token as well. A POST
    // to a page file's path needs it too, because page_file covers only GET and HEAD.
    if (!page_file && !same_secret(bearer_token(req), token_))
        return page_error(403, "open the URL that trelctl inspect printed");
    if (req.method != "GET" && req.method != "HEAD") {
        std::string origin = req.header("Origin");
        std::string p = ":" + std::to_string(port_);
        if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p)
            return page_error(403, "a change must come from the inspector page itself");
        // The body's size is known before it is read: no chunked bodies.
        if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))
            return page_error(411, "a request body needs its Content-Length");
        const std::string length = req.header("Content-Length");
        // Nine digits at most, and digits only, keep std::stoul from throwing or overflowing:
        // 999999999 fits even a 32-bit unsigned long. The comparison with the limit runs only
        // after those checks pass.
        if (length.empty() || length.size() > 9 ||
            length.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(length) > kMaxPageBodyBytes)
            return page_error(413, "the request body is too large");
        // Only the beginning is compared, so "application/json; charset=utf-8" is accepted.
        if (req.header("Content-Type").rfind("application/json", 0) != 0)
            return page_error(415, "the body must be JSON");
    }
    return std::nullopt;
}

// Turns a verb's outcome into an HTTP status and body: 503 when the device gave no reply, 400 when
// the reply is a refusal, 200 with the result. state and post_verb take 503 as the sign to turn to
// the folder, so no other outcome may use it.
std::pair<int, json> PageApi::call(const std::string &verb, const json &args) const {
    std::string why;
    std::optional<json> reply = device_.call(verb, args, why);
    if (!reply)
        return {503, json{{"error", why}, {"running", false}}};
    trel::platform::control::ReplyRead read =
        trel::platform::control::read_reply(*reply, "the verb failed");
    if (!read.ok)
        return {400, json{{"error", read.error}}};
    return {200, json{{"ok", true}, {"result", std::move(read.result)}}};
}

// Answers 200 whether or not trel replies; the page tells the cases apart by "running". The first
// call decides: without a reply the folder alone describes the device, and the verbs below are not
// tried.
PageReply PageApi::state() const {
    json out = json::object();
    auto [device_status, device] = call("device", json::array());
    if (device_status == 503) {
        out["running"] = false;
        out["why"] = device["error"];
        out["device"] = device_.folder();
        return json_reply(200, out);
    }
    out["running"] = true;
    // A trel without the `device` verb still has its folder.
    out["device"] = device_status == 200 ? device["result"] : device_.folder();
    // One failing verb does not spoil the whole answer: its list becomes an empty array and the
    // reason goes beside it, as "screens_error" for screens.
    for (const char *verb : {"screens", "requests"}) {
        auto [status, reply] = call(verb, json::array());
        out[verb] = status == 200 ? reply["result"] : json::array();
        if (status != 200)
            out[std::string(verb) + "_error"] = reply["error"];
    }
    return json_reply(200, out);
}

// Checks the body's shape step by step before anything is sent to the device: an object, a "verb"
// text from the page's list, then at most 8 texts as "args". The later get<std::string>() calls
// depend on these checks.
PageReply PageApi::post_verb(const PageRequest &req) const {
    if (req.body.size() > kMaxPageBodyBytes)
        return page_error(413, "the request body is too large");
    json body;
    const trel::platform::JsonRead read = trel::platform::read_json(req.body, body);
    if (read == trel::platform::JsonRead::too_deep)
        return page_error(400, "the body is " + trel::platform::nesting_refusal());
    if (read != trel::platform::JsonRead::parsed)
        return page_error(400, "the body is not a JSON object");
    if (!body.is_object())
        return page_error(400, "the body is not a JSON object");
    if (!body.contains("verb") || !body["verb"].is_string())
        return page_error(400, "no \"verb\" text in the body");
    std::string verb = body["verb"].get<std::string>();
    const PageVerb *page_verb = find_page_verb(verb);
    // watch is refused here even if the list has it; events reach the page through /api/events.
    if (!page_verb || verb == "watch")
        return page_error(400, "the page has no verb " + verb);
    // A body without "args" is a verb with no arguments, not an error.
    json args = body.value("args", json::array());
    if (!args.is_array() || args.size() > 8)
        return page_error(400, "\"args\" must be an array of at most 8 texts");
    for (const json &a : args)
        if (!a.is_string())
            return page_error(400, "\"args\" must be an array of texts");
    if (verb == "tap") {
        if (args.size() != 2)
            return page_error(400, "usage: tap KIND BUTTON");
        // The screen must be up and have the button: a page may show a screen gone since.
        auto [status, screens] = call("screens", json::array());
        // For a tap, a failed look at the screens ends the request here, so the folder is not
        // tried.
        if (status != 200)
            return json_reply(status, json{{"error", screens["error"]}});
        bool shown = false, has = false;
        const json &list = screens["result"];
        if (list.is_array())
            for (const json &s : list) {
                if (!s.is_object())
                    continue;
                const json waiting = s.value("waiting", json(false));
                const json kind = s.value("kind", json());
                // A screen still marked as waiting does not count as shown. If the only screen of
                // the asked kind is waiting, the tap gets 409; if one is up but lacks the button,
                // 400.
                if (waiting == true || kind != args[0])
                    continue;
                shown = true;
                const json buttons = s.value("buttons", json::array());
                if (buttons.is_array())
                    for (const json &b : buttons)
                        has = has || b == args[1];
            }
        if (!shown)
            return page_error(409, "no screen " + args[0].get<std::string>() + " is shown");
        if (!has)
            return page_error(400, "the screen " + args[0].get<std::string>() + " has no button " +
                                       args[1].get<std::string>());
    }
    auto [status, reply] = call(verb, args);
    // When the folder cannot answer the verb either, from_folder gives nothing and the 503 below
    // goes out with its reason. An answer from the folder carries "live": false so that the page
    // can tell it from trel's own.
    if (status == 503) {
        // No trel: what the folder holds, for the verbs that can read it.
        std::vector<std::string> words;
        for (const json &a : args)
            words.push_back(a.get<std::string>());
        try {
            if (std::optional<json> result = device_.from_folder(verb, words))
                return json_reply(200, json{{"ok", true}, {"result", *result}, {"live", false}});
        } catch (const trel::platform::control::ControlError &e) {
            return page_error(400, e.what());
        }
    }
    return json_reply(status, reply);
}

// POST has the single path /api/verb, and methods other than GET and HEAD end in 404 even when
// admitted. An exception from any branch becomes a 500 with a fixed text, so its message does not
// reach the page.
PageReply PageApi::answer(const PageRequest &req) const {
    try {
        const std::string &path = req.path;
        if (req.method == "POST")
            return path == "/api/verb" ? post_verb(req) : page_error(404, "no such page");
        if (req.method != "GET" && req.method != "HEAD")
            return page_error(404, "no such page");
        if (path == "/api/state")
            return state();
        if (path == "/api/verbs") {
            json verbs = json::array();
            for (std::size_t i = 0; i < kPageVerbCount; ++i)
                verbs.push_back({{"verb", kPageVerbs[i].verb},
                                 {"action", kPageVerbs[i].action},
                                 {"changes", kPageVerbs[i].changes}});
            return json_reply(200, verbs);
        }
        if (path == "/api/events") {
            PageReply reply;
            reply.type = "text/event-stream";
            // The reply carries no body: this flag marks it as a stream, whose events
            // stream_events writes in inspect.cpp.
            reply.events = true;
            return reply;
        }
        const Asset *a = find_asset(path == "/" ? "/index.html" : path);
        if (!a)
            return page_error(404, "no such page");
        PageReply reply;
        reply.type = a->type;
        reply.body.assign(reinterpret_cast<const char *>(a->data), a->size);
        return reply;
    } catch (const std::exception &) {
        return page_error(500, "the inspector failed on this request");
    }
}

// The way in for a request: admit must pass before the body is looked at, and answer gets a copy
// whose body is cut to the admitted length.
PageReply PageApi::respond(const PageRequest &req) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (std::optional<PageReply> refused = admit(req, headers))
        return *refused;
    PageRequest read = req;
    // The server reads a body for these methods only, and exactly as many bytes as the
    // admitted Content-Length says.
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
        req.method == "DELETE") {
        const std::size_t length = std::stoul(req.header("Content-Length"));
        // With Content-Length 5, a body of 3 bytes is refused and one of 8 is cut to its first 5,
        // so bytes beyond the declared length are never parsed.
        if (req.body.size() < length)
            return page_error(400, "bad request");
        read.body.resize(length);
    } else {
        read.body.clear();
    }
    PageReply reply = answer(read);
    reply.headers.insert(reply.headers.begin(), headers.begin(), headers.end());
    return reply;
}

// The dump is a single line, as line breaks inside strings are escaped; the event stream needs
// this for its "data:" line. Bytes that are not valid UTF-8 become the replacement character,
// where the default handler would throw.
std::string page_json_text(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace trelctl
