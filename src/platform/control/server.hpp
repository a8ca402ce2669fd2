// Device control's listening end, in trel: serves the device folder's socket (socket.hpp) and
// runs each request's verb on the main queue, between frames.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/control/socket.hpp"
#include "platform/control/verbs.hpp"

namespace trel::platform {
class MainQueue;
}

namespace trel::platform::control {

struct ServerOptions {
    std::chrono::milliseconds readTimeout = kReadTimeout;
    std::chrono::milliseconds answerTimeout = kAnswerTimeout;
};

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

} // namespace trel::platform::control
