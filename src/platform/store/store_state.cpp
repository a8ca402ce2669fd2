#include "platform/store/store_state.hpp"

#include <algorithm>

#include "platform/device/device.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/store/currency.hpp"
#include "platform/store/store_options.hpp"
#include "platform/store/store_rows.hpp"
#include "platform/store/storekit_file.hpp"

namespace trel::platform::store {

using nlohmann::json;

namespace {

json error_text(const std::optional<StoreError> &error) {
    return error ? json(error->describe()) : json();
}

// The catalogue with its prices as the game formats them, and the configuration's settings.
json catalogue_state(const StoreKitCatalogue &catalogue) {
    json products = json::array();
    for (const Product &p : catalogue.products)
        products.push_back(
            {{"id", p.productIdentifier},
             {"type", product_kind_name(p.kind)},
             {"title", p.localizedTitle},
             {"description", p.localizedDescription},
             {"price", p.price},
             {"price_locale", p.priceLocale},
             {"formatted_price", device_currency_formatter().format(p.price, p.priceLocale)}});
    const StoreKitSettings &s = catalogue.settings;
    json settings = {{"storefront", s.storefront},
                     {"locale", s.locale},
                     {"ask_to_buy", s.askToBuy},
                     {"disable_dialogs", s.disableDialogs},
                     {"fail_transactions", error_text(s.failTransactions)},
                     {"load_products_error", error_text(s.loadProductsError)},
                     {"purchase_error", error_text(s.purchaseError)},
                     {"restore_error", error_text(s.restoreError)}};
    return {{"products", std::move(products)},
            {"settings", std::move(settings)},
            {"reviews_per_year", kReviewsPerYear}};
}

} // namespace

json read_store_folder(const std::filesystem::path &folder, double now) {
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

nlohmann::json store_folder_state(const DeviceProfile &profile, const std::filesystem::path &bundle,
                                  double now, const store::StoreKitCatalogue *catalogue) {
    std::string problem;
    store::SandboxStoreOptions options = store::sandbox_store_options(profile, bundle, &problem);
    store::StoreKitCatalogue read;
    if (!catalogue) {
        read = store::read_storekit_file(options.configuration, nullptr);
        catalogue = &read;
    }
    nlohmann::json out = store::catalogue_state(*catalogue);
    nlohmann::json folder = store::read_store_folder(profile.folder() / "store", now);
    std::reverse(folder["transactions"].begin(), folder["transactions"].end());
    out.update(folder);
    out["can_make_payments"] = options.canMakePayments;
    if (!problem.empty())
        out["problem"] = problem;
    return out;
}

} // namespace trel::platform
