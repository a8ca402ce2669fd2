// The scripts' consent functions. Nothing is thrown across this boundary: a failure inside
// gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qogump/QoGump.hpp"

using trel::guarded;
using trel::QoGump;
namespace fn = trel::api::fn;

// Both pointers are passed on as they come, null included; the service handles null when logging
// and validating.
extern "C" void qogump_set_service_param(const char *key, const char *value) noexcept {
    guarded(fn::qogump_set_service_param, [&] { QoGump::shared().setServiceParam(key, value); });
}

// False only when the body failed: a failure is not reported as a success.
extern "C" bool qogump_init_service(void) noexcept {
    return guarded(fn::qogump_init_service, [] { return QoGump::shared().initService(); });
}

// Answers -1 until the service is initialised, then the script number of the SDK's current status.
extern "C" int qogump_get_consent_status(void) noexcept {
    return guarded(fn::qogump_get_consent_status,
                   [] { return QoGump::shared().getConsentStatus(); });
}

// Returns the id to poll; the update itself ends later, through the handler.
extern "C" int qogump_create_request_sync_consent_status(void) noexcept {
    return guarded(fn::qogump_create_request_sync_consent_status,
                   [] { return QoGump::shared().createRequestSyncConsentStatus(); });
}

// A -1 can also mean that the consent status is still unknown: a sync has to finish successfully
// first.
extern "C" int qogump_create_request_show_consent_form(void) noexcept {
    return guarded(fn::qogump_create_request_show_consent_form,
                   [] { return QoGump::shared().createRequestShowConsentForm(); });
}

// Makes a request of its own type, so its failures carry a different error code from the form's.
extern "C" int qogump_create_request_show_consent_options(void) noexcept {
    return guarded(fn::qogump_create_request_show_consent_options,
                   [] { return QoGump::shared().createRequestShowConsentOptions(); });
}

// Has no effect on the SDK before initialisation.
extern "C" void qogump_reset_consent_status(void) noexcept {
    guarded(fn::qogump_reset_consent_status, [] { QoGump::shared().resetConsentStatus(); });
}

// Takes effect with the next status sync, not with one already running.
extern "C" void qogump_add_consent_test_device(const char *identifier) noexcept {
    guarded(fn::qogump_add_consent_test_device,
            [identifier] { QoGump::shared().addConsentTestDevice(identifier); });
}

// The known texts are "disabled", "eea" and "not_eea"; an empty one clears the setting.
extern "C" void qogump_add_consent_test_geography(const char *geography) noexcept {
    guarded(fn::qogump_add_consent_test_geography,
            [geography] { QoGump::shared().addConsentTestGeography(geography); });
}

// Uses the common definitions whole, as this service keeps nothing per request that a delete would
// have to forget.
TREL_DEFINE_REQUEST_FUNCTIONS(qogump)
