/*
 * Keeps product identifiers in a vector for the life of the process; taking them only marks their
 * rows, so add still knows a collected transaction until clear drops the rows.
 */
#include "platform/store/memory_purchase_journal.hpp"

#include <algorithm>

namespace trel::platform::store {

std::vector<JournalEntry> MemoryPurchaseJournal::waiting() {
    std::vector<JournalEntry> entries;
    for (const Row &row : rows_)
        if (!row.taken)
            entries.push_back(row.entry);
    return entries;
}

PurchaseJournal::Added MemoryPurchaseJournal::add(const std::string &transactionId, SkuList list,
                                                  const std::string &sku) {
    // Checked before the search for duplicates: while writes fail, a known transaction gives
    // Failed too.
    if (failing_)
        return Added::Failed;
    if (std::any_of(rows_.begin(), rows_.end(),
                    [&](const Row &row) { return row.transactionId == transactionId; }))
        return Added::Known;
    rows_.push_back({transactionId, {list, sku}, false});
    return Added::New;
}

bool MemoryPurchaseJournal::takeAll() {
    if (failing_)
        return false;
    for (Row &row : rows_)
        row.taken = true;
    return true;
}

bool MemoryPurchaseJournal::clear() {
    if (failing_)
        return false;
    rows_.clear();
    return true;
}

} // namespace trel::platform::store
