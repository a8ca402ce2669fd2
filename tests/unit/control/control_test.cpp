// Device control: the socket server, what it takes and what it refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/control/client.hpp"
#include "platform/control/server.hpp"
#include "platform/core/dispatch.hpp"
#include "support/test_support.hpp"

namespace trel::platform::control {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A server over a private queue that a "game loop" thread drains, as frames would.
struct Control : ::testing::Test {
    test::TempDir dir{"trel-control"};
    Verbs verbs;
    MainQueue queue;
    std::atomic<bool> frames{true};
    // Written by the loop thread and read inside the echo verb, which uses it to prove that it
    // runs on the thread draining the queue. It is atomic because other threads may read it while
    // a loop starts.
    std::atomic<std::thread::id> mainThread;
    std::thread loop;
    std::unique_ptr<Server> server;

    // The verb is added and the loop is running before the server starts, so a request can be
    // answered from the first moment. The limits of 300 ms keep the tests that wait for a time-out
    // short.
    void SetUp() override {
        verbs.add(Verb{"echo", "TEXT", "says it back", [this](const std::vector<std::string> &a) {
                           expect_args(a, 1, 1, "echo TEXT");
                           EXPECT_EQ(std::this_thread::get_id(), mainThread.load());
                           return nlohmann::json(a[0]);
                       }});
        loop = std::thread([this] {
            mainThread = std::this_thread::get_id();
            while (frames) {
                queue.drain();
                std::this_thread::sleep_for(1ms);
            }
        });
        server = start(dir.path(), Server::Options{300ms, 300ms, {}});
    }
    void TearDown() override {
        // The server goes first, while the loop still drains the queue, so a request in progress
        // can finish. The flag must be cleared before the join, or the loop would never end.
        server.reset();
        frames = false;
        loop.join();
    }
    std::unique_ptr<Server> start(const fs::path &folder, Server::Options options) {
        auto s = std::make_unique<Server>(folder, verbs, queue, options);
        std::string why;
        EXPECT_TRUE(s->start(&why)) << why;
        return s;
    }
    // An empty folder means the fixture's own. Without a reply the test is marked as failed and a
    // null value is returned, so the caller's comparison fails too instead of reading an empty
    // optional.
    nlohmann::json ask(const nlohmann::json &request, const fs::path &folder = {}) {
        std::string why;
        auto reply = call(folder.empty() ? dir.path() : folder, request, &why);
        EXPECT_TRUE(reply) << why;
        return reply ? *reply : nlohmann::json();
    }
    // Parsing without exceptions turns bad text into a value that is not an object. A reply
    // without "ok" counts as no error, so only an explicit false yields the error text.
    static std::string error_of(const std::optional<std::string> &raw) {
        if (!raw)
            return "(no reply)";
        auto reply = nlohmann::json::parse(*raw, nullptr, false);
        if (!reply.is_object() || reply.value("ok", true))
            return "(not an error: " + *raw + ")";
        return reply.value("error", "");
    }
};

TEST_F(Control, AVerbRunsOnTheMainQueueAndAnswers) {
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"hello"}}}),
              nlohmann::json::parse(R"({"ok": true, "result": "hello"})"));
    auto help = ask({{"verb", "help"}, {"args", {"echo"}}});
    EXPECT_EQ(help["result"]["usage"], "TEXT");
    struct stat st {};
    // The path must be a socket with mode 0600, which lets its owner connect and keeps other users
    // out.
    ASSERT_EQ(::stat((dir.path() / kSocketName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Control, BadRequestsGetAnErrorAndTheServerGoesOn) {
    struct Case {
        std::string bytes;
        const char *error;
    } cases[] = {
        {"{not json\n", "the request is not JSON"},
        {"[1, 2]\n", "a request is {\"verb\": text"},
        {R"({"verb": 7})"
         "\n",
         "a request is {\"verb\": text"},
        {R"({"verb": "nope"})"
         "\n",
         "unknown verb \"nope\""},
        {R"({"verb": "echo"})"
         "\n",
         "usage: echo TEXT"},
        {R"({"verb": "echo", "args": ["a", "b"]})"
         "\n",
         "usage: echo TEXT"},
        {R"({"verb": "echo", "args": [1]})"
         "\n",
         "\"args\" must be a list of texts"},
        {R"({"verb": "echo", "args": "a"})"
         "\n",
         "\"args\" must be a list of texts"},
        {std::string(kMaxRequestBytes + 10, ' ') + "\n", "request too large"},
        {std::string("{\"verb\": \"echo\", \"args\": [\"\xff\xfe\"]}\n"),
         "the request is not JSON"},
        // Nested without end, within the size limit.
        {"{\"verb\": \"echo\", \"args\": " + std::string(30'000, '[') + std::string(30'000, ']') +
             "}\n",
         "the request is nested deeper than 256 levels"},
    };
    // The cases need only contain the expected text, as some messages carry more after it. The
    // lists nested 30,000 deep stay within the size limit but far exceed 256 levels, so the depth
    // is refused by its own rule. The request after the loop shows that none of this stopped the
    // server.
    for (const Case &c : cases) {
        std::string why;
        std::string error = error_of(call_raw(dir.path(), c.bytes, &why));
        EXPECT_NE(error.find(c.error), std::string::npos)
            << error << " for " << c.bytes.substr(0, 60);
    }
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"still here"}}})["result"], "still here");
}

TEST_F(Control, AClientThatSaysNothingIsClosed) {
    std::string why;
    // Connected, sends nothing, keeps its end open: the server hangs up after its read timeout.
    auto start = std::chrono::steady_clock::now();
    // An empty reply is not a missing one: the connection worked and the server closed it without
    // writing. The 5 s bound is far above the 300 ms limit, so a busy machine does not fail the
    // test.
    auto reply = call_raw(dir.path(), "", &why, /*close_writing=*/false);
    ASSERT_TRUE(reply) << why;
    EXPECT_EQ(*reply, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"x"}}})["result"], "x");
}

TEST_F(Control, ManyClientsAtOnce) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    // Each client sends its own number and counts only if the same number returns, so replies that
    // reached the wrong client would lower the total.
    for (int i = 0; i < 100; ++i)
        clients.emplace_back([&, i] {
            std::string why;
            auto reply = call(dir.path(), {{"verb", "echo"}, {"args", {std::to_string(i)}}}, &why);
            if (reply && (*reply)["result"] == std::to_string(i))
                ++answered;
        });
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 100);
}

TEST_F(Control, AVerbThatNeverRunsIsAnsweredWithATimeOut) {
    // With the loop ended nothing drains the queue, so the echo task waits there and the server
    // has to answer without it.
    frames = false; // the game's loop stopped
    loop.join();
    std::string why;
    auto reply = call(dir.path(), {{"verb", "echo"}, {"args", {"x"}}}, &why);
    ASSERT_TRUE(reply) << why;
    EXPECT_NE(reply->value("error", "").find("did not answer in time"), std::string::npos);
    // TearDown joins the loop, and joining a thread that was already joined throws, so a new one
    // is started. It also records its own id, so an echo still in the queue passes its thread
    // check.
    frames = true;
    loop = std::thread([this] {
        mainThread = std::this_thread::get_id();
        while (frames) {
            queue.drain();
            std::this_thread::sleep_for(1ms);
        }
    });
}

TEST_F(Control, OneServerPerFolderAndItsSocketGoesWithIt) {
    // The folder already has a live server, so the second must refuse to start and leave the first
    // one's socket working.
    Server second(dir.path(), verbs, queue);
    std::string why;
    EXPECT_FALSE(second.start(&why));
    EXPECT_NE(why.find("in use by another trel"), std::string::npos) << why;
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"x"}}})["result"], "x") << "not stolen";

    server->stop();
    EXPECT_FALSE(fs::exists(dir.path() / kSocketName));
    auto reply = call(dir.path(), {{"verb", "echo"}}, &why);
    EXPECT_FALSE(reply);
    EXPECT_NE(why.find("no trel is running for the device folder"), std::string::npos) << why;
}

TEST_F(Control, ASocketLeftBehindIsReplacedAndLongFolderPathsWork) {
    server.reset();
    // A socket file that nobody listens on, as a killed trel leaves it.
    {
        // Closing a bound socket does not remove its file, so this leaves a path that exists but
        // refuses connections. The new server must tell that from a live one and take the path
        // over.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      (dir.path() / kSocketName).c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    }
    server = start(dir.path(), {});
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"again"}}})["result"], "again");

    // A Unix socket address has a small fixed space for its path, and two names of 120 characters
    // exceed it. The server and the client both have to reach such a folder, so the request goes
    // through the deep path as well.
    fs::path deep = dir.path() / std::string(120, 'd') / std::string(120, 'e');
    ASSERT_GT((deep / kSocketName).string().size(), sizeof(sockaddr_un::sun_path));
    auto far = start(deep, {});
    EXPECT_EQ(ask({{"verb", "echo"}, {"args", {"far"}}}, deep)["result"], "far");
}

} // namespace
} // namespace trel::platform::control
