// The device's store: the sandbox over <device>/store and the profile's configuration, made
// once; where the folder cannot be used, a store that refuses everything, and a purchase
// journal in memory.
#include <memory>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/store/memory_purchase_journal.hpp"
#include "platform/store/sandbox_store_kit.hpp"
#include "platform/store/sqlite_purchase_journal.hpp"
#include "platform/store/store_account.hpp"
#include "platform/store/store_options.hpp"
#include "platform/store/store_state.hpp"

namespace trel::platform::store {

namespace {

// Where the device's store folder cannot be used: no payments, every request fails.
class UnavailableStoreKit final : public StoreKit {
  public:
    bool canMakePayments() override { return false; }
    std::string queueDescription() override { return "<SKPaymentQueue: unavailable>"; }
    void addTransactionObserver(PaymentTransactionObserver &) override {}
    void removeTransactionObserver(PaymentTransactionObserver &) override {}
    std::vector<Transaction> transactions() override { return {}; }
    void startProductsRequest(const std::set<std::string> &,
                              ProductsRequestDelegate &delegate) override {
        ProductsRequestDelegate *target = &delegate;
        main_queue().async([target] {
            target->requestDidFail("<SKProductsRequest: unavailable>",
                                   StoreError{"SKErrorDomain", kErrorUnknown, "store unavailable"});
        });
    }
    void addPayment(const Product &) override {}
    void finishTransaction(const Transaction &) override {}
    void restoreCompletedTransactions() override {}
    void requestReview() override {}
};

struct DeviceStore {
    std::unique_ptr<SandboxStoreKit> sandbox;
    std::unique_ptr<StoreKit> unavailable;
    std::unique_ptr<PurchaseJournal> journal;
};

DeviceStore &device_store() {
    static DeviceStore *store = [] {
        auto made = new DeviceStore;
        const DeviceProfile &profile = device_profile();
        std::filesystem::path folder = device_folder() / "store";
        // A bad value is said at start (check_store_profile).
        SandboxStoreOptions options =
            sandbox_store_options(profile, bundle_resource_folder(), nullptr);
        std::string why;
        StoreKitCatalogue catalogue = load_storekit_file(options.configuration);
        // For the folder's state when no trel runs: the catalogue is this run's.
        if (!keep_catalogue_record(folder, options.configuration, catalogue))
            log_plain("store: could not keep the record of the catalogue in %s", folder.c_str());
        made->sandbox = SandboxStoreKit::open(folder, std::move(catalogue), options.canMakePayments,
                                              device_application(), device_screen_answers(),
                                              main_queue(), device_clock(), &why);
        if (made->sandbox) {
            made->sandbox->setRenewalEvery(options.renewalEvery);
            if (options.accountFolder) {
                std::string accountWhy;
                if (auto account = StoreAccount::open(*options.accountFolder, &accountWhy))
                    made->sandbox->setAccount(std::move(account));
                else
                    log_plain("store: the store account cannot be used, the device keeps its "
                              "purchase history to itself: %s",
                              accountWhy.c_str());
            }
            if (std::optional<double> rate = made->sandbox->catalogue().settings.timeRate;
                rate && *rate != 0 && !options.renewalEvery)
                log_plain("store: the configuration's _timeRate %d is not supported: "
                          "subscriptions renew in real time; set store.renewal_every_s in "
                          "device.json to make every period last that many seconds",
                          static_cast<int>(*rate));
        } else {
            log_plain("store: the device's store cannot be used: %s", why.c_str());
            made->unavailable = std::make_unique<UnavailableStoreKit>();
        }
        made->journal = SqlitePurchaseJournal::open(folder, &why);
        if (!made->journal) {
            log_plain("store: purchases are kept in memory only: %s", why.c_str());
            made->journal = std::make_unique<MemoryPurchaseJournal>();
        }
        return made;
    }();
    return *store;
}

} // namespace

} // namespace trel::platform::store

namespace trel::platform {

store::StoreKit &device_store_kit() {
    store::DeviceStore &store = store::device_store();
    return store.sandbox ? static_cast<store::StoreKit &>(*store.sandbox) : *store.unavailable;
}

store::PurchaseJournal &device_purchase_journal() {
    return *store::device_store().journal;
}

store::SandboxStoreKit *sandbox_store_kit() {
    return store::device_store().sandbox.get();
}

} // namespace trel::platform
