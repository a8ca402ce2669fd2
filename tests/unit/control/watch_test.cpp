// The `watch` verb over the real socket: a watcher sees log, screen and request events in the
// order they happened; one from the start of the run or from a mark misses nothing; many watch
// at once; one that goes away is dropped; one that never reads holds trel up in nothing and
// keeps a bounded backlog; trel stopping hands the last events out and ends every stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/control/client.hpp"
#include "platform/control/control_verbs.hpp"
#include "platform/control/server.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "services/qorequest/QoRequestManager.hpp"
#include "support/test_support.hpp"

namespace trel::platform::control {
namespace {

using namespace std::chrono_literals;
using Next = WatchStream::Next;

// A server over a private queue that a "game loop" thread drains, as frames would; its verb
// "happen" does on the main thread what a game and a person would: a log line, a screen shown
// and answered, a request made, finished and deleted.
struct Watch : ::testing::Test {
    test::TempDir dir{"trel-watch"};
    test::LogCapture capture; // keeps the test's output clean
    Verbs verbs;
    MainQueue queue;
    std::atomic<bool> frames{true};
    std::thread loop;
    std::unique_ptr<Server> server;
    QoRequestManager requests;
    SandboxApplication app;

    void SetUp() override {
        verbs.add(
            Verb{"happen", "", "", [this](const std::vector<std::string> &) {
                     log_plain("watch test: %s", "one");
                     auto screen = std::make_shared<SystemScreen>(
                         "test-screen", "Test", std::vector<ScreenButton>{{"ok", {}}}, "ok");
                     ScreenAnswers manual(nlohmann::json{{"test-screen", {{"button", "manual"}}}});
                     present_system_screen(app, screen, manual);
                     auto request = requests.createRequestWithType(201);
                     request->setErrorCode(9201, nullptr);
                     requests.deleteRequest(request->mId());
                     screen->press("ok");
                     return nlohmann::json(nullptr);
                 }});
        verbs.add(Verb{"echo", "TEXT", "",
                       [](const std::vector<std::string> &a) { return nlohmann::json(a.at(0)); }});
        loop = std::thread([this] {
            while (frames) {
                queue.drain();
                std::this_thread::sleep_for(1ms);
            }
        });
        add_control_verbs(verbs);
        server = std::make_unique<Server>(dir.path(), verbs, queue, ServerOptions{});
        std::string why;
        ASSERT_TRUE(server->start(&why)) << why;
    }
    void TearDown() override {
        server.reset();
        frames = false;
        loop.join();
    }
    std::unique_ptr<WatchStream> open(std::vector<std::string> kinds = {},
                                      std::optional<std::uint64_t> since = std::nullopt) {
        std::string why;
        auto stream = WatchStream::open(dir.path(), kinds, &why, nullptr, kAnswerTimeout, since);
        EXPECT_TRUE(stream) << why;
        return stream;
    }
    std::uint64_t seq() {
        std::string why;
        auto reply = call(dir.path(), {{"verb", "seq"}, {"args", nlohmann::json::array()}}, &why);
        EXPECT_TRUE(reply) << why;
        return reply ? (*reply)["result"].get<std::uint64_t>() : 0;
    }
    void happen() {
        std::string why;
        auto reply = call(dir.path(), {{"verb", "happen"}}, &why);
        ASSERT_TRUE(reply) << why;
        EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
    }
    // The events of `stream` until `last` has come (or nothing for five seconds).
    static std::vector<nlohmann::json>
    until(WatchStream &stream, const std::function<bool(const nlohmann::json &)> &last) {
        std::vector<nlohmann::json> got;
        std::string line;
        while (stream.next(line, 5s) == Next::event) {
            got.push_back(nlohmann::json::parse(line));
            if (last(got.back()))
                break;
        }
        return got;
    }
    static bool deleted(const nlohmann::json &e) {
        return e["kind"] == "request" && e["event"] == "deleted";
    }
};

std::string brief(const nlohmann::json &e) {
    if (e["kind"] == "log")
        return "log " + e["line"].get<std::string>();
    if (e["kind"] == "screen")
        return "screen " + e["event"].get<std::string>() + " " + e["screen"].get<std::string>();
    if (e["kind"] == "request")
        return "request " + e["event"].get<std::string>() + " " +
               (e.contains("status") ? e["status"].dump() : "null");
    return e.dump();
}

TEST_F(Watch, AWatcherSeesWhatHappensInOrder) {
    auto stream = open();
    ASSERT_TRUE(stream);
    const nlohmann::json &accepted = stream->accepted();
    EXPECT_EQ(accepted["kinds"], nlohmann::json::array());
    EXPECT_TRUE(accepted["since"].is_null()); // live only
    EXPECT_EQ(accepted["last"], events::Hub::shared().published());
    EXPECT_EQ(accepted["run"], events::Hub::shared().run());
    happen();
    std::vector<nlohmann::json> got =
        until(*stream, [](auto &e) { return e["kind"] == "screen" && e["event"] == "answered"; });
    std::vector<std::string> seen;
    for (const auto &e : got)
        if (e["kind"] != "log" || e["line"].get<std::string>().rfind("watch test", 0) == 0)
            seen.push_back(brief(e));
    // Requests' "created" has no status: null.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"log watch test: one", "screen shown test-screen",
                                        "request created null", "request ended 9201",
                                        "request deleted 9201", "screen answered test-screen"}));
    for (std::size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i]["seq"], got[i - 1]["seq"].get<std::uint64_t>() + 1);
    EXPECT_EQ(got.back()["by"], "control");
    EXPECT_EQ(got.back()["button"], "ok");
}

TEST_F(Watch, ManyWatchersEachWithTheirKinds) {
    auto all = open();
    auto screens = open({"screen"});
    auto requests_only = open({"request", "no-such-kind"});
    ASSERT_TRUE(all && screens && requests_only);
    EXPECT_EQ(requests_only->accepted()["kinds"], (nlohmann::json{"request", "no-such-kind"}));
    happen();
    auto a = until(*all, [](auto &e) { return e["kind"] == "screen" && e["event"] == "answered"; });
    auto s = until(*screens, [](auto &e) { return e["event"] == "answered"; });
    auto r = until(*requests_only, deleted);
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(r.size(), 3u);
    for (const auto &e : s)
        EXPECT_EQ(e["kind"], "screen");
    for (const auto &e : r)
        EXPECT_EQ(e["kind"], "request");
    // The same events, numbered alike for everyone.
    auto seq_in_all = [&](const nlohmann::json &e) {
        return std::any_of(a.begin(), a.end(), [&](auto &x) { return x == e; });
    };
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), seq_in_all));
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), seq_in_all));
}

TEST_F(Watch, AWatcherThatLeavesIsDroppedAndStoppingEndsTheRest) {
    auto leaving = open();
    auto staying = open();
    ASSERT_TRUE(leaving && staying);
    EXPECT_TRUE(events::watched());
    leaving.reset();
    happen();
    auto got = until(*staying, deleted);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(deleted(got.back()));
    server->stop();
    std::string line;
    Next next;
    while ((next = staying->next(line, 5s)) == Next::event) {
    }
    EXPECT_EQ(next, Next::ended);
    EXPECT_FALSE(events::watched()); // both left the hub
}

// What happened before anybody watched is replayed: from the start of the run, or after a mark
// that `seq` gave; then the stream goes on live. A mark beyond the last event is refused.
TEST_F(Watch, AWatcherFromTheStartOrFromAMarkMissesNothing) {
    const std::uint64_t before = seq();
    happen();
    const std::uint64_t mark = seq();
    EXPECT_GE(mark, before + 6);
    happen();
    auto answered = [](auto &e) { return e["kind"] == "screen" && e["event"] == "answered"; };

    auto from_start = open({"screen"}, 0);
    auto from_mark = open({"screen"}, mark);
    ASSERT_TRUE(from_start && from_mark);
    EXPECT_EQ(from_mark->accepted()["since"], mark);
    std::vector<nlohmann::json> all = until(*from_start, [&](auto &e) {
        return answered(e) && e["seq"].template get<std::uint64_t>() > mark;
    });
    std::vector<nlohmann::json> after = until(*from_mark, answered);
    // The run's screens from its first event: two shown and answered since `before`, the last
    // two after the mark.
    std::vector<std::uint64_t> seqs_all, seqs_after;
    for (const auto &e : all)
        if (e["seq"].get<std::uint64_t>() > before)
            seqs_all.push_back(e["seq"]);
    for (const auto &e : after)
        seqs_after.push_back(e["seq"]);
    ASSERT_EQ(seqs_all.size(), 4u);
    ASSERT_EQ(seqs_after.size(), 2u);
    EXPECT_EQ(seqs_after, std::vector<std::uint64_t>(seqs_all.begin() + 2, seqs_all.end()));
    EXPECT_GT(seqs_after[0], mark);
    EXPECT_LE(seqs_all[1], mark);
    // From the start is from the journal's first event.
    auto everything = open({}, 0);
    ASSERT_TRUE(everything);
    std::string line;
    ASSERT_EQ(everything->next(line, 5s), Next::event);
    EXPECT_EQ(nlohmann::json::parse(line)["seq"], events::Hub::shared().journal().first);
    // Then live: the next screen comes to both.
    happen();
    EXPECT_EQ(until(*from_start, answered).size(), 2u);
    EXPECT_EQ(until(*from_mark, answered).size(), 2u);

    std::string why;
    bool refused = false;
    const std::uint64_t last = seq();
    EXPECT_FALSE(WatchStream::open(dir.path(), {}, &why, &refused, kAnswerTimeout, last + 5));
    EXPECT_TRUE(refused);
    EXPECT_EQ(why, "there is no event " + std::to_string(last + 5) + " yet: the last is " +
                       std::to_string(last));
    auto raw = call_raw(dir.path(),
                        R"({"verb": "watch", "since": -1})"
                        "\n",
                        &why);
    ASSERT_TRUE(raw) << why;
    EXPECT_NE(raw->find("must be an event number"), std::string::npos) << *raw;
}

// Asked for, the stream says when everything up to the last event at the request has been
// replayed: after the replayed events of its kinds, also when none of them is of its kinds.
TEST_F(Watch, TheStreamSaysWhenTheJournalUpToTheRequestHasBeenReplayed) {
    happen();
    for (const std::vector<std::string> &kinds :
         {std::vector<std::string>{"screen"}, std::vector<std::string>{"push"}}) {
        const std::uint64_t last = seq();
        std::string why;
        auto stream = WatchStream::open(dir.path(), kinds, &why, nullptr, kAnswerTimeout, 0, true);
        ASSERT_TRUE(stream) << why;
        std::vector<nlohmann::json> got;
        std::string line;
        while (stream->next(line, 5s) == Next::event) {
            got.push_back(nlohmann::json::parse(line));
            if (got.back().contains("replayed"))
                break;
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (nlohmann::json{{"replayed", last}}));
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i]["kind"], kinds[0]);
            EXPECT_LE(got[i]["seq"].get<std::uint64_t>(), last);
        }
        EXPECT_EQ(got.size() > 1, kinds[0] == "screen");
        // Then live, without another such line.
        happen();
        ASSERT_EQ(stream->next(line, kinds[0] == "screen" ? 5s : 200ms),
                  kinds[0] == "screen" ? Next::event : Next::timeout);
    }
}

// A server that knows the registered kinds refuses a watch of any other, with the list.
TEST_F(Watch, AnUnknownKindIsRefusedByAServerThatKnowsItsKinds) {
    test::TempDir other{"trel-watch-kinds"};
    ServerOptions options;
    options.kinds = {"log", "screen"};
    Server knowing(other.path(), verbs, queue, options);
    std::string why;
    ASSERT_TRUE(knowing.start(&why)) << why;
    bool refused = false;
    EXPECT_FALSE(WatchStream::open(other.path(), {"screen", "sceen"}, &why, &refused));
    EXPECT_TRUE(refused);
    EXPECT_EQ(why, "unknown kind \"sceen\": no piece publishes it (kinds: log, screen)");
    EXPECT_TRUE(WatchStream::open(other.path(), {"screen", "log"}, &why)) << why;
}

// Stopping gives the watchers the events published before it, a backlog of them included.
TEST_F(Watch, StoppingHandsTheLastEventsOut) {
    const std::uint64_t mark = seq();
    auto stream = open({"log"}, mark);
    ASSERT_TRUE(stream);
    for (int i = 0; i < 1000; ++i)
        log_plain("last %d", i);
    server->stop();
    int got = 0;
    std::string line;
    while (stream->next(line, 5s) == Next::event)
        if (nlohmann::json::parse(line)["line"].get<std::string>().rfind("last ", 0) == 0)
            ++got;
    EXPECT_EQ(got, 1000);
}

// A watcher that asked and never reads: publishing goes on at full speed, verbs still answer,
// and when it finally reads it gets a bounded backlog and the count of what it lost, which
// together are all there was.
TEST_F(Watch, AWatcherThatNeverReadsHoldsNothingUpAndStaysBounded) {
    // A small journal, so that it overflows here.
    const events::Limits kept = events::Hub::shared().journal().limits;
    events::Hub::shared().set_limits(events::Limits{256, 1 << 20});
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir.path() / kSocketName).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string request = R"({"verb": "watch", "args": ["log"]})"
                          "\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    // Wait for the server to have made the watcher.
    for (int i = 0; i < 500 && !events::watched(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(events::watched());

    constexpr int kLines = 100000; // some 10 MB of events: far more than a socket holds
    const std::string pad(60, 'x');
    for (int i = 0; i < kLines; ++i)
        log_plain("stalled %d %s", i, pad.c_str());
    std::string why;
    auto echo = call(dir.path(), {{"verb", "echo"}, {"args", {"still here"}}}, &why);
    ASSERT_TRUE(echo) << why;
    EXPECT_EQ((*echo)["result"], "still here");
    log_plain("stalled end");

    // Now read everything there is: the reply, what was written before the socket filled, the
    // server's batch and its queue; the rest was dropped and counted.
    ::shutdown(fd, SHUT_WR);
    std::string text;
    char chunk[65536];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint64_t lines = 0, dropped = 0;
    bool end = false;
    std::string pending;
    while (!end) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        pending.append(chunk, std::size_t(n));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            auto e = nlohmann::json::parse(pending.substr(0, at), nullptr, false);
            pending.erase(0, at + 1);
            if (e.contains("ok"))
                continue; // the reply
            if (e["kind"] == "dropped") {
                dropped += e["count"].get<std::uint64_t>();
                continue;
            }
            std::string line = e["line"];
            if (line.rfind("stalled ", 0) != 0)
                continue;
            ++lines;
            end = line == "stalled end";
        }
    }
    ::close(fd);
    EXPECT_TRUE(end);
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(lines, std::uint64_t(kLines) / 2); // the backlog is bounded, not everything
    // Nothing vanished unreported (other log lines are few and counted in `dropped` too, so
    // this is at least, not exactly).
    EXPECT_GE(lines + dropped, std::uint64_t(kLines) + 1);
    events::Hub::shared().set_limits(kept);
}

} // namespace
} // namespace trel::platform::control
