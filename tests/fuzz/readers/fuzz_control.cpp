// A device-control request as the server reads it from its socket: the bytes up to the first
// newline, parsed as JSON, answered by the verbs table (the built-in help, verbs that take
// and check arguments, verbs of sub-verb tables, one that throws). No socket: the server's framing
// is done here as it does it (server.cpp).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/socket.hpp"
#include "platform/control/verbs.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform::control;

namespace {

Verbs &verbs() {
    static Verbs *table = [] {
        auto *made = new Verbs();
        // Verbs shaped like the base ones (the names and argument counts a request may give).
        const std::pair<const char *, const char *> shapes[] = {{"screens", ""},
                                                                {"tap", "KIND BUTTON"},
                                                                {"openurl", "URL"},
                                                                {"test-screen", "[BUTTON...]"}};
        for (const auto &[name, usage] : shapes)
            made->add(Verb{name, usage, "echoes its arguments",
                           [usage = usage](const std::vector<std::string> &args) {
                               expect_args(args, 0, 2, usage);
                               return nlohmann::json(args);
                           }});
        // Verbs of sub-verb tables, shaped like the pieces' (`clock`, `push`, `store`): the
        // registry picks the sub-verb and checks its counts.
        auto echo = [](const Args &args) { return nlohmann::json(args); };
        made->add({"clock",
                   "a bare verb with sub-verbs",
                   {{"", {}, "shows", echo, {"state"}}, {"advance", {"DURATION"}, "moves", echo}}});
        made->add({"push",
                   "arguments right after the verb",
                   {{"", {"PAYLOAD"}, "foreground", echo}, {"--tap", {"PAYLOAD"}, "tap", echo}}});
        made->add({"store",
                   "named sub-verbs",
                   {{"state", {}, "all", echo, {"status"}},
                    {"signin", {"ALIAS", "ID"}, "signs in", echo},
                    {"tag", {"NAME", "[MORE...]"}, "tags", echo}}});
        made->add(Verb{"fail", "", "throws", [](const std::vector<std::string> &args) {
                           if (!args.empty())
                               throw ControlError("failed: " + args[0]);
                           throw std::runtime_error("plain failure");
                           return nlohmann::json();
                       }});
        return made;
    }();
    return *table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::scratch();
    std::string in(fuzz::as_text(data, size).substr(0, kMaxRequestBytes));
    if (std::size_t newline = in.find('\n'); newline != std::string::npos)
        in.resize(newline);
    nlohmann::json request = nlohmann::json::parse(in, nullptr, false);
    if (request.is_discarded())
        return 0;
    nlohmann::json reply = verbs().handle(request);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
        fuzz::broken("a reply without \"ok\"");
    if (!reply["ok"].get<bool>() && !reply["error"].is_string())
        fuzz::broken("an error reply without its message");
    std::string sent = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (nlohmann::json::parse(sent, nullptr, false).is_discarded())
        fuzz::broken("a reply that is not JSON when sent");
    return 0;
}
