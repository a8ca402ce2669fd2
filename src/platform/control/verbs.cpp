/*
 * Turns one JSON request into one JSON reply. Verbs::handle checks the request's shape and copies
 * the named verb out of the registry. Verb::call then picks a sub-verb by the first argument, or
 * the bare one, checks the count against the bounds SubVerb drew from its argument names, and runs
 * the handler. Whatever a handler throws becomes an error reply. Usage, help and refusals are all
 * built from the same table.
 */
#include "platform/control/verbs.hpp"

#include <algorithm>

namespace trel::platform::control {

namespace {

std::string joined(const std::vector<std::string> &words, const char *between) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : between) + w;
    return out;
}

bool fits(const SubVerb &sub, std::size_t count) {
    return count >= sub.least && count <= sub.most;
}

const SubVerb *bare_of(const Verb &verb) {
    for (const SubVerb &sub : verb.subverbs)
        if (sub.name.empty())
            return &sub;
    return nullptr;
}

bool has_named(const Verb &verb) {
    for (const SubVerb &sub : verb.subverbs)
        if (!sub.name.empty())
            return true;
    return false;
}

// The usage's alternatives: "state | approve ID"; a bare sub-verb without arguments makes the
// rest optional ("[advance DURATION | reset]").
std::string usage_of(const std::vector<SubVerb> &subverbs) {
    std::vector<std::string> calls;
    bool optional = false;
    for (const SubVerb &sub : subverbs) {
        if (sub.name.empty() && sub.args.empty())
            optional = true;
        else
            calls.push_back(sub.call());
    }
    std::string out = joined(calls, " | ");
    return optional && !out.empty() ? "[" + out + "]" : out;
}

} // namespace

SubVerb::SubVerb(std::string name, std::vector<std::string> args, std::string help, Handler run,
                 std::vector<std::string> aliases)
    : name(std::move(name)), args(std::move(args)), help(std::move(help)), run(std::move(run)),
      aliases(std::move(aliases)) {
    // Read through this->, since the parameter of the same name has been moved from. {"ID",
    // "[--after MS]"} gives least 1 and most 1 + 2 = 3, each space adding a word. Once most is
    // kAnyCount it must stay there, as adding to it would wrap round.
    for (const std::string &arg : this->args) {
        const bool repeats = arg.find("...") != std::string::npos;
        if (!arg.starts_with("["))
            ++least;
        if (repeats)
            most = kAnyCount;
        else if (most != kAnyCount)
            most += 1 + static_cast<std::size_t>(std::count(arg.begin(), arg.end(), ' '));
    }
}

std::string SubVerb::call() const {
    std::string out = name;
    for (const std::string &arg : args)
        out += (out.empty() ? "" : " ") + arg;
    return out;
}

// Members are initialised in the order they are declared, and usage stands before subverbs: the
// usage is made while the parameter still holds the table. Declared the other way round, it would
// come out empty.
Verb::Verb(std::string name, std::string summary, std::vector<SubVerb> subverbs)
    : name(std::move(name)), usage(usage_of(subverbs)), summary(std::move(summary)),
      subverbs(std::move(subverbs)) {}

Verb::Verb(std::string name, std::string usage, std::string summary, Handler run)
    : name(std::move(name)), usage(std::move(usage)), summary(std::move(summary)),
      run(std::move(run)) {}

const SubVerb *Verb::find(const std::string &word) const {
    // An empty argument must not select the bare sub-verb by its empty name; it can still reach it
    // as an ordinary argument.
    if (word.empty())
        return nullptr;
    for (const SubVerb &sub : subverbs) {
        if (sub.name == word)
            return &sub;
        for (const std::string &alias : sub.aliases)
            if (alias == word)
                return &sub;
    }
    return nullptr;
}

std::string Verb::usage_line() const {
    if (subverbs.empty())
        return "usage: " + name + (usage.empty() ? "" : " " + usage);
    std::vector<std::string> calls;
    // Each alternative repeats the verb's name, unlike the usage field: `clock` with a bare
    // sub-verb and `advance DURATION` gives "usage: clock | clock advance DURATION".
    for (const SubVerb &sub : subverbs) {
        std::string call = sub.call();
        calls.push_back(name + (call.empty() ? "" : " " + call));
    }
    return "usage: " + joined(calls, " | ");
}

// Makes the same choices as call() without running anything, so the two must change together. A
// first argument that names a sub-verb settles it: a wrong count is false even where the bare
// sub-verb would fit.
bool Verb::takes(const Args &args) const {
    if (subverbs.empty())
        return true;
    if (const SubVerb *sub = args.empty() ? nullptr : find(args[0]))
        return fits(*sub, args.size() - 1);
    const SubVerb *bare = bare_of(*this);
    return bare && fits(*bare, args.size());
}

nlohmann::json Verb::call(const Args &args) const {
    if (subverbs.empty())
        return run(args);
    if (const SubVerb *sub = args.empty() ? nullptr : find(args[0])) {
        // The sub-verb's own word is not counted: `clock advance` alone has 0 arguments where 1 is
        // needed.
        if (!fits(*sub, args.size() - 1))
            throw ControlError("usage: " + name + " " + sub->call());
        return sub->run(Args(args.begin() + 1, args.end()));
    }
    if (const SubVerb *bare = bare_of(*this); bare && fits(*bare, args.size()))
        return bare->run(args);
    // With only a bare sub-verb there is no word to call unknown; the count is what did not fit,
    // so the usage alone is the answer.
    if (!args.empty() && has_named(*this))
        throw ControlError(name + ": unknown sub-verb " + quoted_text(args[0]) + "; " +
                           usage_line());
    throw ControlError(usage_line());
}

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

bool Verbs::serves(const std::string &verb, const Args &args) const {
    std::lock_guard lock(mutex_);
    auto it = verbs_.find(verb);
    return it != verbs_.end() && (it->second.takes(args) || !it->second.others_need_trel);
}

nlohmann::json error_reply(const std::string &message) {
    return {{"ok", false}, {"error", message}};
}

nlohmann::json describe_verb(const Verb &verb) {
    nlohmann::json out = {{"verb", verb.name}, {"usage", verb.usage}, {"summary", verb.summary}};
    if (verb.subverbs.empty())
        return out;
    nlohmann::json subverbs = nlohmann::json::array();
    for (const SubVerb &sub : verb.subverbs)
        subverbs.push_back(
            {{"name", sub.name}, {"args", sub.args}, {"help", sub.help}, {"aliases", sub.aliases}});
    out["subverbs"] = std::move(subverbs);
    return out;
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
    // The error ends up empty only when `failed` is empty too.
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

nlohmann::json Verbs::handle(const nlohmann::json &request) const {
    try {
        // contains() has to come before operator[], which on a const JSON object needs the key to
        // exist.
        if (!request.is_object() || !request.contains("verb") || !request["verb"].is_string())
            return error_reply("a request is {\"verb\": text, \"args\": [text, ...]}");
        Args args;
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
        // Answered ahead of the registry, so a verb added as "help" is listed but never run from
        // here. Arguments after the first are ignored.
        if (name == "help") {
            if (args.empty()) {
                nlohmann::json all = nlohmann::json::array();
                for (const Verb &verb : list())
                    all.push_back(describe_verb(verb));
                return {{"ok", true}, {"result", all}};
            }
            std::lock_guard lock(mutex_);
            auto it = verbs_.find(args[0]);
            if (it == verbs_.end())
                return error_reply("unknown verb " + quoted_text(args[0]) +
                                   " (trelctl --help lists them)");
            return {{"ok", true}, {"result", describe_verb(it->second)}};
        }
        // Copied so that the lock is released before the handler runs: the handler may then add or
        // list verbs without deadlock, and replacing the verb meanwhile leaves the running copy
        // whole.
        Verb verb;
        {
            std::lock_guard lock(mutex_);
            auto it = verbs_.find(name);
            if (it == verbs_.end())
                return error_reply("unknown verb " + quoted_text(name) +
                                   " (trelctl --help lists them)");
            verb = it->second;
        }
        return {{"ok", true}, {"result", verb.call(args)}};
    } catch (const ControlError &e) {
        // A ControlError is the verb's own answer and goes back word for word; other exceptions
        // are marked as failures.
        return error_reply(e.what());
    } catch (const std::exception &e) {
        return error_reply(std::string("the verb failed: ") + e.what());
    } catch (...) {
        return error_reply("the verb failed");
    }
}

Verbs &device_verbs() {
    // Never deleted, so the registry stays usable while other statics are destroyed at exit.
    static Verbs *verbs = new Verbs();
    return *verbs;
}

void expect_args(const Args &args, std::size_t least, std::size_t most, const char *usage) {
    if (args.size() < least || args.size() > most)
        throw ControlError(std::string("usage: ") + usage);
}

std::string quoted_text(const std::string &text) {
    // Steps back over UTF-8 continuation bytes so that the cut never splits a character. With 119
    // ASCII letters and one two-byte letter, n starts at 120, on the second byte, and drops to
    // 119.
    std::size_t n = text.size() <= 120 ? text.size() : 120;
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    // Invalid UTF-8 becomes the replacement character; dump()'s default handler would throw
    // instead.
    return nlohmann::json(text.substr(0, n) + (n < text.size() ? "..." : ""))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace trel::platform::control
