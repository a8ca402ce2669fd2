// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/core/file_bytes.hpp"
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

void add_store_verbs(control::Verbs &verbs) {
    static const char *usage =
        "store state | transactions | approve ID | decline ID | promote PRODUCT | renew PRODUCT | "
        "expire PRODUCT | cancel PRODUCT | clear";
    verbs.add(control::Verb{
        "store", "SUBVERB [ARG]",
        "the store sandbox: state, transactions, approve ID, decline ID, promote PRODUCT, renew "
        "PRODUCT, expire PRODUCT, cancel PRODUCT, clear",
        [](const std::vector<std::string> &args) -> json {
            control::expect_args(args, 1, 2, usage);
            store::SandboxStoreKit *store = platform::sandbox_store_kit();
            if (!store)
                throw ControlError("the device's store is unavailable");
            const std::string &sub = args[0];
            if (sub == "state" && args.size() == 1)
                return store_state(*store);
            if (sub == "transactions" && args.size() == 1)
                return store->listTransactions();
            if (sub == "clear" && args.size() == 1) {
                store->clear();
                return true;
            }
            if (args.size() == 2) {
                if (sub == "approve")
                    return store->approve(args[1]);
                if (sub == "decline")
                    return store->decline(args[1]);
                if (sub == "promote")
                    return store->promote(args[1]);
                if (sub == "renew") {
                    store->renew(args[1]);
                    return true;
                }
                if (sub == "expire") {
                    store->expire(args[1]);
                    return true;
                }
                if (sub == "cancel") {
                    store->cancel(args[1]);
                    return true;
                }
            }
            throw ControlError(std::string("usage: ") + usage);
        }});
}

json store_folder_state(const DeviceProfile &profile, const std::filesystem::path &bundle,
                        double now) {
    std::string problem;
    store::SandboxStoreOptions options = store::sandbox_store_options(profile, bundle, &problem);
    store::StoreKitCatalogue catalogue;
    std::string why;
    if (std::optional<std::string> text =
            read_named_file(options.configuration, kMaxNamedFileBytes, &why))
        catalogue = store::parse_storekit(*text, &why);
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
