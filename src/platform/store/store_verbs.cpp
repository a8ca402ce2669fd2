// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/store_state.hpp"

namespace trel::platform {

using control::ControlError;
using nlohmann::json;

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
                return store_folder_state(device_profile(), bundle_resource_folder(),
                                          device_clock().now(), &store->catalogue());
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

} // namespace trel::platform
