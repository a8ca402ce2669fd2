// A store account two devices share, the store's files of the first version, and what the
// folder's state says of the catalogue when no trel runs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/device/device.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/store/store_account.hpp"
#include "platform/store/store_rows.hpp"
#include "platform/store/store_state.hpp"
#include "sandbox_fixture.hpp"

namespace trel::platform::store {
namespace {

namespace fs = std::filesystem;

// A second device beside the fixture's, on the same clock and application.
struct TwoDevices : SandboxTest {
    Recorder other;
    std::unique_ptr<SandboxStoreKit> openOther(const fs::path &folder) {
        auto kit = SandboxStoreKit::open(
            folder,
            parse_storekit(std::string(kSandboxProducts) + R"({"_disableDialogs": true}})",
                           nullptr),
            true, app, answers, main_queue(), clock, nullptr);
        if (kit)
            kit->addTransactionObserver(other);
        return kit;
    }
    static std::unique_ptr<StoreAccount> account(const fs::path &folder) {
        std::string why;
        auto made = StoreAccount::open(folder, &why);
        EXPECT_TRUE(made) << why;
        return made;
    }
};

// Bought on one device of the account, restored on the other: one restored transaction per
// non-consumable (the first purchase its original), each subscription purchase, no consumable;
// a device without the account keeps to itself.
TEST_F(TwoDevices, WhatOneDeviceOfTheAccountBoughtIsRestoredOnTheOther) {
    const fs::path shared = dir.path() / "account";
    auto phone = open(R"({"_disableDialogs": true})");
    phone->setAccount(account(shared));
    for (const char *id : {"noads", "noads", "coins", "vip"}) {
        phone->addPayment(*phone->catalogue().find(id));
        drain();
    }
    const std::string firstNoads = recorder.updates.at(1).transactionIdentifier;
    const std::string vip = recorder.updates.back().transactionIdentifier;

    auto tablet = openOther(dir.path() / "tablet");
    tablet->setAccount(account(shared));
    tablet->restoreCompletedTransactions();
    drain();
    ASSERT_EQ(other.updates.size(), 2u);
    EXPECT_EQ(other.updates[0].productIdentifier, "noads");
    EXPECT_EQ(other.updates[0].state, TransactionState::Restored);
    EXPECT_EQ(other.updates[0].originalTransactionIdentifier, firstNoads);
    EXPECT_EQ(other.updates[1].productIdentifier, "vip");
    EXPECT_EQ(other.updates[1].originalTransactionIdentifier, vip);
    EXPECT_EQ(other.restoresFinished, 1);
    // Bought again on the tablet: already purchased, as the account owns it.
    other.updates.clear();
    tablet->addPayment(*tablet->catalogue().find("noads"));
    drain();
    EXPECT_EQ(other.updates.back().originalTransactionIdentifier, firstNoads);

    // Refunded on the phone: the product is revoked on every device of the account, the
    // tablet's free copy with it; bought anew, it is the tablet's own.
    phone->refund(firstNoads);
    other.updates.clear();
    tablet->restoreCompletedTransactions();
    drain();
    ASSERT_EQ(other.updates.size(), 1u);
    EXPECT_EQ(other.updates[0].productIdentifier, "vip");
    tablet->addPayment(*tablet->catalogue().find("noads"));
    drain();
    const std::string anew = other.updates.back().transactionIdentifier;
    EXPECT_EQ(other.updates.back().originalTransactionIdentifier, anew);
    other.updates.clear();
    phone->restoreCompletedTransactions();
    drain();
    std::vector<std::string> restored;
    for (const Transaction &t : recorder.updates)
        if (t.state == TransactionState::Restored)
            restored.push_back(t.productIdentifier + " " + t.originalTransactionIdentifier);
    EXPECT_EQ(restored, (std::vector<std::string>{"vip " + vip, "noads " + anew}));

    // A device without the account: nothing of the others.
    Recorder alone;
    auto own = SandboxStoreKit::open(dir.path() / "alone",
                                     parse_storekit(kSandboxProducts + std::string("{}}"), nullptr),
                                     true, app, answers, main_queue(), clock, nullptr);
    own->addTransactionObserver(alone);
    own->restoreCompletedTransactions();
    drain();
    EXPECT_TRUE(alone.updates.empty());
    EXPECT_EQ(alone.restoresFinished, 1);
}

// The account's history: what each device kept, read without changing it; deleted on one
// device, gone for all.
TEST_F(TwoDevices, TheAccountsHistoryKeepsPurchasesUntilDeleted) {
    const fs::path shared = dir.path() / "account";
    auto phone = open(R"({"_disableDialogs": true})");
    phone->setAccount(account(shared));
    phone->addPayment(*phone->catalogue().find("noads"));
    phone->addPayment(*phone->catalogue().find("coins"));
    drain();
    nlohmann::json history = read_store_account(shared);
    ASSERT_EQ(history["purchases"].size(), 1u) << "consumables are never in it";
    EXPECT_EQ(history["purchases"][0]["product"], "noads");
    const std::string id = history["purchases"][0]["id"];
    EXPECT_EQ(read_store_account(dir.path() / "nothing")["purchases"].size(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "nothing"));

    auto tablet = openOther(dir.path() / "tablet");
    tablet->setAccount(account(shared));
    EXPECT_EQ(tablet->remove(id)["account"], true) << "bought elsewhere, deleted from the account";
    EXPECT_EQ(read_store_account(shared)["purchases"].size(), 0u);
    tablet->restoreCompletedTransactions();
    drain();
    EXPECT_TRUE(other.updates.empty());
}

// A transactions file of version 1 (before refunds, purchase issues and billing retry): the
// folder's reader reads it without changing it, the store takes it to version 2 when it opens
// it and keeps every row.
TEST(StoreFiles, AFileOfVersionOneIsReadAsItIsAndTakenToVersionTwoWhenOpened) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "store";
    fs::create_directories(folder);
    const fs::path file = folder / kTransactionsFile;
    auto sql = [&](const char *text, bool readOnly = false) {
        sqlite3 *handle = nullptr;
        std::string uri = "file:" + file.string() + (readOnly ? "?mode=ro" : "");
        EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &handle,
                                  (readOnly ? SQLITE_OPEN_READONLY
                                            : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                      SQLITE_OPEN_URI,
                                  nullptr),
                  SQLITE_OK);
        std::vector<std::string> rows;
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, text, -1, &s, nullptr), SQLITE_OK) << text;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char *cell = sqlite3_column_text(s, 1 < sqlite3_column_count(s) ? 1 : 0);
            rows.push_back(cell ? reinterpret_cast<const char *>(cell) : "");
        }
        sqlite3_finalize(s);
        sqlite3_close(handle);
        return rows;
    };
    for (const char *statement :
         {"CREATE TABLE transactions (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL "
          "UNIQUE, product TEXT NOT NULL, kind INTEGER NOT NULL, state INTEGER NOT NULL, date REAL "
          "NOT NULL, original TEXT NOT NULL, error_code INTEGER, error_message TEXT, finished "
          "INTEGER NOT NULL DEFAULT 0)",
          "CREATE TABLE reviews (date REAL NOT NULL)",
          "CREATE TABLE subscriptions (product TEXT PRIMARY KEY, original TEXT NOT NULL, expires "
          "INTEGER NOT NULL, renews INTEGER NOT NULL)",
          "INSERT INTO transactions (id, product, kind, state, date, original, finished) VALUES "
          "('t1', 'vip', 3, 1, 1000000, 't1', 1)",
          "INSERT INTO subscriptions VALUES ('vip', 't1', 4000000, 1)", "PRAGMA user_version = 1"})
        sql(statement);
    auto columns = [&] { return sql("PRAGMA table_info(transactions)", true); };
    ASSERT_EQ(columns().size(), 10u);

    nlohmann::json read = read_store_folder(folder, 2000);
    ASSERT_EQ(read["transactions"].size(), 1u);
    EXPECT_EQ(read["transactions"][0]["id"], "t1");
    EXPECT_FALSE(read["transactions"][0].contains("refunded"));
    EXPECT_EQ(read["subscriptions"][0]["state"], "renews");
    EXPECT_EQ(columns().size(), 10u) << "the reader changed nothing";
    EXPECT_EQ(sql("PRAGMA user_version", true), std::vector<std::string>{"1"});

    std::string why;
    auto db = open_transactions_file(folder, &why);
    ASSERT_TRUE(db) << why;
    EXPECT_EQ(columns().size(), 12u);
    EXPECT_EQ(sql("PRAGMA user_version", true), std::vector<std::string>{"2"});
    std::vector<TransactionRow> rows = transaction_rows(*db, Rows::All);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].transaction.transactionIdentifier, "t1");
    EXPECT_FALSE(rows[0].refunded);
    EXPECT_EQ(rows[0].issue, PurchaseIssue::None);
    std::optional<SubscriptionRow> sub = subscription_row(*db, "vip");
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->retryUntil);
    EXPECT_NEAR(sub->expires, 4000, 0.001);
}

// With no trel running the folder's state names the device's own catalogue: the profile's
// configuration, else the record of the last run, else the bundle TREL_BUNDLE names; with none
// of them it says the catalogue is unknown, never another game's.
TEST(StoreFolderState, TheCatalogueIsTheDevicesOwnOrUnknown) {
    test::TempDir device;
    const std::string storekit = R"({"products": [{"productID": "own.gems", "type": "Consumable",
        "displayPrice": "4.99"}], "settings": {"_storefront": "DEU", "_locale": "de_DE"}})";
    device.write("bundle/Products.storekit", storekit);
    auto products = [](const nlohmann::json &state) {
        std::vector<std::string> ids;
        for (const auto &p : state["products"])
            ids.push_back(p["id"]);
        return ids;
    };
    nlohmann::json unknown = store_folder_state(DeviceProfile(device.path()), std::nullopt, 0);
    EXPECT_TRUE(unknown["products"].empty());
    EXPECT_TRUE(unknown["configuration"].is_null());
    EXPECT_TRUE(unknown.contains("catalogue_unknown"));

    nlohmann::json bundled =
        store_folder_state(DeviceProfile(device.path()), device.path() / "bundle", 0);
    EXPECT_EQ(products(bundled), std::vector<std::string>{"own.gems"});
    EXPECT_FALSE(bundled.contains("catalogue_unknown"));

    // The last run's record wins over a bundle named now.
    StoreKitCatalogue ran = parse_storekit(storekit, nullptr);
    ASSERT_TRUE(keep_catalogue_record(device.path() / "store",
                                      device.path() / "bundle" / "Products.storekit", ran));
    device.write("other/Products.storekit",
                 R"({"products": [{"productID": "demo", "displayPrice": "1"}]})");
    nlohmann::json recorded =
        store_folder_state(DeviceProfile(device.path()), device.path() / "other", 0);
    EXPECT_EQ(products(recorded), std::vector<std::string>{"own.gems"});
    EXPECT_EQ(recorded["products"][0]["formatted_price"], "4,99\u00a0€");
    EXPECT_EQ(recorded["settings"]["storefront"], "DEU");
    EXPECT_EQ(recorded["configuration"],
              (device.path() / "bundle" / "Products.storekit").lexically_normal().string());

    // The profile's configuration wins over the record.
    device.write("device.json", R"({"store": {"configuration": "other/Products.storekit"}})");
    nlohmann::json named = store_folder_state(DeviceProfile(device.path()), std::nullopt, 0);
    EXPECT_EQ(products(named), std::vector<std::string>{"demo"});
}

} // namespace
} // namespace trel::platform::store
