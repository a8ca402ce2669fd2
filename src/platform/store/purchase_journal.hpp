// The device's record of purchased and restored product identifiers that the game has not
// collected yet. A purchase's transaction is finished only once its identifier is kept here,
// so an identifier outlives the process until the game takes it.
#pragma once

#include <string>
#include <vector>

namespace trel::platform::store {

enum class SkuList { Purchased, Restored };

struct JournalEntry {
    SkuList list;
    std::string sku;
};

class PurchaseJournal {
  public:
    enum class Added { New, Known, Failed };
    virtual ~PurchaseJournal() = default;
    // The identifiers not yet taken, in order of arrival.
    virtual std::vector<JournalEntry> waiting() = 0;
    // Keeps one transaction's identifier, durably before it returns New. Known when that
    // transaction was kept before (taken or not): nothing changes. Failed: nothing kept.
    virtual Added add(const std::string &transactionId, SkuList list, const std::string &sku) = 0;
    // Every waiting identifier is taken. False (nothing changes) when that cannot be kept.
    virtual bool takeAll() = 0;
    // Forgets everything (a device whose purchase history is cleared).
    virtual bool clear() = 0;
};

} // namespace trel::platform::store

namespace trel::platform {

// The device's purchase journal, in its store folder: made once, never destroyed. When the
// folder cannot be used, one log line, and a journal kept in memory only (the game still gets
// its identifiers in this run).
store::PurchaseJournal &device_purchase_journal();

} // namespace trel::platform
