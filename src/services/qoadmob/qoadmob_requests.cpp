// The scripts' video-ad functions. Nothing is thrown across this boundary: a failure inside
// gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qoadmob/QoAdMob.hpp"

using trel::guarded;
using trel::QoAdMob;
namespace sig = trel::api::sig;

// shared() is called inside the guarded lambda, here and below, so a failure while the service is
// first being built is caught as well. Main thread only, like the other calls into the service.
extern "C" void qoadmob_set_service_param(const char *key, const char *value) noexcept {
    guarded(sig::qoadmob_set_service_param, [&] { QoAdMob::shared().setServiceParam(key, value); });
}

// False can mean that initService said no or that something threw; the caller cannot tell which.
extern "C" bool qoadmob_init_service(void) noexcept {
    return guarded(sig::qoadmob_init_service, false,
                   [] { return QoAdMob::shared().initService(); });
}

extern "C" void qoadmob_cache_video_ad(const char *type) noexcept {
    guarded(sig::qoadmob_cache_video_ad, [type] { QoAdMob::shared().cacheVideoAd(type); });
}

// A failure reads the same as having no ad of that type.
extern "C" bool qoadmob_has_video_ad(const char *type) noexcept {
    return guarded(sig::qoadmob_has_video_ad, false,
                   [type] { return QoAdMob::shared().hasVideoAd(type); });
}

// The guard's fallback is -1, so check for it before using the result as a request id.
extern "C" int qoadmob_create_request_show_video_ad(const char *type) noexcept {
    return guarded(sig::qoadmob_create_request_show_video_ad, -1,
                   [type] { return QoAdMob::shared().createRequestShowVideoAd(type); });
}

TREL_DEFINE_REQUEST_FUNCTIONS(qoadmob)
