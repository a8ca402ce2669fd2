// How the store keeps its rows, once for the open store and for the reader of a device folder
// that no trel has open: the tables of <device>/store/transactions.sqlite (transactions,
// subscriptions, reviews) and of purchases.sqlite (skus), what their columns hold, and the
// names device control and the events show them by.
//
// A transaction's date and a subscription's end are whole milliseconds of Unix time; a review
// prompt's date is whole seconds. States, kinds and lists are kept as their numbers.
//
// Version 1 of transactions.sqlite had no refunds, purchase issues or billing retry; version 2
// adds their columns (transactions.refunded, transactions.issue, subscriptions.retry_until,
// subscriptions.grace_until), and the readers of a folder no trel has open read a file of
// version 1 as it stands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/store/purchase_journal.hpp"
#include "platform/store/store_kit.hpp"

#include "platform/sqlite/schema.hpp"

namespace trel::platform::sqlite {
class Database;
class Statement;
} // namespace trel::platform::sqlite

namespace trel::platform::store {

// ---- Tables ----

// The store's files in <device>/store.
inline constexpr const char *kTransactionsFile = "transactions.sqlite";
inline constexpr const char *kPurchasesFile = "purchases.sqlite";

// Each file's schema: its steps, version 1 first (a change to a table is a step at the end).
extern const sqlite::Schema kTransactionsSchema;
extern const sqlite::Schema kPurchasesSchema;

// Each file in `folder` (made when missing), committed with synchronous FULL, brought to its
// schema. Null, with the reason, when that fails.
std::unique_ptr<sqlite::Database> open_transactions_file(const std::filesystem::path &folder,
                                                         std::string *why);
std::unique_ptr<sqlite::Database> open_purchases_file(const std::filesystem::path &folder,
                                                      std::string *why);

// ---- Column values ----

// A purchase that needed the player to act outside the game: interrupted until device control
// resolves it (the App Store's "interrupted purchase").
enum class PurchaseIssue { None = 0, Interrupted = 1, Resolved = 2 };

std::int64_t stored_time(double seconds);
double time_of_stored(std::int64_t milliseconds);
std::int64_t stored_value(TransactionState state);
std::int64_t stored_value(ProductKind kind);
std::int64_t stored_value(SkuList list);
std::int64_t stored_value(PurchaseIssue issue);

// ---- Names ----

// "purchased", ...; "unknown" for a number no state stands for.
const char *transaction_state_name(TransactionState state);
// As the configuration file writes a type: "Consumable", "NonConsumable", ...
const char *product_kind_name(ProductKind kind);
// "purchased" or "restored".
const char *sku_list_name(SkuList list);
// "interrupted", "resolved"; "" for none.
const char *purchase_issue_name(PurchaseIssue issue);

// ---- Transactions ----

struct TransactionRow {
    Transaction transaction;
    ProductKind kind = ProductKind::Consumable;
    bool finished = false;
    std::optional<double> refunded; // when the App Store refunded it
    PurchaseIssue issue = PurchaseIssue::None;
};

enum class Rows { All, Unfinished };
// Oldest first.
std::vector<TransactionRow> transaction_rows(sqlite::Database &db, Rows which);
std::optional<TransactionRow> transaction_row(sqlite::Database &db,
                                              const std::string &transactionId);

// A transaction as the events show it: {"id", "product", "state", "date", "original",
// "finished", and "error" when it failed}.
nlohmann::json transaction_json(const Transaction &transaction, bool finished);
// As device control lists it: the same with its product's "type", and "refunded" (the date)
// and "issue" when it has them.
nlohmann::json transaction_json(const TransactionRow &row);
nlohmann::json transactions_json(const std::vector<TransactionRow> &rows);

// ---- Subscriptions ----

struct SubscriptionRow {
    std::string product;
    std::string original;
    double expires = 0; // the end of the running period (in billing retry: of the last paid one)
    bool renews = false;
    // In billing retry: when the App Store gives up, and the end of the grace period when the
    // subscription has one (it stays in force until then).
    std::optional<double> retryUntil;
    std::optional<double> graceUntil;
    bool refunded = false; // a transaction of it was refunded
};

// By product.
std::vector<SubscriptionRow> subscription_rows(sqlite::Database &db);
std::optional<SubscriptionRow> subscription_row(sqlite::Database &db, const std::string &product);
// Those that renew, are not in billing retry and whose period has ended by `now`, the earliest
// end first.
std::vector<SubscriptionRow> due_subscription_rows(sqlite::Database &db, double now);
// {"product", "original", "expires", "renews", "state"} as of `now`, the state one of "renews"
// (at the period's end), "billing-retry" (the renewal failed to bill; with "retry_until"),
// "grace-period" (the same, in force until "grace_until"), "cancelled" (ends then), "expired"
// or "refunded".
nlohmann::json subscriptions_json(const std::vector<SubscriptionRow> &rows, double now);
// "renews", "billing-retry", ...: the state of one, as subscriptions_json gives it.
const char *subscription_state(const SubscriptionRow &row, double now);

// ---- Review prompts ----

// The platform's limit on review prompts in 365 days.
inline constexpr int kReviewsPerYear = 3;

// Keeps that one was shown at `now` (Unix seconds); false when that failed.
bool note_review(sqlite::Database &db, double now);
// Those shown in the 365 days before `now`.
int reviews_in_last_year(sqlite::Database &db, double now);

// ---- Identifiers waiting for the game (purchases.sqlite) ----

// In order of arrival.
std::vector<JournalEntry> waiting_rows(sqlite::Database &db);
// [{"product", "list"}].
nlohmann::json waiting_json(const std::vector<JournalEntry> &entries);

} // namespace trel::platform::store
