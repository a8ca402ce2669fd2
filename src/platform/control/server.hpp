// Device control's listening end, in trel: serves the device folder's socket (socket.hpp) and
// runs each request's verb on the main queue, between frames. The one verb it serves itself,
// on its own thread, is `watch`: the connection stays open and the device's events (the event
// hub's journal, events.hpp) stream to it, one JSON object a line, after the reply
//   {"ok": true, "result": {"kinds": [...], "since": N|null, "last": L, "run": "..."}}
// The request {"verb": "watch", "args": [KIND...], "since": N} replays the events after event
// N (0: the whole journal) and goes on live; without "since" only live events come. "last" is
// the last event when the stream opened, "run" names this process's journal (a reader that
// comes back to the same run may go on from the last seq it saw). With "replayed": true the
// stream says {"replayed": LAST} once it has sent everything up to "last" of the kinds asked:
// what happened before the request has all been seen. A watcher that reads too
// slowly for the journal loses its oldest events and is told; one that closes is dropped;
// stopping closes every stream.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/socket.hpp"
#include "platform/control/verbs.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {
class MainQueue;
}

namespace trel::platform::control {

struct ServerOptions {
    std::chrono::milliseconds readTimeout = kReadTimeout;
    std::chrono::milliseconds answerTimeout = kAnswerTimeout;
    // The kinds a watcher may ask for (those the pieces registered); empty: any.
    std::vector<std::string> kinds;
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
