// The application object as the services see it: screens presented over the game's view one
// at a time, universal links handed to the current delegate, the status bar and notification
// registrations kept.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"

namespace trel::platform {
namespace {

TEST(ApplicationShell, PresentsAndDismissesOverTheGameView) {
    SandboxApplication app;
    std::shared_ptr<ViewController> root = app.keyWindow()->rootViewController;
    ASSERT_TRUE(root);
    EXPECT_EQ(app.windows().front()->rootViewController, root);

    int completions = 0;
    auto board = std::make_shared<ViewController>("leaderboard");
    root->presentViewController(board, true, [&] { ++completions; });
    EXPECT_EQ(root->presentedViewController(), board);
    EXPECT_EQ(board->presentingViewController(), root.get());
    // One screen at a time: a second one is not shown while the first is up.
    root->presentViewController(std::make_shared<ViewController>("consent"), true,
                                [&] { ++completions; });
    EXPECT_EQ(root->presentedViewController(), board);
    board->dismissViewControllerAnimated(true, nullptr);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(board->presentingViewController(), nullptr);
    EXPECT_EQ(completions, 1);
}

TEST(ApplicationShell, ActivitiesGoToTheCurrentDelegate) {
    struct LinkDelegate : ApplicationDelegate {
        std::string last;
        bool continueUserActivity(Application &, const UserActivity &a,
                                  const std::function<void()> &) override {
            last = a.webpageURL;
            return a.activityType == kActivityTypeBrowsingWeb;
        }
    };
    SandboxApplication app;
    UserActivity link{kActivityTypeBrowsingWeb, "https://example.invalid/level/3", {}};
    EXPECT_FALSE(app.continueUserActivity(link)) << "the windowing library's delegate declines";
    auto previous = app.delegate();
    auto mine = std::make_shared<LinkDelegate>();
    app.setDelegate(mine);
    EXPECT_TRUE(app.continueUserActivity(link));
    EXPECT_EQ(mine->last, link.webpageURL);
    EXPECT_NE(previous, nullptr);

    app.setStatusBarHidden(true);
    app.registerUserNotificationSettings(kNotificationBadge | kNotificationSound |
                                         kNotificationAlert);
    app.registerForRemoteNotifications();
    EXPECT_TRUE(app.isStatusBarHidden());
    EXPECT_EQ(app.notificationTypes(), 7);
    EXPECT_EQ(app.remoteNotificationRegistrations(), 1);
}

} // namespace
} // namespace trel::platform
