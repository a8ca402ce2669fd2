// trelctl settle's waiting, over looks the test gives: what it prints once settled, what it
// names at its time-out, and how it ends when a look fails.
#include "tools/trelctl/settle_command.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace trelctl {
namespace {

// Feeds settle_until scripted replies in place of a running device and checks the exit status,
// output and error text it returns. A test queues JSON replies in Looks, hands over the function
// from look() with a pause callback, and reads the SettleOutcome. That function captures the Looks
// object by pointer, so the object must outlive the call. The failure test supplies its own lambda
// instead, since Looks can't report a failed look.
struct Looks {
    std::deque<nlohmann::json> answers;
    int asked = 0;
    SettleLook look() {
        return [this](int &, std::string &) -> std::optional<nlohmann::json> {
            ++asked;
            nlohmann::json next = answers.front();
            // The last reply stays queued, so any further look gets it again. The queue needs at
            // least one reply before the first look, as front() on an empty deque is undefined.
            if (answers.size() > 1)
                answers.pop_front();
            return next;
        };
    }
};

nlohmann::json busy(std::vector<std::string> busy, std::vector<std::string> due = {}) {
    return {{"settled", false},
            {"clock", "running"},
            {"busy", busy},
            {"due", due},
            {"waiting", nlohmann::json::array()}};
}

TEST(Settle, OnceSettledItPrintsWhatItWaitedForEachOnceAndWhatWaitsForAPerson) {
    Looks looks;
    // The main queue goes from 2 tasks to 1 and the ad load from 20 ms to 3 ms, yet the output
    // below names each once, in the wording first seen. The transfer joins at the second look and
    // so comes last.
    looks.answers = {
        busy({"core: the main queue (2 tasks)"}, {"ads: the load of a rewarded ad (due in 20 ms)"}),
        busy({"core: the main queue (1 task)", "urlloading: 1 transfer"},
             {"ads: the load of a rewarded ad (due in 3 ms)"}),
        {{"settled", true},
         {"clock", "stopped"},
         {"busy", nlohmann::json::array()},
         {"due", nlohmann::json::array()},
         {"waiting", {"application: the purchase-sheet screen, answered by hand"}},
         {"next_timer",
          {{"at", "2030-01-01T00:00:02.000Z"}, {"owner", "store"}, {"what", "a renewal"}}}},
    };
    int pauses = 0;
    SettleOutcome got = settle_until(looks.look(), std::chrono::seconds(10), [&] { ++pauses; });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(looks.asked, 3);
    // Three looks have two pauses between them; the settled one is not followed by another.
    EXPECT_EQ(pauses, 2);
    // The elapsed milliseconds differ from run to run, so the exact comparison starts just after
    // the number.
    const std::string rest = got.out.substr(got.out.find(" ms (the clock is stopped)\n"));
    EXPECT_EQ(rest, " ms (the clock is stopped)\n"
                    "waited for: core: the main queue (2 tasks); ads: the load of a rewarded ad "
                    "(due in 20 ms); urlloading: 1 transfer\n"
                    "waiting for a person: application: the purchase-sheet screen, answered by "
                    "hand\n"
                    "next timer: store: a renewal at 2030-01-01T00:00:02.000Z\n");
    EXPECT_EQ(got.out.rfind("settled in ", 0), 0u) << got.out;
}

TEST(Settle, SettledAtOnceWaitedForNothing) {
    Looks looks;
    // Leaves out busy, due, waiting and next_timer altogether: a settled reply must be readable
    // without them.
    looks.answers = {{{"settled", true}, {"clock", "running"}}};
    SettleOutcome got = settle_until(looks.look(), std::chrono::seconds(1), [] {});
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find("(the clock runs)\nwaited for: nothing\n"), std::string::npos)
        << got.out;
    EXPECT_EQ(got.out.find("next timer"), std::string::npos);
}

TEST(Settle, AtItsTimeOutItEndsOneWithOneLineNamingWhatIsStillBusy) {
    Looks looks;
    looks.answers = {busy({"cloudkv: the cloud's exchange with its account"},
                          {"ads: the SDK's start (due now)"})};
    // Even with a limit of zero a look is taken first, or the error could not name what is busy.
    SettleOutcome got = settle_until(looks.look(), std::chrono::seconds(0), [] {});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "trelctl: settle: not settled within 0 s; still busy: cloudkv: the "
                       "cloud's exchange with its account; ads: the SDK's start (due now)\n");
}

TEST(Settle, ALookThatFailsEndsWithItsStatusAndLine) {
    struct Case {
        int status;
        const char *why;
    } cases[] = {{3, "no trel is running for the device folder /d"},
                 {1, "unknown verb \"settle\""}};
    for (const Case &c : cases) {
        // The look reports failure by returning nullopt after filling both out-parameters; its
        // status must come through unchanged, so 3 ends as 3 and not as a general 1.
        auto look = [&](int &status, std::string &why) -> std::optional<nlohmann::json> {
            status = c.status;
            why = c.why;
            return std::nullopt;
        };
        SettleOutcome got = settle_until(look, std::chrono::seconds(10), [] {});
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.err, "trelctl: " + std::string(c.why) + "\n");
        EXPECT_EQ(got.out, "");
    }
}

} // namespace
} // namespace trelctl
