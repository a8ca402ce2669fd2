// A store account that several devices share (the profile's store.account_folder): its
// purchase history, <account folder>/history.sqlite, holds every purchased non-consumable and
// subscription transaction of each device of the account, so that a restore on one device
// gives what another bought. Consumables are never in it. Devices of one account may run at
// once: each write is one SQLite transaction, committed with synchronous FULL.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/store_kit.hpp"
#include "platform/store/store_rows.hpp"

namespace trel::platform::sqlite {
class Database;
struct Schema;
} // namespace trel::platform::sqlite

namespace trel::platform::store {

inline constexpr const char *kAccountHistoryFile = "history.sqlite";
extern const sqlite::Schema kAccountHistorySchema;

class StoreAccount {
  public:
    // The account's history in `folder` (made when missing); null, with the reason, when it
    // cannot be used.
    static std::unique_ptr<StoreAccount> open(const std::filesystem::path &folder,
                                              std::string *why);
    ~StoreAccount();

    const std::filesystem::path &folder() const { return folder_; }
    // Keeps a purchased transaction; one already kept is left as it is. False when it could
    // not be kept (describeError says why).
    bool add(const Transaction &transaction, ProductKind kind);
    // Marks one refunded at `when`; false when the account does not have it or it failed.
    bool refund(const std::string &transactionId, double when);
    // Forgets it and those whose original it is; false when that failed.
    bool remove(const std::string &transactionId);
    // Whether the account has it.
    bool has(const std::string &transactionId);
    // Every purchase of the account, oldest first (account_purchases).
    std::vector<TransactionRow> purchases();
    std::string describeError() const;

  private:
    StoreAccount(std::filesystem::path folder, std::unique_ptr<sqlite::Database> db);

    std::filesystem::path folder_;
    std::unique_ptr<sqlite::Database> db_;
};

// The purchases an account's history holds, oldest first; every row is purchased and finished.
std::vector<TransactionRow> account_purchases(sqlite::Database &db);
// {"folder", "purchases": [...]} of the account in `folder`, read without changing a file;
// purchases empty when it has none yet.
nlohmann::json read_store_account(const std::filesystem::path &folder);

} // namespace trel::platform::store
