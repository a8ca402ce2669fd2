// The validation layer itself: its mode from the profile, the line it makes of a detail, the
// frames its checks count, the status at the process's end, and the registry's facts arriving
// from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/trel_codes.hpp"
#include "platform/validation/validation_layer.hpp"
#include "services/qorequest/QoRequestManager.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace validation = platform::validation;
using validation::Check;
using validation::Mode;

// Feeds the layer directly, or through a bare QoRequestManager, without the services. Each test
// starts in warn mode with cleared counters, makes misuses or ends requests, moves time on by
// calling frame(), and then reads seen(), seen_total() and the captured log. Time here is only the
// number of frames, so the limits kLeakFrames and kFreshReadFrames can be met exactly, one frame
// short or one past. Tests that want requests followed must run one frame before ending them.
class Layer : public ::testing::Test {
  protected:
    void SetUp() override {
        validation::reset_for_testing();
        validation::set_mode_for_testing(Mode::warn);
    }
    // The mode and the counters outlive the fixture, so they are put back to off and empty for
    // whatever test runs next in the process.
    void TearDown() override {
        validation::set_mode_for_testing(Mode::off);
        validation::reset_for_testing();
    }
    static void frames(std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            validation::frame();
    }
    // The message of the one validation line, or "" when there is none (and a failure when
    // there are several).
    static std::string only_message(const test::LogCapture &logs) {
        std::string found;
        int n = 0;
        for (const std::string &line : logs.lines())
            if (std::size_t at = line.find(" - validation: "); at != std::string::npos) {
                // Skips the three characters of " - ", so the message starts at "validation:".
                // With several lines the last one is returned, and the expectation below fails.
                found = line.substr(at + 3);
                ++n;
            }
        EXPECT_LE(n, 1) << logs.text();
        return found;
    }
};

// A missing or null setting means warn without complaint. Any other value that is not one of the
// three exact lower-case strings also gives warn, but fills in the problem: "ERROR" and false both
// do.
TEST_F(Layer, TheModeComesFromTheProfile) {
    struct Case {
        const char *profile;
        Mode mode;
        bool problem;
    } cases[] = {
        {"{}", Mode::warn, false},
        {R"({"validation": null})", Mode::warn, false},
        {R"({"validation": "off"})", Mode::off, false},
        {R"({"validation": "warn"})", Mode::warn, false},
        {R"({"validation": "error"})", Mode::error, false},
        {R"({"validation": "ERROR"})", Mode::warn, true},
        {R"({"validation": false})", Mode::warn, true},
        {R"({"validation": {"mode": "error"}})", Mode::warn, true},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        dir.write("device.json", c.profile);
        std::string problem;
        EXPECT_EQ(validation::profile_mode(platform::DeviceProfile(dir.path()), &problem), c.mode)
            << c.profile;
        EXPECT_EQ(!problem.empty(), c.problem) << c.profile << ": " << problem;
        if (c.problem) {
            EXPECT_EQ(problem, "validation must be \"off\", \"warn\" or \"error\"; it is \"warn\"");
        }
    }
}

// The text is put in quotes and limited to 80 bytes, with "..." after the closing cut. Control
// characters and bytes that are not valid UTF-8 become one "?" each, while a whole two-byte
// character stays. In the last row the character takes bytes 80 and 81, so only the 79 letters
// before it are shown.
TEST_F(Layer, ADetailIsCutAndMadePrintable) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"interstital", "\"interstital\""},
        {"tab\there\nand a line", "\"tab?here?and a line\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad \xFF\xC3 bytes", "\"bad ?? bytes\""},
        {std::string(100, 'a'), "\"" + std::string(80, 'a') + "...\""},
        // Cut before the two-byte character that would straddle the limit.
        {std::string(79, 'a') + "\xC3\xA9" + "b", "\"" + std::string(79, 'a') + "...\""},
    };
    for (const Case &c : cases) {
        // A check is told once until the reset, so without this line only the first row would
        // produce a message.
        validation::reset_for_testing();
        test::LogCapture logs;
        validation::misuse_with_text(Check::ad_type_unknown_has, std::string_view(c.text));
        EXPECT_EQ(only_message(logs), "validation: the ad type " + c.shown +
                                          " is neither \"interstitial\" nor \"rewarded\": the "
                                          "answer is the rewarded ad's; pass \"interstitial\" or "
                                          "\"rewarded\"");
    }
    validation::reset_for_testing();
    test::LogCapture logs;
    // A null pointer is shown as (null) without quotes, which tells it apart from a text that
    // reads "(null)".
    validation::misuse_with_text(Check::ad_type_unknown_has, static_cast<const char *>(nullptr));
    EXPECT_NE(only_message(logs).find("the ad type (null) is"), std::string::npos);
}

// Two checks are misused in turn, three times each: six are counted but two lines are logged. The
// details x1 and x2 are counted without being shown, since the line keeps the detail of the first
// misuse.
TEST_F(Layer, EachCheckIsToldOnceAndCountedEachTime) {
    test::LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        validation::misuse(Check::https_before_init);
        validation::misuse_with_text(Check::qofb_param_unknown, "x" + std::to_string(i));
    }
    EXPECT_EQ(validation::seen(Check::https_before_init), 3u);
    EXPECT_EQ(validation::seen(Check::qofb_param_unknown), 3u);
    EXPECT_EQ(validation::seen_total(), 6u);
    EXPECT_EQ(logs.lines().size(), 2u) << logs.text();
    EXPECT_TRUE(logs.contains("\"x0\" is not a parameter")) << "the first one is told";
}

TEST_F(Layer, OffTellsAndCountsNothing) {
    validation::set_mode_for_testing(Mode::off);
    test::LogCapture logs;
    validation::misuse(Check::https_before_init);
    validation::request_ended(1, 201);
    frames(validation::kLeakFrames + 1);
    EXPECT_EQ(validation::seen_total(), 0u);
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// The status changes only when the mode is error, a misuse was seen and the status is 0, 130 or
// 143. Each row gives the mode, whether a misuse happened, the status going in and the one
// expected out.
TEST_F(Layer, TheStatusAtTheEnd) {
    struct Case {
        Mode mode;
        bool misused;
        int status;
        int ends;
    } cases[] = {
        {Mode::error, true, 0, validation::kMisuseStatus},
        {Mode::error, true, 130, validation::kMisuseStatus},
        {Mode::error, true, 143, validation::kMisuseStatus},
        {Mode::error, true, 1, 1},
        {Mode::error, true, 2, 2},
        {Mode::error, true, 134, 134},
        {Mode::error, false, 0, 0},
        {Mode::error, false, 143, 143},
        {Mode::warn, true, 0, 0},
        {Mode::warn, true, 143, 143},
        {Mode::off, true, 0, 0},
    };
    for (const Case &c : cases) {
        validation::reset_for_testing();
        // The misuse is made in warn mode and the row's mode is set afterwards, because off would
        // not count it. That way the off row really has a misuse seen and still keeps its status.
        validation::set_mode_for_testing(Mode::warn);
        test::LogCapture logs;
        if (c.misused)
            validation::misuse(Check::purchase_before_init);
        validation::set_mode_for_testing(c.mode);
        EXPECT_EQ(validation::exit_status(c.status), c.ends)
            << validation::mode_name(c.mode) << " " << c.misused << " " << c.status;
        // The closing line must appear exactly when the status was replaced: the row with 0 in
        // error mode logs it, the row with 1 does not. The text spells out status 3, so it has to
        // change together with kMisuseStatus.
        EXPECT_EQ(logs.contains("trel: validation: 1 misuses of the C interface seen (1 checks): "
                                "the process ends with status 3 instead of " +
                                std::to_string(c.status)),
                  c.ends != c.status)
            << logs.text();
    }
}

// Three requests take three paths: one ends and is kept, one ends with an error and is deleted in
// time, one never ends. Both ways of ending, decPending and setErrorCode, are used.
TEST_F(Layer, ARequestEndedAndNotDeletedIsToldAfterItsFrames) {
    QoRequestManager registry;
    frames(1);
    auto kept = registry.createRequestWithType(codes::qohttps::kRequestType);
    auto deleted = registry.createRequestWithType(codes::qohttps::kRequestType);
    auto pending = registry.createRequestWithType(codes::qohttps::kRequestType);
    kept->decPending();
    deleted->setErrorCode(codes::qohttps::kErrorCode, nullptr);
    test::LogCapture logs;
    // One frame short of the limit nothing may be told yet, and a delete at this point still
    // counts as in time. The single frame that follows reaches the limit for the kept request
    // alone.
    frames(validation::kLeakFrames - 1);
    registry.deleteRequest(deleted->mId());
    EXPECT_EQ(validation::seen_total(), 0u);
    frames(1);
    EXPECT_EQ(validation::seen(Check::qohttps_not_deleted), 1u);
    EXPECT_NE(only_message(logs).find("request " + std::to_string(kept->mId()) + " ended"),
              std::string::npos)
        << logs.text();
    // Long after the limit the total is still 1: the kept request is not told again, and the
    // pending one has no end from which to count frames.
    frames(2 * validation::kLeakFrames);
    EXPECT_EQ(validation::seen_total(), 1u) << "the pending one has not ended";
}

// No frame runs before the request ends, and that is the point: such an end is not followed even
// if frames come later. The other tests call frames(1) first for this reason.
TEST_F(Layer, WithoutAFrameLoopNoRequestIsFollowed) {
    QoRequestManager registry;
    auto request = registry.createRequestWithType(codes::qofb::kSyncRequestType);
    request->setDone(); // in no frame: a unit test, a benchmark, the fuzz target
    frames(validation::kLeakFrames + 1);
    EXPECT_EQ(validation::seen_total(), 0u);
}

TEST_F(Layer, ARequestDeletedBeforeItEndsIsNotFollowed) {
    QoRequestManager registry;
    frames(1);
    // The returned handle keeps the request usable after the registry has dropped it, so setDone
    // can come after the delete. That late end must not start a count nobody could stop, as the
    // request is already deleted.
    auto request = registry.createRequestWithType(codes::skw::kPurchaseRequestType);
    registry.deleteRequest(request->mId());
    request->setDone(); // its holder finishes it unseen
    frames(validation::kLeakFrames + 1);
    EXPECT_EQ(validation::seen_total(), 0u);
}

// Walks the table of codes, so a new request type without a check of its own fails here without
// anyone editing the test.
TEST_F(Layer, EveryKindOfRequestHasItsCheckOfRequestsNeverDeleted) {
    for (const codes::Entry &code : codes::entries) {
        if (code.kind() != codes::Kind::request_type)
            continue;
        // Starts the counters afresh for each type, so the total of 1 below belongs to this type
        // alone.
        validation::reset_for_testing();
        QoRequestManager registry;
        frames(1);
        registry.createRequestWithType(code.number)->setDone();
        frames(validation::kLeakFrames);
        EXPECT_EQ(validation::seen_total(), 1u) << code.family << " " << code.number;
        bool found = false;
        // The check is found by its name, built from the family: a family F needs a check
        // F_not_deleted that names the function F_delete_request.
        for (std::size_t i = 0; i < validation::kCheckCount; ++i) {
            const validation::CheckText &t = validation::text_of(static_cast<Check>(i));
            if (t.name != std::string(code.family) + "_not_deleted")
                continue;
            found = true;
            EXPECT_EQ(validation::seen(static_cast<Check>(i)), 1u) << t.name;
            EXPECT_EQ(t.function, std::string(code.family) + "_delete_request");
            // The advice text contains the number of frames as digits, so changing kLeakFrames
            // without changing the texts fails here.
            EXPECT_NE(t.problem.find(std::to_string(validation::kLeakFrames) + " frames"),
                      std::string::npos)
                << t.problem;
        }
        EXPECT_TRUE(found) << code.family;
    }
}

// A read during an activation may return old values, so it calls for another read once no
// activation is running. If none comes within kFreshReadFrames frames of the end, the check is
// told; a read in the very frame of the end is enough. A read with no activation running calls for
// nothing.
TEST_F(Layer, AReadWhileAnActivationRunsWantsAReadAfterIt) {
    struct Case {
        const char *what;
        std::vector<const char *> steps; // start, end, read, frame, frames (kFreshReadFrames)
        bool told;
    } cases[] = {
        {"read once, during", {"start", "read", "end", "frames"}, true},
        {"read during, and after", {"start", "read", "end", "frame", "read", "frames"}, false},
        {"read during, after in the same frame", {"start", "read", "end", "read", "frames"}, false},
        {"read only after", {"start", "end", "read", "frames"}, false},
        {"read during, not long enough yet", {"start", "read", "end", "frame"}, false},
        {"two activations, read during the first only",
         {"start", "start", "read", "end", "frames", "end", "frames"},
         true},
        {"two activations, read after both",
         {"start", "start", "read", "end", "read", "end", "read", "frames"},
         false},
        {"read before any", {"read", "frames"}, false},
    };
    for (const Case &c : cases) {
        validation::reset_for_testing();
        // The steps are plain words, and a word that matches none of the first four runs
        // kFreshReadFrames frames.
        for (std::string step : c.steps) {
            if (step == "start")
                validation::activation_started(7);
            else if (step == "end")
                validation::activation_ended();
            else if (step == "read")
                validation::remote_config_read(Check::rc_keys_during_activation);
            else if (step == "frame")
                frames(1);
            else
                frames(validation::kFreshReadFrames);
        }
        EXPECT_EQ(validation::seen(Check::rc_keys_during_activation), c.told ? 1u : 0u) << c.what;
    }
}

// The registry tells ends from the threads that end requests, while the game deletes them on
// its own; a request deleted before the frames pass is never told, whichever came first.
TEST_F(Layer, EndsFromOtherThreadsAndDeletesOnTheMainOne) {
    QoRequestManager registry;
    frames(1);
    constexpr int kRequests = 2000;
    std::vector<QoRequestManager::Request> requests;
    // All requests are made before the threads start, so the vector no longer changes while the
    // threads index it, and its handles keep each request alive after the registry deletes it.
    for (int i = 0; i < kRequests; ++i)
        requests.push_back(registry.createRequestWithType(codes::qocloud::kWriteRequestType));
    std::atomic<int> next{0};
    std::vector<std::thread> enders;
    for (int t = 0; t < 4; ++t)
        enders.emplace_back([&] {
            // fetch_add hands each index to one thread only, so every request is ended exactly
            // once. A thread stops when it draws an index of 2000 or more.
            for (int i; (i = next.fetch_add(1)) < kRequests;)
                requests[i]->decPending();
        });
    // Runs while the threads are still ending requests, so for any one of them the delete may come
    // before or after the end.
    for (const auto &r : requests)
        registry.deleteRequest(r->mId());
    // Every end must have been reported before the frames are counted; a thread still running
    // would also be using the registry and the vector while they are destroyed.
    for (std::thread &t : enders)
        t.join();
    frames(validation::kLeakFrames + 1);
    EXPECT_EQ(validation::seen_total(), 0u);
}

} // namespace
} // namespace trel
