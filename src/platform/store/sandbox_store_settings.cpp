// Device control as a store-testing session: the configuration's settings changed while the
// game runs, and a simulated error for one operation. Each takes effect at the next payment,
// products request, restore or renewal, and lasts for this run (the next start reads the
// configuration file again).
#include <unicode/uloc.h>

#include <algorithm>

#include "platform/control/verbs.hpp"
#include "platform/events/events.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_state.hpp"

namespace trel::platform::store {

using control::ControlError;
using control::quoted_text;

namespace {

// What each simulated code stands for: StoreKit's error codes, and the network's failure.
struct SimulatedError {
    // What a caller types to pick the error; setSimulatedError compares it exactly, so case
    // matters.
    const char *name;
    int code;
    const char *message;
};

// The order of the rows is also the order in which kSimulatedErrorNames and the unknown-error
// message list them. A row added here is accepted at once for each API; its code goes out in
// SKErrorDomain unless it is -1009, which setSimulatedError treats apart.
constexpr SimulatedError kSimulatedErrors[] = {
    {"unknown", 0, "An unknown error occurred"},
    {"clientInvalid", 1, "The client is not allowed to issue the request"},
    {"paymentCancelled", 2, "The payment was cancelled"},
    {"paymentInvalid", 3, "The purchase identifier was invalid"},
    {"paymentNotAllowed", 4, "This device is not allowed to make the payment"},
    {"storeProductNotAvailable", 5, "The product is not available in the current storefront"},
    {"cloudServicePermissionDenied", 6, "Access to cloud service information is not allowed"},
    {"cloudServiceNetworkConnectionFailed", 7, "The device could not connect to the network"},
    {"cloudServiceRevoked", 8, "Permission to use this cloud service was revoked"},
    {"privacyAcknowledgementRequired", 9, "The user has not acknowledged Apple's privacy policy"},
    {"unauthorizedRequestData", 10, "The request asks for data the app is not entitled to"},
    // The network's failure: the store's requests fail in the URL loading's domain, a payment
    // in the store's own, as they do without a connection.
    {"networkError", -1009, "The Internet connection appears to be offline."},
};

// The separator goes in only once there is text before it, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Only the two exact lower-case words are accepted: "True", "1" and an empty value throw, with the
// setting's name in the message.
bool parse_flag(const std::string &name, const std::string &value) {
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    throw ControlError(name + " takes true or false, not " + quoted_text(value));
}

// One to 64 ASCII letters, digits, '_' or '-'. The ranges are compared by hand, so the answer does
// not depend on the C locale and bytes above 127 are refused.
bool plain_identifier(const std::string &text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// A locale ICU knows the language of ("de_DE", "fr", "pt-BR").
bool known_locale(const std::string &locale) {
    // Runs before ICU sees the text, so forms with other punctuation, such as "de_DE.UTF-8" or
    // "de_DE@x=y", are refused.
    if (!plain_identifier(locale))
        return false;
    // A language part too long for this buffer makes ICU set a failing status, and the locale is
    // refused. Only the first character is read afterwards, to see that there is a language at
    // all.
    char language[16] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLanguage(locale.c_str(), language, sizeof language, &status);
    // ICU takes the language part out of nearly any text, so its three-letter code is looked up
    // too: "de" has one ("deu"), while a language ICU does not know gives an empty string. "_DE"
    // already fails for having no language.
    return !U_FAILURE(status) && *language && *uloc_getISO3Language(locale.c_str());
}

} // namespace

// Used for the message about an unknown setting. setSetting compares with its own literals, so a
// new setting needs both an entry here and a branch there.
const std::vector<std::string> kSettingNames = {
    "askToBuyEnabled",
    "failTransactionsEnabled",
    "disableDialogs",
    "interruptedPurchasesEnabled",
    "billingGracePeriodIsEnabled",
    "shouldEnterBillingRetryOnRenewal",
    "storefront",
    "locale",
};

// The same words are matched one by one in setSimulatedError; keep the two in step.
const std::vector<std::string> kSimulatedErrorApis = {"loadProducts", "purchase", "appStoreSync"};

// Filled from the table during static initialisation, so another source file's static initialiser
// must not count on it being ready.
const std::vector<std::string> kSimulatedErrorNames = [] {
    std::vector<std::string> names;
    for (const SimulatedError &e : kSimulatedErrors)
        names.push_back(e.name);
    return names;
}();

// Changes the catalogue in memory, notes the name as set in this run, tells the watchers and
// answers with the resulting settings. An unknown name or a refused value throws ControlError, so
// neither the note nor the event happens.
nlohmann::json SandboxStoreKit::setSetting(const std::string &name, const std::string &value) {
    StoreKitSettings &s = catalogue_.settings;
    if (name == "askToBuyEnabled") {
        s.askToBuy = parse_flag(name, value);
    } else if (name == "failTransactionsEnabled") {
        s.failTransactions.reset();
        if (parse_flag(name, value))
            s.failTransactions =
                StoreError{"SKErrorDomain", kErrorUnknown, "Transaction failed (configured)"};
    } else if (name == "disableDialogs") {
        s.disableDialogs = parse_flag(name, value);
    } else if (name == "interruptedPurchasesEnabled") {
        s.interruptedPurchases = parse_flag(name, value);
    } else if (name == "billingGracePeriodIsEnabled") {
        s.billingGracePeriod = parse_flag(name, value);
    } else if (name == "shouldEnterBillingRetryOnRenewal") {
        s.billingRetry = parse_flag(name, value);
    } else if (name == "storefront") {
        // The length is tested first, so "US" is refused without a currency lookup; a three-letter
        // code still needs a known currency.
        if (value.size() != 3 || currency_for_storefront(value).empty())
            throw ControlError("storefront takes a three-letter country code with a currency "
                               "(USA, FRA, JPN), not " +
                               quoted_text(value));
        // Storefront and locale are applied as a pair, so changing one hands over the current
        // value of the other.
        relocalise(catalogue_, value, s.locale);
    } else if (name == "locale") {
        if (!known_locale(value))
            throw ControlError("locale takes a locale identifier (en_US, de_DE, ja_JP), not " +
                               quoted_text(value));
        relocalise(catalogue_, s.storefront, value);
    } else {
        throw ControlError("unknown setting " + quoted_text(name) +
                           "; the settings: " + joined(kSettingNames));
    }
    // A name is noted once, in the order of first use: setting "locale" twice leaves one entry.
    if (std::find(setAtRunTime_.begin(), setAtRunTime_.end(), name) == setAtRunTime_.end())
        setAtRunTime_.push_back(name);
    // The event carries the value as the text that was given, so a flag is the string "true" and
    // not a JSON boolean.
    events::publish("store", "store", [&] {
        return nlohmann::json{{"event", "setting"}, {"name", name}, {"value", value}};
    });
    return settings_json(catalogue_.settings, setAtRunTime_);
}

// Finds the error slot of the API, builds the error apart from it and stores it only when both
// arguments are known, so a refused call leaves the earlier error in place.
nlohmann::json SandboxStoreKit::setSimulatedError(const std::string &api, const std::string &code) {
    StoreKitSettings &s = catalogue_.settings;
    // A pointer to the chosen optional lets one assignment at the end serve all three APIs; an
    // unknown name leaves it null. "appStoreSync" is the restore's slot.
    std::optional<StoreError> *slot = api == "loadProducts"   ? &s.loadProductsError
                                      : api == "purchase"     ? &s.purchaseError
                                      : api == "appStoreSync" ? &s.restoreError
                                                              : nullptr;
    if (!slot)
        throw ControlError("unknown API " + quoted_text(api) +
                           "; the APIs: " + joined(kSimulatedErrorApis));
    // Stays empty for "off", and assigning the empty value to the slot is what ends the
    // simulation.
    std::optional<StoreError> error;
    if (code != "off") {
        const SimulatedError *found = nullptr;
        for (const SimulatedError &e : kSimulatedErrors)
            if (code == e.name)
                found = &e;
        if (!found)
            throw ControlError("unknown error " + quoted_text(code) + " for " + api +
                               "; the errors: " + joined(kSimulatedErrorNames) + ", or off");
        // For example, "paymentInvalid" gives SKErrorDomain 3 for each API. "networkError" gives
        // NSURLErrorDomain -1009 for loadProducts and appStoreSync, but SKErrorDomain with
        // kErrorUnknown for purchase.
        if (found->code != -1009)
            error = StoreError{"SKErrorDomain", found->code, found->message};
        else if (api == "purchase")
            error = StoreError{"SKErrorDomain", kErrorUnknown, "Cannot connect to iTunes Store"};
        else
            error = StoreError{"NSURLErrorDomain", found->code, found->message};
    }
    *slot = std::move(error);
    // The prefix keeps these notes apart from the setting names, as in "error purchase". It is
    // noted for "off" as well, since that is also a change made in this run.
    const std::string name = "error " + api;
    if (std::find(setAtRunTime_.begin(), setAtRunTime_.end(), name) == setAtRunTime_.end())
        setAtRunTime_.push_back(name);
    events::publish("store", "store", [&] {
        return nlohmann::json{{"event", "simulated-error"}, {"api", api}, {"error", code}};
    });
    return settings_json(catalogue_.settings, setAtRunTime_);
}

} // namespace trel::platform::store
