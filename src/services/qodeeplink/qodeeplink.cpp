// The scripts' deep-link functions. No requests: every answer is immediate.
#include "services/qodeeplink/QoDeepLink.hpp"
#include "api/trel_api.h"

using trel::QoDeepLink;

extern "C" bool qodeeplink_initialize(void) noexcept {
    return QoDeepLink::shared().initialize();
}

extern "C" void qodeeplink_shutdown(void) noexcept {
    QoDeepLink::shared().shutdown();
}

extern "C" bool qodeeplink_get_status(void) noexcept {
    return QoDeepLink::shared().getStatus();
}

extern "C" void qodeeplink_set_url_filter(const char *filter) noexcept {
    QoDeepLink::shared().setUrlFilter(filter);
}

extern "C" const char *qodeeplink_get_deep_link(void) noexcept {
    return QoDeepLink::shared().getDeepLink();
}

extern "C" int qodeeplink_get_deep_link_epoch(void) noexcept {
    return QoDeepLink::shared().getDeepLinkEpoch();
}
