#include "platform/store/store_state.hpp"

#include <algorithm>

#include "platform/core/file_sync.hpp"
#include "platform/device/device.hpp"
#include "platform/device/json_text.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/store/currency.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_account.hpp"
#include "platform/store/store_options.hpp"
#include "platform/store/store_rows.hpp"
#include "platform/store/storekit_file.hpp"

namespace trel::platform::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json error_text(const std::optional<StoreError> &error) {
    return error ? json(error->describe()) : json();
}

// The catalogue with its prices as the game formats them.
json products_state(const StoreKitCatalogue &catalogue) {
    json products = json::array();
    for (const Product &p : catalogue.products)
        products.push_back(
            {{"id", p.productIdentifier},
             {"type", product_kind_name(p.kind)},
             {"title", p.localizedTitle},
             {"description", p.localizedDescription},
             {"price", p.price},
             {"price_locale", p.priceLocale},
             {"formatted_price", device_currency_formatter().format(p.price, p.priceLocale)},
             {"period", p.subscriptionPeriod.empty() ? json() : json(p.subscriptionPeriod)}});
    return products;
}

json catalogue_state(const StoreKitCatalogue &catalogue,
                     const std::vector<std::string> &setAtRunTime) {
    return {{"products", products_state(catalogue)},
            {"settings", settings_json(catalogue.settings, setAtRunTime)},
            {"reviews_per_year", kReviewsPerYear}};
}

// The last run's record, or null when there is none that reads.
json read_catalogue_record(const fs::path &folder) {
    json record;
    if (!read_json_file(folder / kCatalogueRecordFile, record, nullptr) || !record.is_object() ||
        !record.contains("products") || !record["products"].is_array() ||
        !record.contains("settings") || !record["settings"].is_object())
        return nullptr;
    return record;
}

} // namespace

json settings_json(const StoreKitSettings &s, const std::vector<std::string> &setAtRunTime) {
    return {{"storefront", s.storefront},
            {"locale", s.locale},
            {"ask_to_buy", s.askToBuy},
            {"disable_dialogs", s.disableDialogs},
            {"interrupted_purchases", s.interruptedPurchases},
            {"billing_retry", s.billingRetry},
            {"billing_grace_period", s.billingGracePeriod},
            {"fail_transactions", error_text(s.failTransactions)},
            {"load_products_error", error_text(s.loadProductsError)},
            {"purchase_error", error_text(s.purchaseError)},
            {"restore_error", error_text(s.restoreError)},
            {"set_at_run_time", setAtRunTime}};
}

bool keep_catalogue_record(const fs::path &folder, const fs::path &configuration,
                           const StoreKitCatalogue &catalogue) {
    json record = catalogue_state(catalogue, {});
    record["configuration"] = fs::absolute(configuration).lexically_normal().string();
    return write_file_durably(folder / kCatalogueRecordFile,
                              record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

json read_store_folder(const fs::path &folder, double now) {
    json out = {{"transactions", json::array()},
                {"subscriptions", json::array()},
                {"waiting", json::array()},
                {"reviews_in_last_year", 0}};
    std::string error;
    if (auto db = sqlite::Database::openForReading(folder / kTransactionsFile, kTransactionsSchema,
                                                   &error)) {
        out["transactions"] = transactions_json(transaction_rows(*db, Rows::All));
        out["subscriptions"] = subscriptions_json(subscription_rows(*db), now);
        out["reviews_in_last_year"] = reviews_in_last_year(*db, now);
    }
    if (auto db =
            sqlite::Database::openForReading(folder / kPurchasesFile, kPurchasesSchema, &error))
        out["waiting"] = waiting_json(waiting_rows(*db));
    return out;
}

} // namespace trel::platform::store

namespace trel::platform {

nlohmann::json store_folder_state(const DeviceProfile &profile,
                                  const std::optional<std::filesystem::path> &bundle, double now,
                                  const RunningStore *running) {
    namespace fs = std::filesystem;
    std::string problem;
    const fs::path storeFolder = profile.folder() / "store";
    store::SandboxStoreOptions options =
        store::sandbox_store_options(profile, bundle.value_or(fs::path()), &problem);
    nlohmann::json out;
    if (running && running->catalogue) {
        out = store::catalogue_state(*running->catalogue, running->setAtRunTime);
        out["configuration"] = options.configuration.string();
    } else if (nlohmann::json record = store::read_catalogue_record(storeFolder);
               !options.configurationFromProfile && !record.is_null()) {
        out = {{"products", record["products"]},
               {"settings", record["settings"]},
               {"reviews_per_year", store::kReviewsPerYear},
               {"configuration", record.value("configuration", "")}};
    } else if (options.configurationFromProfile || bundle) {
        out = store::catalogue_state(store::read_storekit_file(options.configuration, nullptr), {});
        out["configuration"] = options.configuration.string();
    } else {
        out = store::catalogue_state(store::StoreKitCatalogue{}, {});
        out["configuration"] = nullptr;
        out["catalogue_unknown"] = "no trel has run on this device folder and its profile names "
                                   "no store.configuration: the catalogue is not known";
    }
    nlohmann::json folder = store::read_store_folder(storeFolder, now);
    std::reverse(folder["transactions"].begin(), folder["transactions"].end());
    out.update(folder);
    out["can_make_payments"] = options.canMakePayments;
    // What `store set` and `store error` take, for the page's controls.
    out["choices"] = {{"settings", store::kSettingNames},
                      {"apis", store::kSimulatedErrorApis},
                      {"errors", store::kSimulatedErrorNames}};
    if (options.accountFolder)
        out["account"] = store::read_store_account(*options.accountFolder);
    if (!problem.empty())
        out["problem"] = problem;
    return out;
}

} // namespace trel::platform
