// The scripts' app-services functions. Nothing is thrown across this boundary: a failure
// inside gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qofirebase/QoFirebase.hpp"

using trel::guarded;
using trel::QoFirebase;
namespace fn = trel::api::fn;

extern "C" bool qofb_initialize(void) noexcept {
    return guarded(fn::qofb_initialize, [] { return QoFirebase::shared().initialize(); });
}

extern "C" void qofb_set_service_param(const char *key, const char *value) noexcept {
    guarded(fn::qofb_set_service_param, [&] { QoFirebase::shared().setServiceParam(key, value); });
}

extern "C" void qofb_cr_set_collection(bool enabled) noexcept {
    guarded(fn::qofb_cr_set_collection, [&] { QoFirebase::shared().crSetCollection(enabled); });
}

extern "C" bool qofb_a_init_service(void) noexcept {
    return guarded(fn::qofb_a_init_service, [] { return QoFirebase::shared().aInitService(); });
}

extern "C" void qofb_a_log_analytics_event(const char *name, const char *paramKey,
                                           const char *paramValue) noexcept {
    guarded(fn::qofb_a_log_analytics_event,
            [&] { QoFirebase::shared().aLogAnalyticsEvent(name, paramKey, paramValue); });
}

// The one function whose job is to end the process: the exception it raises leaves this
// noexcept function, which ends the process through std::terminate as an uncaught exception
// does, and the crash reporter writes the report on the way. Nothing may catch it here.
extern "C" void qofb_a_log_and_crash(const char *message) noexcept {
    QoFirebase::shared().aLogAndCrash(message);
}

extern "C" bool qofb_m_init_service(void) noexcept {
    return guarded(fn::qofb_m_init_service, [] { return QoFirebase::shared().mInitService(); });
}

extern "C" const char *qofb_m_get_messaging_token(void) noexcept {
    return guarded(fn::qofb_m_get_messaging_token,
                   [] { return QoFirebase::shared().mGetMessagingToken(); });
}

extern "C" bool qofb_rc_init_service(void) noexcept {
    return guarded(fn::qofb_rc_init_service, [] { return QoFirebase::shared().rcInitService(); });
}

extern "C" int qofb_rc_create_request_sync_remote_config(void) noexcept {
    return guarded(fn::qofb_rc_create_request_sync_remote_config,
                   [] { return QoFirebase::shared().rcCreateRequestSyncRemoteConfig(); });
}

extern "C" const char *qofb_rc_get_remote_config_keys(void) noexcept {
    return guarded(fn::qofb_rc_get_remote_config_keys,
                   [] { return QoFirebase::shared().rcGetRemoteConfigKeys(); });
}

extern "C" const char *qofb_rc_get_remote_config_string(const char *key) noexcept {
    return guarded(fn::qofb_rc_get_remote_config_string,
                   [&] { return QoFirebase::shared().rcGetRemoteConfigString(key); });
}

extern "C" bool qofb_dl_init_service(void) noexcept {
    return guarded(fn::qofb_dl_init_service, [] { return QoFirebase::shared().dlInitService(); });
}

extern "C" bool qofb_dl_check_link(const char *url) noexcept {
    return guarded(fn::qofb_dl_check_link, [&] { return QoFirebase::shared().dlCheckLink(url); });
}

extern "C" const char *qofb_dl_get_deep_link(void) noexcept {
    return guarded(fn::qofb_dl_get_deep_link, [] { return QoFirebase::shared().dlGetDeepLink(); });
}

// The game-centre functions use this macro too, so a change to it reaches both sets.
TREL_DEFINE_REQUEST_FUNCTIONS(qofb)
