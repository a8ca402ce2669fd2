// In-app purchases: the catalogue as one text, purchases, restores, the identifiers of
// purchased and restored products for the scripts to collect, prices in a locale's currency
// form, and the rating prompt.
//
// The service is the payment queue's transaction observer and the delegate of its products
// requests; the platform calls both on the main thread.
//
// Collected identifiers are kept by the device (a PurchaseJournal) before their transactions
// are finished, and are loaded again when the service is made: a process that ends before the
// scripts pop still hands them over at the next pop, once each, in order.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/currency.hpp"
#include "platform/store/purchase_journal.hpp"
#include "platform/store/store_kit.hpp"
#include "services/common/params.hpp"
#include "services/common/text.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel {

class QoStore final : public platform::store::PaymentTransactionObserver,
                      public platform::store::ProductsRequestDelegate {
  public:
    QoStore(platform::store::StoreKit &storeKit, platform::store::PurchaseJournal &journal,
            QoRequestManager &registry,
            platform::store::CurrencyFormatter &formatter = platform::device_currency_formatter());
    QoStore(const QoStore &) = delete;
    QoStore &operator=(const QoStore &) = delete;

    // The device's store, its purchase journal and the shared registry.
    static QoStore &shared();

    // The C functions' work. Main thread.
    void setServiceParam(const char *key, const char *value);
    bool initialize();
    void shutdown();
    bool getStatus();
    bool canMakePayments() { return storeKit_.canMakePayments(); }
    int createRequestSyncProducts(const char *list);
    int createRequestPurchaseProduct(const char *identifier);
    int createRequestRestorePurchases();
    const char *getCachedProducts();
    const char *getFormattedCurrency(const char *amount, const char *locale);
    const char *popPurchasedSkus();
    void requestReview();

    // The catalogue text of a product list.
    std::string catalogueText(const std::vector<platform::store::Product> &products,
                              bool shown = false);
    const ServiceParams &params() const { return dParams_; }

    // The platform's callbacks. Main thread.
    void
    updatedTransactions(const std::vector<platform::store::Transaction> &transactions) override;
    void restoreCompletedTransactionsFinished() override;
    void restoreCompletedTransactionsFailed(const platform::store::StoreError &error) override;
    bool shouldAddStorePayment(const platform::store::Product &product) override;
    void didReceiveResponse(const platform::store::ProductsResponse &response) override;
    void requestDidFinish(const std::string &request) override;
    void requestDidFail(const std::string &request,
                        const platform::store::StoreError &error) override;

  private:
    using Products = std::shared_ptr<const std::vector<platform::store::Product>>;

    void processTransactions(const std::vector<platform::store::Transaction> &transactions);
    // Keeps a purchased or restored identifier; false when the device could not keep it (the
    // transaction is then left unfinished, to come again).
    bool keep(const platform::store::Transaction &transaction, platform::store::SkuList list,
              const char *signature);

    platform::store::StoreKit &storeKit_;
    platform::store::PurchaseJournal &journal_;
    QoRequestManager &registry_;
    platform::store::CurrencyFormatter &formatter_;

    std::atomic<bool> inited_{false};
    ServiceParams dParams_;
    std::atomic<Products> cachedProducts_;
    std::atomic<std::shared_ptr<const std::string>> cachedProductsStr_;

    // The store lock, over both lists (and the journal that keeps them).
    std::recursive_mutex storeLock_;
    std::vector<std::string> purchasedSkus_;
    std::vector<std::string> restoredSkus_;

    ReturnedText productsText_;
    ReturnedText currencyText_;
    ReturnedText popText_;
};

} // namespace trel
