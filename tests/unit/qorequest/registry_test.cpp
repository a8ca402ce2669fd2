/*
 * Checks how a request reports its state through the registry as one integer: 1 while pending, 0
 * once done, its own code after an error, and -1 for an id the registry does not hold. A request
 * ends through its own methods or through registry marks that pick requests by type or by extra
 * text. Ids come from one counter shared by the managers, so the tests compare ids with one
 * another and not with fixed numbers. The thread test lets finishing, polling and creating overlap
 * on one registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/qorequest/QoRequestManager.hpp"

namespace trel {
namespace {

// Messages and extra texts are handed over as shared read-only strings. Tests that want no message
// pass nullptr directly, since a null s could not be made into a string here.
auto text(const char *s) {
    return std::make_shared<const std::string>(s);
}

TEST(RequestIds, ComeFromOneCounterAcrossManagersAndAreNeverReused) {
    QoRequestManager a, b;
    int first = a.createRequestWithType(601)->mId();
    int second = b.createRequestWithType(201)->mId();
    // The difference is exactly 1 only while nothing else in the process makes a request between
    // the two calls.
    EXPECT_EQ(second, first + 1);
    a.deleteRequest(first);
    // The next id is above second even though first has just been freed, so a stale id held by a
    // caller cannot come to mean a newer request.
    EXPECT_GT(a.createRequestWithType(601)->mId(), second);
    EXPECT_EQ(QoRequest::keyForId(7), "7");
    EXPECT_EQ(QoRequest::keyForId(-1), "-1");
    EXPECT_EQ(a.find(second), nullptr) << "each registry holds only its own requests";
}

TEST(RequestStatus, FollowsThePendingCountThenTheErrorCode) {
    QoRequestManager m;
    auto r = m.createRequestWithType(301);
    // The rows are successive steps on this one request, not separate cases. The pending count
    // goes 1, 2, 1, 0, 0, -3, 2 and then 0 through the error, so moving or inserting a row changes
    // what the later rows must expect.
    struct Case {
        const char *what;
        void (*apply)(QoRequest &);
        int status;
    } cases[] = {
        {"new request is pending", [](QoRequest &) {}, 1},
        {"incPending stays pending", [](QoRequest &q) { q.incPending(); }, 1},
        {"one decPending of two stays pending", [](QoRequest &q) { q.decPending(); }, 1},
        {"last decPending finishes", [](QoRequest &q) { q.decPending(); }, 0},
        {"decPending at 0 stays at 0", [](QoRequest &q) { q.decPending(); }, 0},
        {"negative pending count reads -1", [](QoRequest &q) { q.setPending(-3); }, -1},
        {"pending again", [](QoRequest &q) { q.setPending(2); }, 1},
        {"error finishes with its code", [](QoRequest &q) { q.setErrorCode(9301, nullptr); }, 9301},
        {"setDone keeps the error code", [](QoRequest &q) { q.setDone(); }, 9301},
    };
    for (const Case &c : cases) {
        c.apply(*r);
        EXPECT_EQ(m.getRequestStatus(r->mId()), c.status) << c.what;
    }
    // The count was 2 before the error row. Ending a request clears the whole count instead of
    // taking one off it.
    EXPECT_EQ(r->mPending(), 0);
}

TEST(RequestStatus, UnregisteredIdsReadMinusOne) {
    QoRequestManager m;
    auto r = m.createRequestWithType(101);
    // The list covers zero, both ends of int and ids not handed out yet. The lowest int is written
    // as a subtraction because 2147483648 does not fit an int literal before the minus sign
    // applies.
    for (int id : {0, -1, -2147483647 - 1, r->mId() + 1, r->mId() + 100000, 2147483647})
        EXPECT_EQ(m.getRequestStatus(id), -1) << id;
    QoRequest loose(101); // made outside any registry
    // Having an id is not enough: the status is looked up among the requests this registry holds.
    EXPECT_EQ(m.getRequestStatus(loose.mId()), -1);
}

TEST(RequestStatus, FailedRequestReadsItsCodeUntilDeleted) {
    QoRequestManager m;
    auto r = m.createRequestWithType(601);
    r->setErrorCode(9601, text("no products"));
    // Reading the code does not use it up. It stays until deleteRequest, so a script may poll as
    // often as it likes.
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(m.getRequestStatus(r->mId()), 9601);
    EXPECT_EQ(*r->mErrorMsg(), "no products");
    m.deleteRequest(r->mId());
    EXPECT_EQ(m.getRequestStatus(r->mId()), -1);
    m.deleteRequest(r->mId()); // again: ignored
    // Ids that no request can have are ignored just like an id that is already gone.
    m.deleteRequest(0);
    m.deleteRequest(-5);
    EXPECT_EQ(m.size(), 0u);
}

TEST(RequestStatus, DeleteThenLateCompletionStaysInvisible) {
    QoRequestManager m;
    auto held = m.createRequestWithType(201); // what a completion handler keeps
    int id = held->mId();
    m.deleteRequest(id);
    // The shared pointer keeps the object alive after the delete, so a late completion writes to
    // valid memory. None of these calls puts the request back into the registry.
    held->decPending();
    held->setErrorCode(9201, text("code:-1 url:x"));
    held->setDone();
    EXPECT_EQ(m.getRequestStatus(id), -1);
    held.reset();
    EXPECT_EQ(m.getRequestStatus(id), -1);
}

TEST(RequestMarks, ByTypeReachEveryUndeletedRequestOfTheType) {
    QoRequestManager m;
    auto sync1 = m.createRequestWithType(601);
    auto sync2 = m.createRequestWithType(601);
    auto failed = m.createRequestWithType(601);
    auto other = m.createRequestWithType(608);
    // Failed before the mark on purpose: the done mark covers this type too and must leave the
    // 9601 in place.
    failed->setErrorCode(9601, nullptr);

    m.markRequestsDoneByType(601);
    EXPECT_EQ(m.getRequestStatus(sync1->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(sync2->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(failed->mId()), 9601) << "done keeps a failure";
    EXPECT_EQ(m.getRequestStatus(other->mId()), 1);

    m.markRequestsErrorByType(608, 9608, text("restore failed"));
    EXPECT_EQ(m.getRequestStatus(other->mId()), 9608);
    EXPECT_EQ(*other->mErrorMsg(), "restore failed");
    EXPECT_EQ(m.getRequestStatus(sync1->mId()), 0);
}

// A type marked done again and again, as the store ends each catalogue sync: every time, each
// request of the type still pending ends, whenever it was made, and only those of the type.
TEST(RequestMarks, ByTypeAgainReachesWhatWasMadeSinceAndNothingElse) {
    QoRequestManager m;
    auto first = m.createRequestWithType(601);
    m.markRequestsDoneByType(601);
    EXPECT_EQ(m.getRequestStatus(first->mId()), 0);

    auto second = m.createRequestWithType(601);
    auto other = m.createRequestWithType(608);
    auto deleted = m.createRequestWithType(601);
    m.deleteRequest(deleted->mId());
    m.markRequestsErrorByType(601, 9601, text("sync failed"));
    EXPECT_EQ(m.getRequestStatus(second->mId()), 9601);
    EXPECT_EQ(m.getRequestStatus(first->mId()), 9601) << "an error mark reaches ended ones too";
    // The count is still the 1 it was created with, although its type was marked with an error
    // after the delete.
    EXPECT_EQ(deleted->mPending(), 1) << "a deleted request is out of the registry's reach";

    // Many made, ended one by one and deleted between two marks (the kept ids are pruned),
    // and one still pending among them: the next mark ends it.
    std::vector<QoRequestManager::Request> kept;
    // Of these 500 requests, 499 fail and are deleted at once. Number 250 stays registered and
    // pending, with ids made both before and after it that no longer exist, so pruning must not
    // lose it.
    for (int i = 0; i < 500; ++i) {
        auto r = m.createRequestWithType(601);
        if (i == 250) {
            kept.push_back(r);
            continue;
        }
        r->setErrorCode(9601, nullptr);
        m.deleteRequest(r->mId());
    }
    auto last = m.createRequestWithType(601);
    m.markRequestsDoneByType(601);
    EXPECT_EQ(m.getRequestStatus(kept[0]->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(last->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(second->mId()), 9601) << "done keeps a failure";
    EXPECT_EQ(m.getRequestStatus(other->mId()), 1);
    m.markRequestsDoneByType(601);
    EXPECT_EQ(m.getRequestStatus(kept[0]->mId()), 0);
    // The five are first, second, other, the one kept from the loop, and last. Marks end requests
    // but leave them registered.
    EXPECT_EQ(m.size(), 5u);
}

TEST(RequestMarks, PendingOnlyErrorLeavesFinishedRequestsAlone) {
    QoRequestManager m;
    auto earned = m.createRequestWithType(701);
    auto showing = m.createRequestWithType(701);
    earned->setDone();
    // This mark looks at the pending count first, so the request that already ended in success
    // keeps its 0.
    m.markPendingRequestsErrorByType(701, 9702, text("Ad early close"));
    EXPECT_EQ(m.getRequestStatus(earned->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(showing->mId()), 9702);
    m.markRequestsErrorByType(701, 9501, nullptr);
    EXPECT_EQ(m.getRequestStatus(earned->mId()), 9501)
        << "a plain error mark turns success into failure";
}

TEST(RequestMarks, ByExtraTextMatchOnlyThatText) {
    QoRequestManager m;
    auto coins = m.createRequestWithType(602);
    coins->setExtraMsg(text("com.game.coins"));
    auto gems = m.createRequestWithType(602);
    gems->setExtraMsg(text("com.game.gems"));
    // This one is left with no extra text at all, while the next has one set. The marks below must
    // tell the two apart.
    auto bare = m.createRequestWithType(602);
    auto empty = m.createRequestWithType(602);
    empty->setExtraMsg(text(""));

    m.markRequestsDoneByExtra("com.game.coins");
    EXPECT_EQ(m.getRequestStatus(coins->mId()), 0);
    EXPECT_EQ(m.getRequestStatus(gems->mId()), 1);
    EXPECT_EQ(m.getRequestStatus(bare->mId()), 1);

    m.markRequestsDoneByExtra("");
    EXPECT_EQ(m.getRequestStatus(bare->mId()), 1) << "no extra text never matches";
    EXPECT_EQ(m.getRequestStatus(empty->mId()), 0);

    m.markRequestsErrorByExtra("com.game.gems", 9602, text("cancelled"));
    EXPECT_EQ(m.getRequestStatus(gems->mId()), 9602);
    EXPECT_EQ(m.size(), 4u) << "marks never remove";
}

TEST(RequestMarks, MatchingNothingChangesNothing) {
    QoRequestManager m;
    auto r = m.createRequestWithType(401);
    m.markRequestsDoneByType(402);
    // 400 and 402 are the neighbours of the request's type 401, so a match by range or prefix
    // instead of by equality would show here.
    m.markRequestsErrorByType(400, 9999, nullptr);
    m.markRequestsDoneByExtra("x");
    EXPECT_EQ(m.getRequestStatus(r->mId()), 1);
}

// A poll on another thread must never read a failure as a success: the code is in place
// before the pending count drops. Run under ThreadSanitizer as well.
TEST(RequestThreads, CompletionsOnOtherThreadsAreSeenWhole) {
    QoRequestManager m;
    constexpr int kRequests = 2000;
    std::vector<QoRequestManager::Request> requests;
    for (int i = 0; i < kRequests; ++i)
        requests.push_back(m.createRequestWithType(302));
    std::atomic<bool> wrong{false};
    // The vector is filled before the threads start and not changed afterwards, so finisher and
    // poller can read it without a lock. What they contend for is the state inside the requests.
    std::thread finisher([&] {
        for (int i = 0; i < kRequests; ++i)
            requests[i]->setErrorCode(9301, nullptr);
    });
    std::thread poller([&] {
        for (int round = 0; round < 20; ++round)
            for (const auto &r : requests) {
                int s = m.getRequestStatus(r->mId());
                // A 0 here would mean that the pending count reached zero before the error code
                // could be seen, which a script would take for success.
                if (s != 1 && s != 9301)
                    wrong = true;
            }
    });
    std::thread creator([&] { // the table grows while others read and finish
        for (int i = 0; i < 5000; ++i)
            m.deleteRequest(m.createRequestWithType(999)->mId());
    });
    // The threads use locals of this test by reference, so they must be joined before those go out
    // of scope, and before the final statuses are read.
    finisher.join();
    poller.join();
    creator.join();
    EXPECT_FALSE(wrong.load());
    for (const auto &r : requests)
        EXPECT_EQ(m.getRequestStatus(r->mId()), 9301);
}

TEST(RequestShared, IsOneInstance) {
    EXPECT_EQ(&QoRequestManager::shared(), &QoRequestManager::shared());
}

} // namespace
} // namespace trel
