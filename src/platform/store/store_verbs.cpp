// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

#include <cstdlib>

#include "platform/clock/device_clock.hpp"
#include "platform/clock/settle.hpp"
#include "platform/device/device.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_state.hpp"

namespace trel::platform {

using control::ControlError;
using nlohmann::json;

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
                             "refund, delete or resolve a transaction, change a setting or "
                             "simulate an error while the game runs, clear the history";

std::string listed(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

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
                    [](const Args &) {
                        store::SandboxStoreKit &store = the_store();
                        RunningStore running{&store.catalogue(), store.setAtRunTime()};
                        return store_folder_state(device_profile(), bundle_resource_folder(),
                                                  device_clock().now(), &running);
                    }},
                   {"transactions",
                    {},
                    "every transaction of the device, oldest first",
                    [](const Args &) { return the_store().listTransactions(); }},
                   {"approve",
                    {"ID|PRODUCT"},
                    "a deferred purchase goes through (by its transaction, or the newest of a "
                    "product); prints the transaction",
                    [](const Args &a) { return the_store().approve(a[0]); }},
                   {"decline",
                    {"ID|PRODUCT"},
                    "a deferred purchase fails (code 4); prints the transaction",
                    [](const Args &a) { return the_store().decline(a[0]); }},
                   {"refund",
                    {"ID"},
                    "the App Store refunds a purchase: a restore no longer gives it, a "
                    "subscription of it ends now; prints the transaction",
                    [](const Args &a) { return the_store().refund(a[0]); }},
                   {"delete",
                    {"ID"},
                    "forgets a transaction and those whose original it is (a subscription's "
                    "renewals, its restores)",
                    [](const Args &a) { return the_store().remove(a[0]); }},
                   {"resolve",
                    {"ID|PRODUCT"},
                    "an interrupted purchase completes, or a subscription in billing retry is "
                    "billed and renews",
                    [](const Args &a) { return the_store().resolve(a[0]); }},
                   {"set",
                    {"NAME", "VALUE"},
                    "changes a setting for the next payment or request (" +
                        listed(store::kSettingNames) + ")",
                    [](const Args &a) { return the_store().setSetting(a[0], a[1]); }},
                   {"error",
                    {"API", "CODE|off"},
                    "the error one operation ends with from now on (" +
                        listed(store::kSimulatedErrorApis) + ")",
                    [](const Args &a) { return the_store().setSimulatedError(a[0], a[1]); }},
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
              // The bundle only when TREL_BUNDLE names one: the default beside trelctl is not
              // the device's.
              std::optional<std::filesystem::path> bundle;
              if (const char *named = std::getenv("TREL_BUNDLE"); named && *named)
                  bundle = named;
              return store_folder_state(DeviceProfile(device), bundle, clock.now());
          }}}};
    verb.others_need_trel = true;
    verbs.add(std::move(verb));
}

void store_settled(SettleReport &report) {
    report_timers("store", report);
}

} // namespace trel::platform
