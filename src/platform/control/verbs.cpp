#include "platform/control/verbs.hpp"

namespace trel::platform::control {

void Verbs::add(Verb verb) {
    std::lock_guard lock(mutex_);
    std::string name = verb.name;
    verbs_[name] = std::move(verb);
}

std::vector<Verb> Verbs::list() const {
    std::lock_guard lock(mutex_);
    std::vector<Verb> out;
    for (const auto &[name, verb] : verbs_)
        out.push_back(verb);
    return out;
}

nlohmann::json error_reply(const std::string &message) {
    return {{"ok", false}, {"error", message}};
}

ReplyRead read_reply(const nlohmann::json &reply, const std::string &failed) {
    ReplyRead out;
    if (!reply.is_object()) {
        out.error = failed;
        return out;
    }
    auto ok = reply.find("ok");
    out.ok = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
    if (auto result = reply.find("result"); result != reply.end())
        out.result = *result;
    if (!out.ok) {
        out.error = text_field(reply, "error");
        if (out.error.empty())
            out.error = failed;
    }
    return out;
}

std::string text_field(const nlohmann::json &object, const char *key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {
nlohmann::json describe(const Verb &verb) {
    return {{"verb", verb.name}, {"usage", verb.usage}, {"summary", verb.summary}};
}
} // namespace

nlohmann::json Verbs::handle(const nlohmann::json &request) const {
    try {
        if (!request.is_object() || !request.contains("verb") || !request["verb"].is_string())
            return error_reply("a request is {\"verb\": text, \"args\": [text, ...]}");
        std::vector<std::string> args;
        if (request.contains("args")) {
            const nlohmann::json &given = request["args"];
            if (!given.is_array())
                return error_reply("\"args\" must be a list of texts");
            for (const nlohmann::json &arg : given) {
                if (!arg.is_string())
                    return error_reply("\"args\" must be a list of texts");
                args.push_back(arg.get<std::string>());
            }
        }
        const std::string name = request["verb"].get<std::string>();
        if (name == "help") {
            if (args.empty()) {
                nlohmann::json all = nlohmann::json::array();
                for (const Verb &verb : list())
                    all.push_back(describe(verb));
                return {{"ok", true}, {"result", all}};
            }
            std::lock_guard lock(mutex_);
            auto it = verbs_.find(args[0]);
            if (it == verbs_.end())
                return error_reply("unknown verb \"" + args[0] + "\" (trelctl --help lists them)");
            return {{"ok", true}, {"result", describe(it->second)}};
        }
        std::function<nlohmann::json(const std::vector<std::string> &)> run;
        {
            std::lock_guard lock(mutex_);
            auto it = verbs_.find(name);
            if (it == verbs_.end())
                return error_reply("unknown verb \"" + name + "\" (trelctl --help lists them)");
            run = it->second.run;
        }
        return {{"ok", true}, {"result", run(args)}};
    } catch (const ControlError &e) {
        return error_reply(e.what());
    } catch (const std::exception &e) {
        return error_reply(std::string("the verb failed: ") + e.what());
    } catch (...) {
        return error_reply("the verb failed");
    }
}

Verbs &device_verbs() {
    static Verbs *verbs = new Verbs();
    return *verbs;
}

void expect_args(const std::vector<std::string> &args, std::size_t least, std::size_t most,
                 const char *usage) {
    if (args.size() < least || args.size() > most)
        throw ControlError(std::string("usage: ") + usage);
}

} // namespace trel::platform::control
