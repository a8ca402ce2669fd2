// Device control's verbs: what a piece links to add the words `trelctl` may say to a running
// trel. The registry knows nothing of sockets; the server (server.hpp) hands it each request
// on the main queue and sends back its reply:
//
//   request  {"verb": "tap", "args": ["consent-form", "accept"]}
//   reply    {"ok": true, "result": ...}  or  {"ok": false, "error": "what went wrong"}
//
// A verb is described by a table of sub-verbs (`store approve ID`, `clock advance DURATION`),
// each with its argument names and one line of help; the registry checks the argument counts,
// makes the usage and the help from the table, and hands a sub-verb only the arguments it takes.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform::control {

// What a verb throws to answer with an error.
struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Args = std::vector<std::string>;
using Handler = std::function<nlohmann::json(const Args &args)>;

// One sub-verb: its name, the arguments after it, one line of help and what runs it.
//   name     the word after the verb ("approve"); "" for the verb without a sub-verb word:
//            `clock` alone, or `push PAYLOAD`, whose arguments come right after the verb
//   args     the arguments' names as the usage shows them: "ID"; "[NAME]" may be left out;
//            "NAME..." takes any number from there on ("[BUTTON...]": none or more); an
//            optional one of several words ("[--after MS]") is that many words or none
//   run      gets the arguments after the sub-verb's name, their count already checked
//   aliases  other names it answers to (an older name kept for scripts)
struct SubVerb {
    SubVerb(std::string name, std::vector<std::string> args, std::string help, Handler run,
            std::vector<std::string> aliases = {});

    std::string name;
    std::vector<std::string> args;
    std::string help;
    Handler run;
    std::vector<std::string> aliases;
    std::size_t least = 0; // how many arguments it takes, from `args`
    std::size_t most = 0;  // kAnyCount for no limit

    static constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();
    // "approve ID", "[advance DURATION]": the name and its arguments.
    std::string call() const;
};

struct Verb {
    // A verb of sub-verbs; `usage` is made from them.
    Verb(std::string name, std::string summary, std::vector<SubVerb> subverbs);
    // A verb that reads its arguments itself (one the server answers on its own, or a test's).
    Verb(std::string name, std::string usage, std::string summary, Handler run);
    Verb() = default;

    std::string name;
    std::string usage;   // the arguments, "KIND BUTTON"; "state | approve ID | ..."
    std::string summary; // one line
    // Runs on the main thread; the result goes back as the reply's "result".
    Handler run;
    std::vector<SubVerb> subverbs;
    // For a verb trelctl answers from the device folder: it takes only some of the running
    // verb's sub-verbs (`store state`), and every other request of it needs a running trel.
    bool others_need_trel = false;

    // The sub-verb that `word` names (its name or an alias), or nullptr.
    const SubVerb *find(const std::string &word) const;
    // "usage: store state | store approve ID | ..." (or "usage: tap KIND BUTTON").
    std::string usage_line() const;
    // The arguments' checks and the run: what Verbs::handle does once it has the verb.
    nlohmann::json call(const Args &args) const;
    // Whether `args` picks a sub-verb of this verb that takes that many arguments (a verb
    // without a table takes anything).
    bool takes(const Args &args) const;
};

class Verbs {
  public:
    // A later verb of the same name replaces the earlier one.
    void add(Verb verb);
    std::vector<Verb> list() const;
    // Whether a request of this verb and arguments is one for a verb here: one it takes, or
    // one it refuses itself (with its usage) unless others_need_trel.
    bool serves(const std::string &verb, const Args &args) const;
    // The reply to one request; never throws. The built-in "help" lists the verbs, or one.
    nlohmann::json handle(const nlohmann::json &request) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Verb> verbs_;
};

// A verb as help describes it: {"verb", "usage", "summary"}, and "subverbs": [{"name", "args",
// "help", "aliases"}] for a verb of sub-verbs.
nlohmann::json describe_verb(const Verb &verb);

// The reply to a request that is refused.
nlohmann::json error_reply(const std::string &message);

// A reply as its reader takes it, whatever it holds (it comes from another process): carried
// out only for "ok": true; the error's text only when it is a text (else `failed`); the result
// as given (null when absent).
struct ReplyRead {
    bool ok = false;
    std::string error;
    nlohmann::json result;
};
ReplyRead read_reply(const nlohmann::json &reply, const std::string &failed);

// The text under `key` of an object, or "" (for fields of a reply that may hold anything).
std::string text_field(const nlohmann::json &object, const char *key);

// The verbs of this process's device control; the pieces add theirs.
Verbs &device_verbs();

// Helpers for verbs that read their arguments themselves: the argument count check, with the
// verb's usage in the message.
void expect_args(const Args &args, std::size_t least, std::size_t most, const char *usage);

// A text from a request as an error message shows it: quoted and escaped as JSON (a line break
// stays on the one line), at most 120 bytes of it.
std::string quoted_text(const std::string &text);

} // namespace trel::platform::control
