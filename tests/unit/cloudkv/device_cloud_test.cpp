// The device profile's cloud section.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/cloudkv/device_cloud.hpp"
#include "platform/device/device.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// Writing the file comes first because the profile is built from the folder right after it. The
// stream is a temporary that closes at the end of its own statement, so the text is on disk before
// DeviceProfile is constructed. Opening truncates the file, so calls that share a folder leave
// nothing of the earlier text behind.
DeviceCloudConfig config_of(const fs::path &folder, const std::string &json, std::string *problem) {
    std::ofstream(folder / "device.json") << json;
    return cloud_config(DeviceProfile(folder), problem);
}

TEST(DeviceCloudConfig, ProfileKeysAndDefaults) {
    test::TempDir tmp;
    struct Case {
        const char *json;
        std::optional<std::string> account;
        std::optional<fs::path> accountsFolder; // nothing: the default folder
        bool defaultStore;
        bool problem;
    };
    // A missing account key means "player", while an explicit null means no account. A relative
    // accounts folder is joined to the profile's folder with its ".." left in place, and an
    // absolute one is kept as it is. A refused account gives no account rather than "player", and
    // a refused default_store leaves true; both must also report a problem.
    const Case cases[] = {
        {"{}", "player", std::nullopt, true, false},
        {R"({"cloud": null})", "player", std::nullopt, true, false},
        {R"({"cloud": {"accounts_folder": "acc"}})", "player", tmp.path() / "acc", true, false},
        {R"({"cloud": {"account": null}})", std::nullopt, std::nullopt, true, false},
        {R"({"cloud": {"account": "alice"}})", "alice", std::nullopt, true, false},
        {R"({"cloud": {"account": "bob", "accounts_folder": "/srv/acc"}})", "bob", "/srv/acc", true,
         false},
        {R"({"cloud": {"account": "bob", "accounts_folder": "../acc"}})", "bob",
         tmp.path() / "../acc", true, false},
        {R"({"cloud": {"account": "alice", "default_store": false}})", "alice", std::nullopt, false,
         false},
        {R"({"cloud": {"account": "../etc"}})", std::nullopt, std::nullopt, true, true},
        {R"({"cloud": {"account": ".hidden"}})", std::nullopt, std::nullopt, true, true},
        {R"({"cloud": {"account": "a/b"}})", std::nullopt, std::nullopt, true, true},
        {R"({"cloud": {"account": 7}})", std::nullopt, std::nullopt, true, true},
        {R"({"cloud": {"default_store": "no"}})", "player", std::nullopt, true, true},
    };
    for (const Case &c : cases) {
        // Declared inside the loop so that a message from one case cannot count for the next.
        std::string problem;
        DeviceCloudConfig config = config_of(tmp.path(), c.json, &problem);
        EXPECT_EQ(config.account, c.account) << c.json;
        EXPECT_EQ(config.accountsFolder, c.accountsFolder.value_or(tmp.path() / "cloud-accounts"))
            << c.json;
        EXPECT_EQ(config.defaultStore, c.defaultStore) << c.json;
        EXPECT_EQ(!problem.empty(), c.problem) << c.json << ": " << problem;
    }
}

TEST(DeviceCloudSource, TokenFollowsTheAccountAndTheStoreCanBeWithheld) {
    test::TempDir tmp;
    DeviceCloudConfig signedIn{"alice", tmp.path() / "accounts", true};
    DeviceCloudSource source(signedIn, tmp.path() / "device", {{}, false, {}});
    EXPECT_TRUE(source.ubiquityIdentityToken().has_value());
    // This check has to come before the comparison below, since two null stores would also compare
    // equal.
    ASSERT_NE(source.defaultStore(), nullptr);
    EXPECT_EQ(source.defaultStore(), source.defaultStore()) << "one store per process";
    EXPECT_TRUE(fs::exists(tmp.path() / "accounts" / "alice" / "account.sqlite"));

    // Without an account there is no token, yet a store is still handed out: the token depends on
    // the account and the store on the defaultStore flag.
    DeviceCloudSource signedOut({std::nullopt, tmp.path() / "accounts", true},
                                tmp.path() / "device2", {{}, false, {}});
    EXPECT_FALSE(signedOut.ubiquityIdentityToken().has_value());
    EXPECT_NE(signedOut.defaultStore(), nullptr) << "a local-only store";

    DeviceCloudSource withheld({"alice", tmp.path() / "accounts", false}, tmp.path() / "device3",
                               {{}, false, {}});
    EXPECT_TRUE(withheld.ubiquityIdentityToken().has_value());
    EXPECT_EQ(withheld.defaultStore(), nullptr);
}

TEST(DeviceCloudSource, AStoreThatCannotBeOpenedIsLoggedOnce) {
    test::TempDir tmp;
    // A plain file takes the name of the accounts folder, so no "alice" folder can exist beneath
    // it and opening the store must fail.
    tmp.write("accounts", "a file where the accounts folder should be");
    test::LogCapture log;
    DeviceCloudSource source({"alice", tmp.path() / "accounts", true}, tmp.path() / "device",
                             {{}, false, {}});
    EXPECT_EQ(source.defaultStore(), nullptr);
    // The repeated call must answer null again without adding a second line to the log.
    EXPECT_EQ(source.defaultStore(), nullptr);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // rfind with position 0 can match only at the start, so this is a prefix check. The reason
    // that follows the last colon is left open.
    EXPECT_EQ(lines[0].rfind("trel: cannot open the cloud store: " +
                                 (tmp.path() / "accounts" / "alice").string() + ": ",
                             0),
              0u)
        << lines[0];
}

} // namespace
} // namespace trel::platform
