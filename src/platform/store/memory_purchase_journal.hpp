// A purchase journal in memory only: for a device whose store folder cannot be used (the game
// still gets its identifiers in this run), and for tests, which can make its writes fail.
#pragma once

#include <string>
#include <vector>

#include "platform/store/purchase_journal.hpp"

namespace trel::platform::store {

class MemoryPurchaseJournal : public PurchaseJournal {
  public:
    std::vector<JournalEntry> waiting() override;
    Added add(const std::string &transactionId, SkuList list, const std::string &sku) override;
    bool takeAll() override;
    bool clear() override;
    // Tests: writes fail from now on (or not).
    void setFailing(bool failing) { failing_ = failing; }

  private:
    struct Row {
        std::string transactionId;
        JournalEntry entry;
        bool taken = false;
    };
    std::vector<Row> rows_;
    bool failing_ = false;
};

} // namespace trel::platform::store
