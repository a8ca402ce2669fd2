// The request registry's events: created, ended with the status a poll reads, deleted; and
// nothing for a request that is no longer registered; kept with nobody watching.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "platform/events/events.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {
namespace {

using platform::events::Hub;

// "event status" of each request event taken, for one id.
std::vector<std::string> request_events(platform::events::Watcher &w, int id) {
    std::string text;
    w.take(text);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto e = nlohmann::json::parse(line);
        EXPECT_EQ(e["kind"], "request");
        EXPECT_EQ(e["piece"], "requests");
        if (e["id"] != id)
            continue;
        EXPECT_EQ(e["type"], 201);
        EXPECT_EQ(e["family"], "https");
        out.push_back(e["event"].get<std::string>() +
                      (e.contains("status") ? " " + e["status"].dump() : ""));
    }
    return out;
}

TEST(RequestEvents, CreatedEndedDeleted) {
    auto msg = std::make_shared<const std::string>("code:7 url:x");
    struct Case {
        const char *name;
        std::function<void(QoRequestManager &, QoRequest &)> finish;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {"done", [](auto &, QoRequest &r) { r.setDone(); }, {"created", "ended 0", "deleted 0"}},
        {"failed",
         [&](auto &, QoRequest &r) { r.setErrorCode(9201, msg); },
         {"created", "ended 9201", "deleted 9201"}},
        {"two steps",
         [](auto &, QoRequest &r) {
             r.incPending();
             r.decPending();
             r.decPending();
             r.decPending(); // already 0: nothing more
         },
         {"created", "ended 0", "deleted 0"}},
        {"done, then failed by type",
         [&](QoRequestManager &m, QoRequest &r) {
             r.setDone();
             m.markRequestsErrorByType(201, 9201, msg);
             m.markRequestsDoneByType(201); // keeps the failure: nothing new
         },
         {"created", "ended 0", "ended 9201", "deleted 9201"}},
        {"still pending", [](auto &, QoRequest &) {}, {"created", "deleted 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QoRequestManager m;
        auto w = Hub::shared().watch({"request"}, {});
        auto r = m.createRequestWithType(201);
        c.finish(m, *r);
        m.deleteRequest(r->mId());
        // Its completion after the delete is seen by nobody.
        r->setErrorCode(9999, msg);
        EXPECT_EQ(request_events(*w, r->mId()), c.want);
    }
}

// Requests ended on another thread while the game polls and deletes each one the moment it
// reads its end: the poll may see the end before the ending thread has told it, and the events
// must still come as they happened, each request's end told once and before its delete.
TEST(RequestEvents, AnEndSeenByThePollIsToldBeforeTheDelete) {
    auto msg = std::make_shared<const std::string>("code:7 url:x");
    QoRequestManager m;
    auto w = Hub::shared().watch({"request"}, {});
    constexpr int kRounds = 20, kPerRound = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<QoRequestManager::Request> made;
        for (int i = 0; i < kPerRound; ++i)
            made.push_back(m.createRequestWithType(201));
        std::thread ender([&] {
            for (auto &r : made)
                r->setErrorCode(9201, msg);
        });
        for (auto &r : made) {
            while (m.getRequestStatus(r->mId()) == 1)
                std::this_thread::yield();
            m.deleteRequest(r->mId());
        }
        ender.join();
        std::string text;
        w->take(text);
        std::map<int, std::vector<std::string>> seen;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            auto e = nlohmann::json::parse(line);
            ASSERT_NE(e["kind"], "dropped");
            seen[e["id"].get<int>()].push_back(e["event"].get<std::string>() + " " +
                                               e.value("status", nlohmann::json()).dump());
        }
        for (auto &r : made)
            EXPECT_EQ(seen[r->mId()],
                      (std::vector<std::string>{"created null", "ended 9201", "deleted 9201"}))
                << "request " << r->mId();
    }
}

// With nobody watching the events are kept all the same: a reader that comes after the request
// is gone reads its whole life from the journal.
TEST(RequestEvents, KeptWithNobodyWatching) {
    const std::uint64_t mark = Hub::shared().published();
    QoRequestManager m;
    auto r = m.createRequestWithType(201);
    r->setDone();
    const int id = r->mId();
    m.deleteRequest(id);
    EXPECT_FALSE(Hub::shared().watched());
    auto w = Hub::shared().watch({"request"}, {}, mark);
    EXPECT_EQ(request_events(*w, id),
              (std::vector<std::string>{"created", "ended 0", "deleted 0"}));
}

} // namespace
} // namespace trel
