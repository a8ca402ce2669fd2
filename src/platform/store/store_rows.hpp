// How the store keeps its rows, once for the open store and for the reader of a device folder
// that no trel has open: the tables of <device>/store/transactions.sqlite (transactions,
// subscriptions, reviews) and of purchases.sqlite (skus), what their columns hold, and the
// names device control and the events show them by.
//
// A transaction's date and a subscription's end are whole milliseconds of Unix time; a review
// prompt's date is whole seconds. States, kinds and lists are kept as their numbers.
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

std::int64_t stored_time(double seconds);
double time_of_stored(std::int64_t milliseconds);
std::int64_t stored_value(TransactionState state);
std::int64_t stored_value(ProductKind kind);
std::int64_t stored_value(SkuList list);

// ---- Names ----

// "purchased", ...; "unknown" for a number no state stands for.
const char *transaction_state_name(TransactionState state);
// As the configuration file writes a type: "Consumable", "NonConsumable", ...
const char *product_kind_name(ProductKind kind);
// "purchased" or "restored".
const char *sku_list_name(SkuList list);

// ---- Transactions ----

struct TransactionRow {
    Transaction transaction;
    ProductKind kind = ProductKind::Consumable;
    bool finished = false;
};

enum class Rows { All, Unfinished };
// Oldest first.
std::vector<TransactionRow> transaction_rows(sqlite::Database &db, Rows which);
std::optional<TransactionRow> transaction_row(sqlite::Database &db,
                                              const std::string &transactionId);

// A transaction as the events show it: {"id", "product", "state", "date", "original",
// "finished", and "error" when it failed}.
nlohmann::json transaction_json(const Transaction &transaction, bool finished);
// As device control lists it: the same with its product's "type".
nlohmann::json transaction_json(const TransactionRow &row);
nlohmann::json transactions_json(const std::vector<TransactionRow> &rows);

// ---- Subscriptions ----

struct SubscriptionRow {
    std::string product;
    std::string original;
    double expires = 0; // the end of the running period
    bool renews = false;
};

// By product.
std::vector<SubscriptionRow> subscription_rows(sqlite::Database &db);
std::optional<SubscriptionRow> subscription_row(sqlite::Database &db, const std::string &product);
// Those that renew and whose period has ended by `now`, the earliest end first.
std::vector<SubscriptionRow> due_subscription_rows(sqlite::Database &db, double now);
// {"product", "original", "expires", "renews", "state"}: "renews" at the period's end,
// "cancelled" (ends then) or "expired", as of `now`.
nlohmann::json subscriptions_json(const std::vector<SubscriptionRow> &rows, double now);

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
