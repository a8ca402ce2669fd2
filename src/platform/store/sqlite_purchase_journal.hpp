// The purchase journal of a device: <folder>/purchases.sqlite, committed with synchronous
// FULL, so that an identifier reported kept outlives a power cut too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/purchase_journal.hpp"

namespace trel::platform::sqlite {
class Database;
}

namespace trel::platform::store {

class SqlitePurchaseJournal final : public PurchaseJournal {
  public:
    // Null, with the reason, when the database cannot be opened.
    static std::unique_ptr<SqlitePurchaseJournal> open(const std::filesystem::path &folder,
                                                       std::string *why);
    ~SqlitePurchaseJournal() override;

    std::vector<JournalEntry> waiting() override;
    Added add(const std::string &transactionId, SkuList list, const std::string &sku) override;
    bool takeAll() override;
    bool clear() override;
    std::string lastError() const;

  private:
    explicit SqlitePurchaseJournal(std::unique_ptr<sqlite::Database> db);
    std::unique_ptr<sqlite::Database> db_;
};

} // namespace trel::platform::store
