// The scripts' video-ad functions. Nothing is thrown across this boundary: a failure inside
// gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qoadmob/QoAdMob.hpp"

using trel::guarded;
using trel::QoAdMob;
namespace fn = trel::api::fn;

// shared() is called inside the guarded lambda, here and below, so a failure while the service is
// first being built is also kept from the scripts.
extern "C" void qoadmob_set_service_param(const char *key, const char *value) noexcept {
    guarded(fn::qoadmob_set_service_param, [&] { QoAdMob::shared().setServiceParam(key, value); });
}

// True comes back before the SDK is ready; scripts then have to wait before qoadmob_cache_video_ad
// has any effect.
extern "C" bool qoadmob_init_service(void) noexcept {
    return guarded(fn::qoadmob_init_service, [] { return QoAdMob::shared().initService(); });
}

extern "C" void qoadmob_cache_video_ad(const char *type) noexcept {
    guarded(fn::qoadmob_cache_video_ad, [type] { QoAdMob::shared().cacheVideoAd(type); });
}

extern "C" bool qoadmob_has_video_ad(const char *type) noexcept {
    return guarded(fn::qoadmob_has_video_ad, [type] { return QoAdMob::shared().hasVideoAd(type); });
}

// The id is the one to pass to the two functions defined at the end; -1 means that no request was
// made.
extern "C" int qoadmob_create_request_show_video_ad(const char *type) noexcept {
    return guarded(fn::qoadmob_create_request_show_video_ad,
                   [type] { return QoAdMob::shared().createRequestShowVideoAd(type); });
}

TREL_DEFINE_REQUEST_FUNCTIONS(qoadmob)
