// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/store/currency.hpp"
#include "platform/store/purchase_journal.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/storekit_file.hpp"

namespace trel::platform {

using control::ControlError;
using nlohmann::json;

namespace {

const char *kind_text(store::ProductKind kind) {
    switch (kind) {
    case store::ProductKind::Consumable:
        return "Consumable";
    case store::ProductKind::NonConsumable:
        return "NonConsumable";
    case store::ProductKind::NonRenewingSubscription:
        return "NonRenewingSubscription";
    case store::ProductKind::AutoRenewable:
        return "AutoRenewable";
    }
    return "Consumable";
}

json error_text(const std::optional<store::StoreError> &error) {
    return error ? json(error->describe()) : json();
}

// The catalogue with its prices as the game formats them, and the configuration's settings.
json catalogue_state(const store::StoreKitCatalogue &catalogue) {
    json products = json::array();
    for (const store::Product &p : catalogue.products)
        products.push_back(
            {{"id", p.productIdentifier},
             {"type", kind_text(p.kind)},
             {"title", p.localizedTitle},
             {"description", p.localizedDescription},
             {"price", p.price},
             {"price_locale", p.priceLocale},
             {"formatted_price", device_currency_formatter().format(p.price, p.priceLocale)}});
    const store::StoreKitSettings &s = catalogue.settings;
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
            {"reviews_per_year", store::SandboxStoreKit::kReviewsPerYear}};
}

// Everything a tester asks of the store at once: the catalogue with its prices as the game
// formats them, the configuration's settings, the transactions (newest first), the
// subscriptions, the identifiers the game has not popped yet and the review prompts of the
// last year.
json store_state(store::SandboxStoreKit &store) {
    json out = catalogue_state(store.catalogue());
    json transactions = store.listTransactions();
    std::reverse(transactions.begin(), transactions.end());
    json waiting = json::array();
    for (const store::JournalEntry &entry : device_purchase_journal().waiting())
        waiting.push_back(
            {{"product", entry.sku},
             {"list", entry.list == store::SkuList::Restored ? "restored" : "purchased"}});
    out["can_make_payments"] = store.canMakePayments();
    out["transactions"] = std::move(transactions);
    out["subscriptions"] = store.listSubscriptions();
    out["waiting"] = std::move(waiting);
    out["reviews_in_last_year"] = store.reviewsInLastYear();
    return out;
}

} // namespace

namespace {

// The device's store, for a verb that runs now.
store::SandboxStoreKit &the_store() {
    store::SandboxStoreKit *store = platform::sandbox_store_kit();
    if (!store)
        throw ControlError("the device's store is unavailable");
    return *store;
}

const char *const kSummary = "the store sandbox: its state and transactions; approve or decline "
                             "a deferred purchase, promote, renew, expire or cancel a product, "
                             "clear the history";

} // namespace

void add_store_verbs(control::Verbs &verbs) {
    using control::Args;
    verbs.add({"store",
               kSummary,
               {
                   {"state",
                    {},
                    "the catalogue and its settings, the transactions (newest first), the "
                    "subscriptions, the identifiers waiting and the review prompts",
                    [](const Args &) { return store_state(the_store()); }},
                   {"transactions",
                    {},
                    "every transaction of the device, oldest first",
                    [](const Args &) { return the_store().listTransactions(); }},
                   {"approve",
                    {"ID"},
                    "a deferred purchase goes through; prints the transaction",
                    [](const Args &a) { return the_store().approve(a[0]); }},
                   {"decline",
                    {"ID"},
                    "a deferred purchase fails (code 4); prints the transaction",
                    [](const Args &a) { return the_store().decline(a[0]); }},
                   {"promote",
                    {"PRODUCT"},
                    "a purchase started on the App Store's product page",
                    [](const Args &a) { return the_store().promote(a[0]); }},
                   {"renew",
                    {"PRODUCT"},
                    "an auto-renewable subscription renews now; its next period starts now",
                    [](const Args &a) -> json {
                        the_store().renew(a[0]);
                        return true;
                    }},
                   {"expire",
                    {"PRODUCT"},
                    "the subscription ends now: no further renewals",
                    [](const Args &a) -> json {
                        the_store().expire(a[0]);
                        return true;
                    }},
                   {"cancel",
                    {"PRODUCT"},
                    "renews no more; the period that runs ends as it would",
                    [](const Args &a) -> json {
                        the_store().cancel(a[0]);
                        return true;
                    }},
                   {"clear",
                    {},
                    "forgets the device's transactions, subscriptions and review dates",
                    [](const Args &) -> json {
                        the_store().clear();
                        return true;
                    }},
               }});
}

void add_store_folder_verbs(control::Verbs &verbs, const std::filesystem::path &device) {
    using control::Args;
    control::Verb verb{
        "store",
        kSummary,
        {{"state", {}, "what the device folder holds of the store", [device](const Args &) {
              DeviceClock clock(device / "clock.json", nullptr);
              return store_folder_state(DeviceProfile(device), bundle_resource_folder(),
                                        clock.now());
          }}}};
    verb.others_need_trel = true;
    verbs.add(std::move(verb));
}

json store_folder_state(const DeviceProfile &profile, const std::filesystem::path &bundle,
                        double now) {
    std::string problem;
    store::SandboxStoreOptions options = store::sandbox_store_options(profile, bundle, &problem);
    store::StoreKitCatalogue catalogue;
    std::string why;
    if (std::ifstream in(options.configuration, std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        catalogue = store::parse_storekit(text.str(), &why);
    }
    json out = catalogue_state(catalogue);
    json folder = store::read_store_folder(profile.folder() / "store", now);
    std::reverse(folder["transactions"].begin(), folder["transactions"].end());
    out.update(folder);
    out["can_make_payments"] = options.canMakePayments;
    if (!problem.empty())
        out["problem"] = problem;
    return out;
}

} // namespace trel::platform
