// The catalogue of the sandbox's App Store: an Xcode StoreKit configuration file (.storekit,
// JSON). Read: products[] (Consumable, NonConsumable), nonRenewingSubscriptions[],
// subscriptionGroups[].subscriptions[] (auto-renewable), each with productID, displayPrice
// and localizations[]; and the settings below. Other keys are ignored.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/store/store_kit.hpp"

namespace trel::platform::store {

struct StoreKitSettings {
    std::string storefront = "USA"; // three-letter country
    std::string locale = "en_US";
    bool askToBuy = false;
    bool disableDialogs = false;
    bool interruptedPurchases = false; // _billingIssuesEnabled
    bool billingRetry = false;         // _renewalBillingIssuesEnabled
    bool billingGracePeriod = false;   // _billingGracePeriodEnabled: only with billingRetry
    std::optional<StoreError> failTransactions;  // _failTransactionsEnabled
    std::optional<StoreError> loadProductsError; // _storeKitErrors "Load Products", enabled
    std::optional<StoreError> purchaseError;     // _storeKitErrors "Purchase", enabled
    std::optional<StoreError> restoreError;      // _storeKitErrors "App Store Sync", enabled
    std::optional<double> timeRate;              // _timeRate: 0 is real time
};

struct StoreKitCatalogue {
    std::vector<Product> products; // in the file's order
    StoreKitSettings settings;
    // One line per product left out: a displayPrice that is not a decimal ("0.99"), a type of
    // products[] other than Consumable and NonConsumable.
    std::vector<std::string> leftOut;
    // The file as parsed, for relocalise(); null for an empty catalogue.
    std::shared_ptr<const nlohmann::json> file;
    const Product *find(std::string_view identifier) const;
};

// The catalogue again for another storefront and locale: each product's localization and price
// locale as the file gives them there; the other settings stay.
void relocalise(StoreKitCatalogue &catalogue, const std::string &storefront,
                const std::string &locale);

// Parses a configuration text. A text that is not JSON (the reason with its line and column),
// not of the file's shape or without products gives an empty catalogue (default settings) and
// the reason in `why`.
StoreKitCatalogue parse_storekit(std::string_view text, std::string *why);

// Reads a configuration file. A file that is missing, or whose text parse_storekit refuses,
// gives an empty catalogue; each thing wrong (the file, a product left out) is one line in
// `problems`, naming the file.
StoreKitCatalogue read_storekit_file(const std::filesystem::path &file,
                                     std::vector<std::string> *problems);
// The same, with each line logged.
StoreKitCatalogue load_storekit_file(const std::filesystem::path &file);

// The currency code of a three-letter country ("USA" -> "USD"); empty when ICU knows none.
std::string currency_for_storefront(const std::string &storefront);

} // namespace trel::platform::store
