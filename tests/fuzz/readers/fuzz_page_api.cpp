// The device inspector's page API (`PageApi::respond`): a request as the HTTP server has parsed
// it, checked and answered, with trel replaced by a fake that records each verb it is asked.
// An input is a byte choosing how the fake trel behaves, then the request as text:
// "METHOD PATH[?QUERY] [VERSION]\n", header lines "Name: value\n", an empty line, the body.
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/verbs.hpp"
#include "reader_fuzz.hpp"
#include "tools/trelctl/page_api.hpp"

using namespace trel;
using namespace trelctl;
using nlohmann::json;

namespace {

// Turns the fuzzer's bytes into a page request, has a PageApi answer it over a fake device, then
// checks the reply and what the device was asked. The first byte picks the fake's behaviour, and
// parse_request reads the rest. FakeDevice logs a verb before it decides on an answer, so refused
// and failed calls are checked too. The checks work out from the request alone whether a logged
// call was allowed.
constexpr int kPort = 8123;
// Given to the PageApi and compared again in may_reach_trel. Saved inputs carry this text in their
// Authorization header to reach the device, so changing it makes them stop there.
const std::string kToken = "5f0c3a9e1d7b46a2c8e0f1b3d5a7c9e2b4d6f8a0c2e4f6a8b0d2f4a6c8e0a2c4";

// What trel does with the verbs it is sent.
enum class Trel { answers, absent, refuses, odd };

// The arguments stay as the JSON they came in, because their shape is checked later. from_folder
// tells the two entry points apart: the check on taps applies only to calls that went to trel.
struct Call {
    std::string verb;
    json args;
    bool from_folder;
};

// Made anew for each input, so the log and the reply counter start empty and an input gives the
// same run when it is replayed.
struct FakeDevice final : PageDevice {
    Trel trel = Trel::answers;
    std::vector<Call> calls;
    int odd = 0;

    // Static, so that the final check on taps reads the same list the fake shows. Only
    // "consent-form" with "consent" or "manage" is a valid tap: "review" is waiting, and the last
    // two entries are malformed on purpose.
    static json screens() {
        return json::array({{{"kind", "consent-form"}, {"buttons", {"consent", "manage"}}},
                            {{"kind", "review"}, {"waiting", true}, {"buttons", {"ok"}}},
                            "not a screen",
                            {{"kind", 7}, {"buttons", "none"}}});
    }

    // An empty optional, with the reason in why, means that no trel answered. A refusal is still a
    // reply, with "ok" false.
    std::optional<json> call(const std::string &verb, const json &args, std::string &why) override {
        calls.push_back({verb, args, false});
        switch (trel) {
        case Trel::absent:
            why = "no trel runs for this device";
            return std::nullopt;
        case Trel::refuses:
            // The screens are listed even here, so a tap can be matched to a shown button and then
            // meet the refusal itself.
            if (verb == "screens")
                return json{{"ok", true}, {"result", screens()}};
            return json{{"ok", false}, {"error", "refused: " + verb}};
        case Trel::odd: {
            const json replies[] = {json::array({1}),    json{{"ok", true}},
                                    json{{"ok", "yes"}}, json{{"ok", false}, {"error", 3}},
                                    json("text"),        json{{"ok", true}, {"result", "screens"}}};
            // Six replies in turn: the first call gets the array, the seventh gets it again.
            return replies[static_cast<std::size_t>(odd++) % std::size(replies)];
        }
        case Trel::answers:
            break;
        }
        if (verb == "screens")
            return json{{"ok", true}, {"result", screens()}};
        // Echoes the arguments, so texts from the request travel back through the API's reply.
        return json{{"ok", true}, {"result", {{"verb", verb}, {"args", args}}}};
    }

    // Has three outcomes: a throw, JSON for the two store verbs, or nothing for other verbs. The
    // throw is tested first, so "store" with "refuse" throws.
    std::optional<json> from_folder(const std::string &verb,
                                    const std::vector<std::string> &args) override {
        calls.push_back({verb, json(args), true});
        if (!args.empty() && args[0] == "refuse")
            throw platform::control::ControlError("refused by the folder");
        if (verb == "store" || verb == "cloudstore")
            return json{{"from", "folder"}, {"args", args}};
        return std::nullopt;
    }

    // Not logged, since it carries no verb or arguments to check.
    json folder() override { return json{{"profile", json::object()}, {"pieces", json::array()}}; }
};

// Decodes in a single pass: "%2541" becomes "%41", not "A". A '%' without two hex digits after it
// stays as it is, as in "%zz" or a final "%4". With plus_is_space "a+b" gives "a b", while "%2B"
// gives a '+' either way.
std::string percent_decoded(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both digits were tested above, so stoi cannot throw and its result lies between 0
            // and 255.
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Cuts the first line off rest and moves rest past its newline: "a\r\nb" returns "a" and leaves
// "b". Without a newline the whole text is the line and rest becomes empty.
std::string_view next_line(std::string_view &rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Refuses nothing: missing parts become empty strings, so malformed requests reach the API too.
// Splitting comes before decoding, so in "GET /a%3Fb?x=1+2" the path is "/a?b" and x is "1 2".
PageRequest parse_request(std::string_view text) {
    PageRequest req;
    std::string_view first = next_line(text);
    std::size_t space = first.find(' ');
    req.method = std::string(first.substr(0, space));
    std::string_view target = space == std::string_view::npos ? "" : first.substr(space + 1);
    target = target.substr(0, target.find(' ')); // the protocol's version, if any, after it
    std::size_t query = target.find('?');
    req.path = percent_decoded(target.substr(0, query), false);
    if (query != std::string_view::npos) {
        std::string_view fields = target.substr(query + 1);
        while (!fields.empty()) {
            std::size_t amp = fields.find('&');
            std::string_view field = fields.substr(0, amp);
            fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
            std::size_t eq = field.find('=');
            // Repeated names are kept in order, and a field without '=' gets an empty value.
            // "a&&b=1" gives three pairs, the middle one empty.
            req.params.emplace_back(
                percent_decoded(field.substr(0, eq), true),
                eq == std::string_view::npos ? "" : percent_decoded(field.substr(eq + 1), true));
        }
    }
    while (!text.empty()) {
        std::string_view line = next_line(text);
        if (line.empty())
            break;
        std::size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // A line without a colon becomes a header name with an empty value.
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    req.body = std::string(text);
    return req;
}

// The request's headers of that name (any case), read here apart from the API's own lookup.
std::vector<std::string> headers_named(const PageRequest &req, std::string_view name) {
    std::vector<std::string> out;
    for (const auto &[key, value] : req.headers) {
        // Equal lengths are required first, which keeps name[i] in range in the loop.
        bool same = key.size() == name.size();
        for (std::size_t i = 0; same && i < key.size(); ++i)
            same = std::tolower((unsigned char)key[i]) == std::tolower((unsigned char)name[i]);
        // Repeats are all kept, so callers can tell one header from several.
        if (same)
            out.push_back(value);
    }
    return out;
}

// What any request that reaches trel has: one Host naming this server, and the session token
// in its one Authorization header (a token in the URL or a cookie counts for nothing).
bool may_reach_trel(const PageRequest &req) {
    const std::string p = ":" + std::to_string(kPort);
    std::vector<std::string> hosts = headers_named(req, "Host");
    if (hosts.size() != 1 || (hosts[0] != "127.0.0.1" + p && hosts[0] != "localhost" + p))
        return false;
    std::vector<std::string> auth = headers_named(req, "Authorization");
    // The size is compared first, because substr(7) throws on a value shorter than that.
    return auth.size() == 1 && auth[0].size() == 7 + kToken.size() && auth[0].substr(7) == kToken;
}

// What a request that changes the device has besides: a POST of a verb from the page's own
// origin.
bool may_change(const PageRequest &req) {
    const std::string p = ":" + std::to_string(kPort);
    std::vector<std::string> origins = headers_named(req, "Origin");
    return req.method == "POST" && req.path == "/api/verb" && !origins.empty() &&
           (origins[0] == "http://127.0.0.1" + p || origins[0] == "http://localhost" + p);
}

// The body as the server reads it: as many bytes as the request's Content-Length says.
std::string body_read(const PageRequest &req) {
    // At most nine digits are accepted, so stoul cannot overflow. A length beyond the body's end
    // yields the whole body, and a missing or malformed one yields an empty text.
    std::vector<std::string> lengths = headers_named(req, "Content-Length");
    if (lengths.empty() || lengths[0].empty() || lengths[0].size() > 9 ||
        lengths[0].find_first_not_of("0123456789") != std::string::npos)
        return {};
    return req.body.substr(0, std::stoul(lengths[0]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch();
    // An empty input has no byte to choose the behaviour, and size - 1 would wrap around.
    if (size == 0)
        return 0;
    FakeDevice device;
    // The remainder covers the four values of Trel: a byte of 6 gives 2, refuses.
    device.trel = static_cast<Trel>(data[0] % 4);
    const PageRequest req = parse_request(fuzz::as_text(data + 1, size - 1));
    const PageApi api(kToken, kPort, device);
    const PageReply reply = api.respond(req);

    // Every reply is JSON with its content type, but the page's own files and its event stream.
    if (reply.events) {
        if (reply.status != 200 || req.path != "/api/events" || !reply.body.empty() ||
            reply.type != "text/event-stream")
            fuzz::broken("an event stream for another request");
    } else if (reply.type == "application/json") {
        if (json::parse(reply.body, nullptr, false).is_discarded())
            fuzz::broken("a JSON reply that does not parse");
    } else if (reply.status != 200 || req.path.rfind("/api/", 0) == 0 || reply.type.empty()) {
        // What is left must be a page file: status 200, a content type, and a path outside
        // "/api/".
        fuzz::broken("a reply of the API that is not JSON");
    }
    if (reply.status < 200 || reply.status > 599)
        fuzz::broken("a reply without an HTTP status");
    for (const auto &[name, value] : reply.headers)
        if (name == "Set-Cookie")
            fuzz::broken("a cookie set");
    if (reply.body.find(kToken) != std::string::npos)
        fuzz::broken("the session token in a reply");

    // What reached trel (or the device folder).
    if (!device.calls.empty() && !may_reach_trel(req))
        fuzz::broken("a request without the session token or with a foreign Host reached trel");
    for (const Call &call : device.calls) {
        const PageVerb *verb = find_page_verb(call.verb);
        // verb is dereferenced below, so this relies on broken not returning.
        if (verb == nullptr || call.verb == "watch")
            fuzz::broken("a verb that is not the page's reached trel");
        if (!call.args.is_array() || call.args.size() > 8)
            fuzz::broken("a verb reached with arguments that are not a short list");
        for (const json &a : call.args)
            if (!a.is_string())
                fuzz::broken("a verb reached with an argument that is not a text");
        if (verb->changes) {
            if (!may_change(req))
                fuzz::broken("a verb that changes the device reached without a same-origin POST");
            json body = json::parse(body_read(req), nullptr, false);
            // is_object is tested first because value throws on other JSON. A body without "verb"
            // gives null, which equals no verb's name.
            if (!body.is_object() || body.value("verb", json()) != call.verb)
                fuzz::broken("a verb that changes the device reached other than the one asked");
        }
        if (call.verb == "tap" && !call.from_folder) {
            bool shown = false;
            // Looks for a screen of that kind that is not waiting and has that button:
            // "consent-form" with "manage" is found, "review" with "ok" is not.
            for (const json &s : FakeDevice::screens())
                if (s.is_object() && s.value("kind", json()) == call.args[0] &&
                    !s.contains("waiting"))
                    for (const json &b : s["buttons"])
                        shown = shown || b == call.args[1];
            if (!shown)
                fuzz::broken("a tap reached for a button no screen shows");
        }
    }
    return 0;
}
