// Device control: `trelctl` talks to the running trel of a device folder over a Unix socket
// in that folder. One JSON request per connection, one JSON reply:
//
//   request  {"verb": "tap", "args": ["consent-form", "accept"]}
//   reply    {"ok": true, "result": ...}  or  {"ok": false, "error": "what went wrong"}
//
// The socket (control.sock, mode 0600) is made by trel and removed when it exits; only
// processes of trel's own user are served. Verbs run on the main queue, between frames. A
// device folder whose path is too long for a socket address still works: both sides reach
// the socket through the folder's descriptor (/proc/self/fd/N/control.sock), which is short.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform {
class MainQueue;
}

namespace trel::platform::control {

inline constexpr const char *kSocketName = "control.sock";
inline constexpr const char *kLockName = "control.lock";
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxClients = 128;
// How long a client may take to send its request, and the main thread to answer it.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};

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

// The verbs every trel serves, described for help texts (trelctl shows them even when no trel
// runs); the host gives them their work.
struct VerbHelp {
    const char *name;
    const char *usage;
    const char *summary;
};
inline constexpr VerbHelp kBaseVerbs[] = {
    {"screens", "", "what the device shows: each system screen with its buttons"},
    {"tap", "KIND BUTTON", "presses a button of the system screen shown"},
    {"openurl", "URL",
     "opens a universal link: the application delegate continues a web-browsing activity"},
    {"test-screen", "[BUTTON...]",
     "shows a screen of kind test-screen (buttons: ok, cancel, or those given), answered as "
     "the profile says; for trying answers and device control"},
};
// A base verb with its work.
Verb base_verb(const char *name, std::function<nlohmann::json(const std::vector<std::string> &)>);

// The verbs of this process's device control; the pieces add theirs.
Verbs &device_verbs();

// Helpers for verbs: the argument count check, with the verb's usage in the message.
void expect_args(const std::vector<std::string> &args, std::size_t least, std::size_t most,
                 const char *usage);

struct ServerOptions {
    std::chrono::milliseconds readTimeout = kReadTimeout;
    std::chrono::milliseconds answerTimeout = kAnswerTimeout;
};

// The listening end, in trel.
class Server {
  public:
    using Options = ServerOptions;
    Server(std::filesystem::path folder, Verbs &verbs, MainQueue &queue, Options options = {});
    ~Server(); // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Takes the device folder's control lock, replaces a socket left behind by a trel that
    // died, and serves. False with the reason when another trel serves this folder or the
    // socket cannot be made.
    bool start(std::string *why);
    // Stops serving and removes the socket. Safe to call twice.
    void stop();
    bool serving() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The calling end, in trelctl and tests: sends one request, returns the reply. Nothing, with
// the reason, when no trel serves the folder or the exchange fails.
std::optional<nlohmann::json>
call(const std::filesystem::path &folder, const nlohmann::json &request, std::string *why,
     std::chrono::milliseconds timeout = kAnswerTimeout + kReadTimeout);

// Sends raw bytes as a request and returns whatever comes back, for tests of bad input.
std::optional<std::string> call_raw(const std::filesystem::path &folder, const std::string &bytes,
                                    std::string *why, bool close_writing = true);

} // namespace trel::platform::control
