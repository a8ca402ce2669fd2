// The device's cloud as the inspector and `trelctl cloudstore` read it, and a slot written as
// another device of the account: what is shown, and what is refused without a change.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_inspect.hpp"
#include "platform/cloudkv/cloud_verbs.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/plist/plist_xml.hpp"
#include "support/plist_shapes.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file of the folder with its bytes: to show that nothing changed. SQLite's shared-memory
// index (-shm) is left out: any reader of a database in WAL mode, the store's own included,
// records its read position there.
std::map<std::string, std::string> folder_print(const fs::path &folder) {
    // A map sorted by relative path, so two prints compare equal whatever order the folder is
    // walked in. A file added, removed or altered makes them differ; an empty subfolder does not
    // show.
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.path().string().ends_with("-shm")) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[fs::relative(entry.path(), folder).string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return out;
}

// A device signed in to the account "alice", with one text slot and one property-list slot already
// synchronised. The store stays open during each test, so the functions under test read and write
// the folder beside a live store, as they would next to a running game.
class CloudInspectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_.write("device.json", R"({"cloud": {"account": "alice"}})");
        SqliteCloudOptions options;
        // With watching off, the tests decide when the store takes in the account's changes, by
        // calling pullFromAccount() themselves.
        options.watch = false;
        std::string error;
        store_ = SqliteCloudKeyValueStore::open(account(), tmp_.path() / "cloud", options, &error);
        ASSERT_TRUE(store_) << error;
        ASSERT_TRUE(store_->setString("slot1", "level 3"));
        Plist legacy = parse_plist("<plist version=\"1.0\"><dict><key>coins</key><integer>12"
                                   "</integer></dict></plist>");
        ASSERT_TRUE(legacy);
        ASSERT_TRUE(store_->setObject("old-save", legacy.get()));
        // Sends both slots to the account. Without it they would still be pending, and the counts
        // and key limits that the tests check on the account would not include them.
        ASSERT_TRUE(store_->synchronize());
    }

    // The last folder must match the account named in device.json, since the inspector finds the
    // account through the profile while the store is given this path directly.
    fs::path account() const { return tmp_.path() / "cloud-accounts" / "alice"; }
    // Built anew on each call from the folder alone, so nothing is shared with the open store
    // except the files.
    DeviceProfile profile() const { return DeviceProfile(tmp_.path()); }

    // Declared before store_ and therefore destroyed after it: the store closes its database while
    // the folder is still there.
    test::TempDir tmp_;
    std::unique_ptr<SqliteCloudKeyValueStore> store_;
};

TEST_F(CloudInspectTest, ShowsTheSlotsTheOtherDevicesAndTheQuota) {
    {
        std::string error;
        auto acc = CloudAccount::open(account(), &error);
        // Written straight into the account, past this device's store, which is how another
        // device's save looks before this one has synchronised.
        ASSERT_TRUE(acc->write("phone-save", CloudValue::string("abc"), "phone", {}, &error));
    }
    // Set after the synchronize() of the fixture and not sent, so this is the one slot shown as
    // pending.
    ASSERT_TRUE(store_->setString("unsent", "later"));
    json s = describe_device_cloud(profile());
    EXPECT_EQ(s["account"], "alice");
    EXPECT_EQ(s["device_id"], store_->deviceId());
    std::map<std::string, json> slots;
    for (const json &slot : s["slots"])
        slots[slot["slot"]] = slot;
    ASSERT_EQ(slots.size(), 3u) << s.dump(); // the phone's save is not synchronised here yet
    EXPECT_EQ(slots["slot1"]["kind"], "text");
    EXPECT_EQ(slots["slot1"]["bytes"], 7);
    EXPECT_EQ(slots["slot1"]["by"], store_->deviceId());
    // A lower bound is enough here: 1.0e9 seconds lies in 2001, which tells a real epoch time from
    // a zero.
    EXPECT_GT(slots["slot1"]["time"].get<double>(), 1.0e9);
    EXPECT_EQ(slots["slot1"]["pending"], false);
    EXPECT_EQ(slots["old-save"]["kind"], "legacy");
    EXPECT_EQ(slots["unsent"]["pending"], true);
    ASSERT_EQ(s["devices"].size(), 1u);
    EXPECT_EQ(s["devices"][0]["device"], "phone");
    EXPECT_EQ(s["devices"][0]["slots"][0]["slot"], "phone-save");
    // Both counts are 3 but over different sets: the device holds slot1, old-save and unsent,
    // while the account has phone-save and lacks unsent.
    EXPECT_EQ(s["quota"]["device"]["keys"], 3);
    EXPECT_EQ(s["quota"]["account"]["keys"], 3); // slot1, old-save, phone-save
    EXPECT_EQ(s["quota"]["limits"]["keys"], 1024);

    json legacy = show_cloud_slot(profile(), "old-save");
    EXPECT_EQ(legacy["form"], "xml");
    EXPECT_NE(legacy["text"].get<std::string>().find("<key>coins</key>"), std::string::npos);
    // The device's own store does not have this slot yet, so showing it has to fall back to the
    // account.
    json text = show_cloud_slot(profile(), "phone-save"); // from the account
    EXPECT_EQ(text["form"], "text");
    EXPECT_EQ(text["text"], "abc");
}

TEST_F(CloudInspectTest, AWriteAsAnotherDeviceReachesTheStoreAsAServerChange) {
    std::vector<CloudExternalChange> heard;
    // Registered before the write, so a notice sent too early or twice would also be counted.
    store_->addObserver([&](const CloudExternalChange &c) { heard.push_back(c); });
    json written =
        run_cloudstore_verb(profile(), {"write", "tester-ipad", "slot1", "level 9 on the iPad"});
    EXPECT_EQ(written["bytes"], 19);
    // The pull takes the change in and the flush delivers the pending notices; the observer is
    // checked after both.
    store_->pullFromAccount();
    store_->flushNotifications();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].reason, CloudChangeReason::ServerChange);
    EXPECT_EQ(heard[0].changedKeys, std::vector<std::string>{"slot1"});
    EXPECT_EQ(store_->stringForKey("slot1"), "level 9 on the iPad");
    json s = describe_device_cloud(profile());
    EXPECT_EQ(s["slots"][1]["by"], "tester-ipad") << s.dump(); // slots by name: old-save, slot1
}

TEST_F(CloudInspectTest, BadInputIsOneLineAndChangesNothing) {
    // The store's own id is well formed, so that case is refused for whose id it is: writing as
    // another device must not pass for this one.
    const std::string own = store_->deviceId();
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // Sizes sit just past their limits, 65 bytes for a name and one byte over 1 MiB for a value,
    // so an off-by-one in a check would show. The byte 0xff cannot occur in UTF-8 text.
    const Case cases[] = {
        {{"write", "no such device!", "slot1", "x"}, "unknown device"},
        {{"write", "", "slot1", "x"}, "unknown device"},
        {{"write", own, "slot1", "x"}, "is this device"},
        {{"write", "phone", "", "x"},
         "slot \"\" refused: the slot name must be UTF-8 text of 1 to 64 bytes without NUL "
         "(this one is 0 bytes)"},
        {{"write", "phone", std::string(65, 's'), "x"}, "the slot name must be UTF-8 text of 1"},
        {{"write", "phone", "bad\xff", "x"}, "the slot name must be UTF-8 text of 1"},
        {{"write", "phone", "slot1", "bad\xff"}, "not UTF-8"},
        {{"write", "phone", "slot1", std::string(1024 * 1024 + 1, 'x')}, "over the cloud's"},
        {{"show", "no-such-slot"}, "no slot no-such-slot"},
        {{"write", "phone", "slot1"}, "usage: cloudstore"},
        {{"frobnicate"}, "usage: cloudstore"},
        {{}, "usage: cloudstore"},
    };
    // Taken once and compared after each case, so the first case that leaves a trace is the first
    // to fail.
    const auto before = folder_print(tmp_.path());
    for (const Case &c : cases) {
        std::string said;
        // No failure is raised when nothing is thrown: the message then stays empty and the search
        // for the expected text fails below.
        try {
            run_cloudstore_verb(profile(), c.args);
        } catch (const control::ControlError &e) {
            said = e.what();
        }
        // The last case has no arguments at all, so args[0] may not be read unconditionally.
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_NE(said.find(c.says), std::string::npos) << what << ": " << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
        EXPECT_EQ(folder_print(tmp_.path()), before) << what << " " << said;
    }
}

// Another device writes a value nested without end (a binary list of 360 KB, within the value
// limit): the device's sync, the folder's state and Show go on, Show with one line.
TEST_F(CloudInspectTest, AValueNestedWithoutEndIsRefusedWhereverItIsRead) {
    std::string error;
    std::unique_ptr<CloudAccount> other = CloudAccount::open(account(), &error);
    ASSERT_TRUE(other) << error;
    const CloudLimits limits;
    const std::string deep = test::deep_binary_plist(60'000);
    // Keeps the case honest: the value must pass the size limit, so that its depth is the reason
    // for the refusal.
    ASSERT_LT(deep.size(), limits.maxValueBytes);
    ASSERT_TRUE(other->write("deep", CloudValue{CloudValue::Kind::Plist, deep}, "tester-ipad",
                             limits, &error))
        << error;
    // Exactly at the limit of 256 levels, which must still be read; this pins the boundary from
    // the accepted side.
    ASSERT_TRUE(other->write("at-limit",
                             CloudValue{CloudValue::Kind::Plist, test::deep_binary_plist(256)},
                             "tester-ipad", limits, &error))
        << error;
    // Closes the other device's handle before the account is read through the profile.
    other.reset();

    std::string said;
    try {
        show_cloud_slot(profile(), "deep");
    } catch (const CloudInspectError &e) {
        said = e.what();
    }
    EXPECT_EQ(said, "slot deep holds a value nested deeper than 256 levels");
    EXPECT_EQ(show_cloud_slot(profile(), "at-limit")["form"], "xml");
    EXPECT_TRUE(describe_device_cloud(profile())["slots"].is_array());

    // The device takes both in; reading the deep one gives nothing, and one line says why.
    std::vector<std::string> lines;
    // The sink holds a reference to the local vector, so the old one is put back before the first
    // ASSERT, which could otherwise leave the function with a dangling sink installed.
    LogSink old = set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    store_->pullFromAccount();
    EXPECT_EQ(store_->objectForKey("deep"), nullptr);
    EXPECT_TRUE(store_->objectForKey("at-limit"));
    set_log_sink(old);
    // One line for the whole stretch: neither the pull nor the value at the limit may log
    // anything.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"deep\" is refused: nested deeper than 256 levels"),
              std::string::npos)
        << lines[0];
}

TEST_F(CloudInspectTest, AFullAccountAndASignedOutDeviceRefuseTheWrite) {
    CloudLimits two;
    two.maxKeys = 2; // slot1 and old-save take both
    const auto before = folder_print(tmp_.path());
    EXPECT_THROW(write_cloud_slot_as(profile(), "phone", "new-slot", "x", two), CloudInspectError);
    // Replacing slot1 keeps the account at two keys, so a full account still takes it, while
    // new-slot above would have been the third.
    EXPECT_NO_THROW(write_cloud_slot_as(profile(), "phone", "slot1", "replaced", two));
    // Also shows that the print notices a write, which the equal prints elsewhere rely on.
    EXPECT_NE(folder_print(tmp_.path()), before);

    test::TempDir out;
    // A null account means signed out. The write must be refused before anything is created in the
    // folder, while describing the cloud goes on and answers with a null account.
    out.write("device.json", R"({"cloud": {"account": null}})");
    const auto empty = folder_print(out.path());
    try {
        write_cloud_slot_as(DeviceProfile(out.path()), "phone", "slot1", "x");
        ADD_FAILURE() << "a signed-out device wrote";
    } catch (const CloudInspectError &e) {
        EXPECT_NE(std::string(e.what()).find("signed out"), std::string::npos) << e.what();
    }
    EXPECT_EQ(folder_print(out.path()), empty);
    EXPECT_EQ(describe_device_cloud(DeviceProfile(out.path()))["account"], nullptr);
}

// trelctl cloud's writes: typed values and removals through the same writer, with its refusals.
TEST_F(CloudInspectTest, AnEntryWrittenAsAnotherDeviceMayBeTypedOrARemoval) {
    Plist dict = parse_plist("<plist version=\"1.0\"><dict><key>lives</key><integer>3</integer>"
                             "</dict></plist>");
    ASSERT_TRUE(dict);
    std::optional<CloudValue> typed = CloudValue::from_plist(dict.get());
    ASSERT_TRUE(typed);
    write_cloud_entry_as(account(), "trelctl", "legacy_1", typed);
    // No value means removal. It is written under the other device's name like any entry, and the
    // key is then gone from the account's entries.
    write_cloud_entry_as(account(), "trelctl", "slot1", std::nullopt);
    std::string error;
    std::unique_ptr<CloudAccount> opened = CloudAccount::open(account(), &error);
    ASSERT_TRUE(opened) << error;
    std::map<std::string, std::string> by;
    for (const CloudAccountEntry &e : opened->entries())
        by[e.key] = e.device;
    // Uses count() because by["slot1"] would insert the key and so hide whether it was there.
    EXPECT_EQ(by.count("slot1"), 0u) << "removed";
    EXPECT_EQ(by["legacy_1"], "trelctl");
    opened.reset();

    // Each case below trips one rule: the name cases carry a one-byte value, "12345" is one byte
    // over the 4 allowed, and "new" fits in size but would be a third key.
    CloudLimits small;
    small.maxKeys = 2; // old-save and legacy_1 take both
    small.maxValueBytes = 4;
    struct Case {
        std::string device, key;
        std::optional<CloudValue> value;
        const char *says;
    } cases[] = {
        {"no such device!", "k", CloudValue::string("x"), "unknown device"},
        {"trelctl", "", CloudValue::string("x"), "the slot name must be UTF-8 text of 1 to 64"},
        {"trelctl", std::string(65, 'k'), CloudValue::string("x"), "this one is 65 bytes"},
        {"trelctl", "k", CloudValue::string("12345"), "the text is 5 bytes, over the cloud's 4"},
        {"trelctl", "new", CloudValue::string("x"), "the store is full"},
    };
    // Taken after the two successful writes, so it covers just the refused ones.
    const auto before = folder_print(tmp_.path());
    for (const Case &c : cases) {
        try {
            write_cloud_entry_as(account(), c.device, c.key, c.value, small);
            ADD_FAILURE() << c.says << ": written";
        } catch (const CloudInspectError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(folder_print(tmp_.path()), before);
    // A removal never fills the account.
    EXPECT_NO_THROW(write_cloud_entry_as(account(), "trelctl", "old-save", std::nullopt, small));
}

} // namespace
} // namespace trel::platform
