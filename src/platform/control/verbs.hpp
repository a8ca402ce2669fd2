// Device control's verbs: what a piece links to add the words `trelctl` may say to a running
// trel. The registry knows nothing of sockets; the server (server.hpp) hands it each request
// on the main queue and sends back its reply:
//
//   request  {"verb": "tap", "args": ["consent-form", "accept"]}
//   reply    {"ok": true, "result": ...}  or  {"ok": false, "error": "what went wrong"}
#pragma once

#include <cstddef>
#include <functional>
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

struct Verb {
    std::string name;
    std::string usage;   // the arguments, "KIND BUTTON"
    std::string summary; // one line
    // Runs on the main thread; the result goes back as the reply's "result".
    std::function<nlohmann::json(const std::vector<std::string> &args)> run;
};

class Verbs {
  public:
    // A later verb of the same name replaces the earlier one.
    void add(Verb verb);
    std::vector<Verb> list() const;
    // The reply to one request; never throws. The built-in "help" lists the verbs, or one.
    nlohmann::json handle(const nlohmann::json &request) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Verb> verbs_;
};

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

// Helpers for verbs: the argument count check, with the verb's usage in the message.
void expect_args(const std::vector<std::string> &args, std::size_t least, std::size_t most,
                 const char *usage);

} // namespace trel::platform::control
