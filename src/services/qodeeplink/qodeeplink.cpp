// The scripts' deep-link functions. No requests: every answer is immediate.
#include "services/qodeeplink/QoDeepLink.hpp"
#include "api/trel_api.h"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"

using trel::guarded;
using trel::QoDeepLink;
namespace fn = trel::api::fn;

extern "C" bool qodeeplink_initialize(void) noexcept {
    return guarded(fn::qodeeplink_initialize, [] { return QoDeepLink::shared().initialize(); });
}

// Clears the availability flag and nothing else: the installed delegate, the URL filter and the
// stored link are left as they are.
extern "C" void qodeeplink_shutdown(void) noexcept {
    guarded(fn::qodeeplink_shutdown, [] { QoDeepLink::shared().shutdown(); });
}

extern "C" bool qodeeplink_get_status(void) noexcept {
    return guarded(fn::qodeeplink_get_status, [] { return QoDeepLink::shared().getStatus(); });
}

// The lambda borrows `filter` by reference, so it has to run before this function returns.
extern "C" void qodeeplink_set_url_filter(const char *filter) noexcept {
    guarded(fn::qodeeplink_set_url_filter, [&] { QoDeepLink::shared().setUrlFilter(filter); });
}

extern "C" const char *qodeeplink_get_deep_link(void) noexcept {
    return guarded(fn::qodeeplink_get_deep_link, [] { return QoDeepLink::shared().getDeepLink(); });
}

extern "C" int qodeeplink_get_deep_link_epoch(void) noexcept {
    return guarded(fn::qodeeplink_get_deep_link_epoch, [] {
        namespace validation = trel::platform::validation;
        // Asking for the epoch before qodeeplink_initialize has run is reported to the validation
        // layer as a misuse. The epoch starts at 0, so until a link has been stored there is no
        // arrival second to read.
        if (!validation::has_run(validation::Call::qodeeplink_initialize))
            validation::misuse(validation::Check::deep_link_epoch_before_init);
        return QoDeepLink::shared().getDeepLinkEpoch();
    });
}
