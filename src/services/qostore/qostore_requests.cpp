// The scripts' store functions. Nothing is thrown across this boundary: a failure inside
// gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qostore/QoStore.hpp"

using trel::guarded;
using trel::QoStore;
namespace fn = trel::api::fn;

// The service is fetched inside the guarded function, here and in the functions below, so a
// failure while it is first made is caught too.
extern "C" void skw_set_service_param(const char *key, const char *value) noexcept {
    guarded(fn::skw_set_service_param, [&] { QoStore::shared().setServiceParam(key, value); });
}

// Has to come before purchases and restores: it starts the observing that ends a purchase's
// request.
extern "C" bool skw_initialize(void) noexcept {
    return guarded(fn::skw_initialize, [] { return QoStore::shared().initialize(); });
}

extern "C" void skw_shutdown(void) noexcept {
    guarded(fn::skw_shutdown, [] { QoStore::shared().shutdown(); });
}

extern "C" bool skw_get_status(void) noexcept {
    return guarded(fn::skw_get_status, [] { return QoStore::shared().getStatus(); });
}

// Unlike skw_get_status, this does not depend on skw_initialize.
extern "C" bool skw_can_make_payments(void) noexcept {
    return guarded(fn::skw_can_make_payments, [] { return QoStore::shared().canMakePayments(); });
}

// Gives the id to poll, or -1 when the list was refused and no request exists.
extern "C" int skw_create_request_sync_products(const char *list) noexcept {
    return guarded(fn::skw_create_request_sync_products,
                   [list] { return QoStore::shared().createRequestSyncProducts(list); });
}

// Needs the products of an earlier sync; without them the answer is -1.
extern "C" int skw_create_request_purchase_product(const char *identifier) noexcept {
    return guarded(fn::skw_create_request_purchase_product, [identifier] {
        return QoStore::shared().createRequestPurchaseProduct(identifier);
    });
}

extern "C" int skw_create_request_restore_purchases(void) noexcept {
    return guarded(fn::skw_create_request_restore_purchases,
                   [] { return QoStore::shared().createRequestRestorePurchases(); });
}

extern "C" const char *skw_get_formatted_currency(const char *amount, const char *locale) noexcept {
    return guarded(fn::skw_get_formatted_currency,
                   [&] { return QoStore::shared().getFormattedCurrency(amount, locale); });
}

// Worth reading once the sync request is done; until its response arrives the text is empty.
extern "C" const char *skw_get_cached_products(void) noexcept {
    return guarded(fn::skw_get_cached_products,
                   [] { return QoStore::shared().getCachedProducts(); });
}

// Not a plain getter: a successful call takes the skus away, so the caller has to act on the text
// it gets.
extern "C" const char *skw_pop_purchased_skus(void) noexcept {
    return guarded(fn::skw_pop_purchased_skus, [] { return QoStore::shared().popPurchasedSkus(); });
}

// Makes no request, so there is no outcome to poll.
extern "C" void skw_request_review(void) noexcept {
    guarded(fn::skw_request_review, [] { QoStore::shared().requestReview(); });
}

TREL_DEFINE_REQUEST_FUNCTIONS(skw)
