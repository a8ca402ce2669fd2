// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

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
                    [](const Args &) {
                        store::SandboxStoreKit &store = the_store();
                        return store_folder_state(device_profile(), bundle_resource_folder(),
                                                  device_clock().now(), &store.catalogue());
                    }},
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

void store_settled(SettleReport &report) {
    report_timers("store", report);
}

} // namespace trel::platform
