#include "platform/store/storekit_file.hpp"

#include <unicode/ucurr.h>
#include <unicode/uloc.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/core/file_bytes.hpp"
#include "platform/core/log.hpp"
#include "platform/device/json_text.hpp"

namespace trel::platform::store {

using nlohmann::json;

namespace {

std::string text_at(const json &object, const char *key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::string();
    return found->get<std::string>();
}

bool bool_at(const json &object, const char *key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Digits, with "." and digits after it or not: what Xcode writes.
bool is_plain_decimal(const std::string &text) {
    std::size_t digits = 0, point = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && point == std::string::npos && i > 0)
            point = i;
        else
            return false;
    }
    return digits > 0 && point != text.size() - 1;
}

std::string language_of(const std::string &locale) {
    return locale.substr(0, locale.find_first_of("_-@"));
}

// The localization for `locale`: the same identifier, else the same language, else the first.
const json *pick_localization(const json &product, const std::string &locale) {
    auto found = product.find("localizations");
    if (found == product.end() || !found->is_array())
        return nullptr;
    const json *sameLanguage = nullptr;
    const json *first = nullptr;
    std::string language = language_of(locale);
    for (const json &entry : *found) {
        if (!entry.is_object())
            continue;
        std::string entryLocale = text_at(entry, "locale");
        std::string normal = entryLocale;
        for (char &c : normal)
            if (c == '-')
                c = '_';
        if (normal == locale)
            return &entry;
        if (!sameLanguage && language_of(normal) == language)
            sameLanguage = &entry;
        if (!first)
            first = &entry;
    }
    return sameLanguage ? sameLanguage : first;
}

void add_product(StoreKitCatalogue &catalogue, const json &entry, ProductKind kind,
                 const std::string &priceLocale) {
    if (!entry.is_object())
        return;
    Product product;
    product.productIdentifier = text_at(entry, "productID");
    if (product.productIdentifier.empty() || catalogue.find(product.productIdentifier))
        return;
    product.kind = kind;
    if (kind == ProductKind::Consumable) {
        auto type = entry.find("type");
        std::string name = text_at(entry, "type");
        if (name == "NonConsumable")
            product.kind = ProductKind::NonConsumable;
        else if (type != entry.end() && name != "Consumable") {
            catalogue.leftOut.push_back(product.productIdentifier + ": type " + type->dump() +
                                        " is neither Consumable nor NonConsumable");
            return;
        }
    }
    product.price = text_at(entry, "displayPrice");
    // A price the catalogue line could not show: never a made-up one.
    if (auto price = entry.find("displayPrice");
        price != entry.end() && !is_plain_decimal(product.price)) {
        catalogue.leftOut.push_back(product.productIdentifier + ": displayPrice " + price->dump() +
                                    " is not a decimal such as \"0.99\"");
        return;
    }
    // Appended rather than assigned: GCC 12 at -O3 takes the assignment of a literal here for
    // an overlapping copy (-Wrestrict), which breaks Release builds with warnings as errors.
    if (product.price.empty())
        product.price.push_back('0');
    product.priceLocale = priceLocale;
    if (product.kind == ProductKind::AutoRenewable)
        product.subscriptionPeriod = text_at(entry, "recurringSubscriptionPeriod");
    if (const json *localization = pick_localization(entry, catalogue.settings.locale)) {
        product.localizedTitle = text_at(*localization, "displayName");
        product.localizedDescription = text_at(*localization, "description");
    }
    catalogue.products.push_back(std::move(product));
}

void add_products(StoreKitCatalogue &catalogue, const json &list, ProductKind kind,
                  const std::string &priceLocale) {
    if (!list.is_array())
        return;
    for (const json &entry : list)
        add_product(catalogue, entry, kind, priceLocale);
}

// Every product of the file, in the storefront's currency and the locale's localization.
void add_all_products(StoreKitCatalogue &catalogue, const json &file) {
    std::string priceLocale = catalogue.settings.locale;
    if (std::string currency = currency_for_storefront(catalogue.settings.storefront);
        !currency.empty())
        priceLocale += "@currency=" + currency;
    if (auto products = file.find("products"); products != file.end())
        add_products(catalogue, *products, ProductKind::Consumable, priceLocale);
    if (auto list = file.find("nonRenewingSubscriptions"); list != file.end())
        add_products(catalogue, *list, ProductKind::NonRenewingSubscription, priceLocale);
    if (auto groups = file.find("subscriptionGroups"); groups != file.end() && groups->is_array())
        for (const json &group : *groups)
            if (group.is_object())
                if (auto list = group.find("subscriptions"); list != group.end())
                    add_products(catalogue, *list, ProductKind::AutoRenewable, priceLocale);
}

StoreError configured_error(const char *what) {
    return StoreError{"SKErrorDomain", kErrorUnknown, std::string(what) + " failed (configured)"};
}

void read_settings(StoreKitSettings &settings, const json &object) {
    if (!object.is_object())
        return;
    if (std::string storefront = text_at(object, "_storefront"); storefront.size() == 3)
        settings.storefront = storefront;
    if (std::string locale = text_at(object, "_locale"); !locale.empty())
        settings.locale = locale;
    settings.askToBuy = bool_at(object, "_askToBuyEnabled");
    settings.disableDialogs = bool_at(object, "_disableDialogs");
    settings.interruptedPurchases = bool_at(object, "_billingIssuesEnabled");
    settings.billingRetry = bool_at(object, "_renewalBillingIssuesEnabled");
    settings.billingGracePeriod = bool_at(object, "_billingGracePeriodEnabled");
    if (auto rate = object.find("_timeRate"); rate != object.end() && rate->is_number())
        settings.timeRate = rate->get<double>();
    if (bool_at(object, "_failTransactionsEnabled"))
        settings.failTransactions = configured_error("Transaction");
    auto errors = object.find("_storeKitErrors");
    if (errors == object.end() || !errors->is_array())
        return;
    for (const json &entry : *errors) {
        if (!entry.is_object() || !bool_at(entry, "enabled"))
            continue;
        std::string name = text_at(entry, "name");
        if (name == "Load Products")
            settings.loadProductsError = configured_error("Load Products");
        else if (name == "Purchase")
            settings.purchaseError = configured_error("Purchase");
        else if (name == "App Store Sync")
            settings.restoreError = configured_error("App Store Sync");
    }
}

} // namespace

const Product *StoreKitCatalogue::find(std::string_view identifier) const {
    for (const Product &product : products)
        if (product.productIdentifier == identifier)
            return &product;
    return nullptr;
}

std::string currency_for_storefront(const std::string &storefront) {
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    std::lock_guard lock(mutex);
    if (auto found = known.find(storefront); found != known.end())
        return found->second;
    std::string currency;
    for (const char *const *country = uloc_getISOCountries(); *country; ++country) {
        std::string locale = std::string("und_") + *country;
        if (storefront != uloc_getISO3Country(locale.c_str()))
            continue;
        UChar code[4] = {};
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = ucurr_forLocale(locale.c_str(), code, 4, &status);
        if (!U_FAILURE(status) && length == 3)
            for (UChar c : std::u16string_view(code, 3))
                currency += static_cast<char>(c);
        break;
    }
    known.emplace(storefront, currency);
    return currency;
}

StoreKitCatalogue parse_storekit(std::string_view text, std::string *why) {
    StoreKitCatalogue catalogue;
    json file;
    std::string syntax;
    if (!parse_json_text(text, file, &syntax)) {
        if (why)
            *why = syntax;
        return catalogue;
    }
    if (!file.is_object()) {
        if (why)
            *why = "not a JSON object";
        return catalogue;
    }
    if (auto settings = file.find("settings"); settings != file.end())
        read_settings(catalogue.settings, *settings);
    add_all_products(catalogue, file);
    if (catalogue.products.empty()) {
        if (why)
            *why = "no products";
        std::vector<std::string> leftOut = std::move(catalogue.leftOut);
        catalogue = StoreKitCatalogue{};
        catalogue.leftOut = std::move(leftOut);
        return catalogue;
    }
    catalogue.file = std::make_shared<const json>(std::move(file));
    return catalogue;
}

void relocalise(StoreKitCatalogue &catalogue, const std::string &storefront,
                const std::string &locale) {
    catalogue.settings.storefront = storefront;
    catalogue.settings.locale = locale;
    if (!catalogue.file)
        return;
    catalogue.products.clear();
    catalogue.leftOut.clear();
    add_all_products(catalogue, *catalogue.file);
}

StoreKitCatalogue read_storekit_file(const std::filesystem::path &file,
                                     std::vector<std::string> *problems) {
    auto note = [&](std::string line) {
        if (problems)
            problems->push_back(std::move(line));
    };
    std::string unread;
    bool missing = false;
    std::optional<std::string> text = read_named_file(file, kMaxNamedFileBytes, &unread, &missing);
    if (!text) {
        note(missing ? "no StoreKit configuration at " + file.string() + "; the catalogue is empty"
                     : unread + "; the catalogue is empty");
        return {};
    }
    std::string why;
    StoreKitCatalogue catalogue = parse_storekit(*text, &why);
    for (const std::string &line : catalogue.leftOut)
        note(file.string() + ": " + line + "; left out of the catalogue");
    if (!why.empty())
        note(file.string() + ": " + why + "; the catalogue is empty");
    return catalogue;
}

StoreKitCatalogue load_storekit_file(const std::filesystem::path &file) {
    std::vector<std::string> problems;
    StoreKitCatalogue catalogue = read_storekit_file(file, &problems);
    for (const std::string &line : problems)
        log_plain("store: %s", line.c_str());
    return catalogue;
}

} // namespace trel::platform::store
