// Device control of the sandbox store.
#include "platform/store/store_verbs.hpp"

#include "platform/store/sandbox_store_kit.hpp"

namespace trel::platform {

using control::ControlError;

void add_store_verbs(control::Verbs &verbs) {
    static const char *usage =
        "store transactions | approve ID | decline ID | promote PRODUCT | clear";
    verbs.add(control::Verb{
        "store", "SUBVERB [ARG]",
        "the store sandbox: transactions, approve ID, decline ID, promote PRODUCT, clear",
        [](const std::vector<std::string> &args) -> nlohmann::json {
            control::expect_args(args, 1, 2, usage);
            store::SandboxStoreKit *store = platform::sandbox_store_kit();
            if (!store)
                throw ControlError("the device's store is unavailable");
            const std::string &sub = args[0];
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
            }
            throw ControlError(std::string("usage: ") + usage);
        }});
}

} // namespace trel::platform
