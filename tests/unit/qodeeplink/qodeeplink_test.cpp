// Universal links through the application delegate.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/application/sandbox_application.hpp"
#include "services/qodeeplink/QoDeepLink.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::kActivityTypeBrowsingWeb;
using platform::UserActivity;

// Log lines are counted by signature and text together. This signature picks out what the service
// logs while it handles an activity, apart from the line that initialize() logs under its own
// signature.
constexpr const char *kSig = QoDeepLink::kContinueSignature;

// The service is built on app, so app is declared first and outlives it. The service is made but
// not initialised here, which leaves each test to choose when it takes the delegate's place.
// GoogleTest builds a new fixture for each test, so no link, filter or captured line carries over.
struct DeepLink : ::testing::Test {
    platform::SandboxApplication app;
    std::shared_ptr<QoDeepLink> service = QoDeepLink::make(app);
    test::LogCapture log;

    // False can mean that no activity could be made of the URL or that the delegate declined it.
    // The expectation inside fails the test in the first case, so callers can read false as
    // declined.
    bool open(const std::string &url) {
        auto activity = platform::universal_link_activity(url);
        EXPECT_TRUE(activity) << url;
        return activity && app.continueUserActivity(*activity);
    }
};

TEST_F(DeepLink, NothingBeforeTheFirstLinkAndNothingBeforeInitialisation) {
    EXPECT_STREQ(service->getDeepLink(), "");
    EXPECT_EQ(service->getDeepLinkEpoch(), 0);
    EXPECT_FALSE(open("https://example.com/a")) << "the windowing library's delegate";
    EXPECT_STREQ(service->getDeepLink(), "");
}

TEST_F(DeepLink, InitialiseTakesTheDelegatesPlaceAndKeepsThePreviousOne) {
    // Taken before initialize(), because app.delegate() gives the service from then on.
    auto windowing = app.delegate();
    EXPECT_TRUE(service->initialize());
    EXPECT_TRUE(service->getStatus());
    EXPECT_EQ(app.delegate().get(), service.get());
    EXPECT_EQ(service->delegate(), windowing);
    EXPECT_EQ(log.count("_Bool qodeeplink_initialize(void)", "qodeeplink initialized"), 1);

    service->initialize(); // again: the service finds itself in place
    EXPECT_EQ(service->delegate().get(), service.get());
}

TEST_F(DeepLink, TheFilterDecidesWhichLinkIsKept) {
    service->initialize();
    // The epoch is in whole seconds, so it is held between two clock readings instead of being
    // compared with one.
    std::time_t before = std::time(nullptr);
    EXPECT_TRUE(open("https://example.com/level/1?x=1")); // the empty filter takes any
    EXPECT_STREQ(service->getDeepLink(), "https://example.com/level/1?x=1");
    EXPECT_GE(service->getDeepLinkEpoch(), static_cast<int>(before));
    EXPECT_LE(service->getDeepLinkEpoch(), static_cast<int>(std::time(nullptr)));
    EXPECT_EQ(log.count(kSig, "QoDeepLink : activity type:NSUserActivityTypeBrowsingWeb "
                              "url:https://example.com/level/1?x=1"),
              1);

    // From here a link is kept only if it contains "level" exactly as written, anywhere in it: the
    // last case has it in the query alone.
    service->setUrlFilter("level");
    struct Case {
        const char *url;
        bool kept;
    } cases[] = {
        {"https://example.com/level/2", true},
        {"https://example.com/LEVEL/3", false}, // case-sensitive
        {"https://example.com/lev.l/4", false}, // no pattern syntax
        {"https://example.com/?next=level", true},
    };
    // The link expected after each case. It becomes level/2, stays so through the two refused
    // links, then becomes the ?next=level one.
    std::string last = "https://example.com/level/1?x=1";
    for (const Case &c : cases) {
        int epoch = service->getDeepLinkEpoch();
        EXPECT_EQ(open(c.url), c.kept) << c.url;
        if (c.kept)
            last = c.url;
        else {
            EXPECT_EQ(log.count(kSig, std::string("QoDeepLink : url ") + c.url +
                                          " did not match filter level"),
                      1);
            EXPECT_EQ(service->getDeepLinkEpoch(), epoch);
        }
        // One side is a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(service->getDeepLink(), last) << c.url;
    }
}

TEST_F(DeepLink, OtherActivitiesAreIgnoredSilently) {
    service->initialize();
    // Counted after initialize(), whose own line would otherwise hide whether the activity logged
    // anything.
    std::size_t lines = log.lines().size();
    // The activity has a web address too, so its type alone is the reason it is declined.
    UserActivity handoff{"com.example.handoff", "https://example.com/x", {}};
    EXPECT_FALSE(app.continueUserActivity(handoff));
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_STREQ(service->getDeepLink(), "");
}

TEST_F(DeepLink, LinksAreStillRecordedAfterShutdown) {
    service->initialize();
    service->shutdown();
    EXPECT_FALSE(service->getStatus());
    // shutdown() clears the status but leaves the service in place as the delegate, so the link
    // still reaches it.
    EXPECT_TRUE(open("https://example.com/after"));
    EXPECT_STREQ(service->getDeepLink(), "https://example.com/after");
}

TEST_F(DeepLink, AFileURLGivesItsPath) {
    service->initialize();
    // The filter has a plain space where the URL has %20, so it can match only the decoded path.
    service->setUrlFilter("saves/my game");
    EXPECT_TRUE(open("file:///tmp/saves/my%20game.txt"));
    EXPECT_STREQ(service->getDeepLink(), "/tmp/saves/my game.txt");
}

TEST_F(DeepLink, AFilterThatIsNotUTF8IsNoFilter) {
    service->initialize();
    // This filter would refuse both links below. That the first one opens shows that the invalid
    // filter replaced it and was not merely ignored.
    service->setUrlFilter("nothing-matches-this");
    service->setUrlFilter("\xff\xfe");
    EXPECT_TRUE(open("https://example.com/any"));
    service->setUrlFilter(nullptr);
    EXPECT_TRUE(open("https://example.com/other"));
}

// A link's line breaks and escape sequences stay inside its log line, written out.
TEST_F(DeepLink, ALinkWithLineBreaksIsLoggedOnOneLine) {
    service->initialize();
    service->setUrlFilter("https://game.example/\x1b[2J");
    // Built by hand, so the line break reaches the delegate without passing through
    // universal_link_activity.
    UserActivity activity{
        kActivityTypeBrowsingWeb, "https://x.example/a\r\n(1.0) forged - a line of its own", {}};
    EXPECT_FALSE(app.continueUserActivity(activity)) << "filtered out";
    // Without a captured line the loop below would pass having checked nothing.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_EQ(
        log.count(kSig,
                  "QoDeepLink : url https://x.example/a\\r\\n(1.0) forged - a line of its own "
                  "did not match filter https://game.example/\\u001b[2J"),
        1)
        << log.text();
}

TEST(UniversalLink, OnlyAbsoluteURLsMakeAnActivity) {
    // In turn: nothing at all, plain words, an address without a scheme, and a space inside the
    // host.
    for (const char *bad : {"", "not a url", "example.com/path", "https://exa mple.com/"})
        EXPECT_FALSE(platform::universal_link_activity(bad)) << bad;
    auto link = platform::universal_link_activity("https://example.com");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->webpageURL, "https://example.com") << "kept as written";
    EXPECT_EQ(link->activityType, kActivityTypeBrowsingWeb);
    EXPECT_FALSE(link->webpageFilePath);
}

} // namespace
} // namespace trel
