// The scripts' cloud-save functions. Nothing is thrown across this boundary: a failure
// inside gives the neutral answer.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qocloud/QoCloud.hpp"

using trel::guarded;
using trel::QoCloud;
namespace fn = trel::api::fn;

extern "C" bool qocloud_initialize(void) noexcept {
    return guarded(fn::qocloud_initialize, [] { return QoCloud::shared().initialize(); });
}

// Only the availability flag is cleared: the cached slots and the change registrations stay in
// place.
extern "C" void qocloud_shutdown(void) noexcept {
    guarded(fn::qocloud_shutdown, [] { QoCloud::shared().shutdown(); });
}

extern "C" bool qocloud_get_status(void) noexcept {
    return guarded(fn::qocloud_get_status, [] { return QoCloud::shared().getStatus(); });
}

// Both do nothing: the device's account is chosen outside the game.
extern "C" void qocloud_do_signin(void) noexcept {
    // The empty lambda still passes through guarded under this function's own entry, like the
    // calls that do work.
    guarded(fn::qocloud_do_signin, [] {});
}

extern "C" void qocloud_do_signout(void) noexcept {
    guarded(fn::qocloud_do_signout, [] {});
}

// The pointer leads into the service's own storage. A second call, even for another slot, replaces
// the text, so the caller must copy it first.
extern "C" const char *qocloud_get_cached_file(const char *name) noexcept {
    return guarded(fn::qocloud_get_cached_file,
                   [name] { return QoCloud::shared().getCachedFile(name); });
}

extern "C" int qocloud_create_request_delete_file(const char *name) noexcept {
    return guarded(fn::qocloud_create_request_delete_file,
                   [name] { return QoCloud::shared().createRequestDeleteFile(name); });
}

// The int and the bool are accepted and ignored. They stay in the signature because callers of the
// C function pass four arguments.
extern "C" int qocloud_create_request_push_slot(const char *name, int, const char *text,
                                                bool) noexcept {
    return guarded(fn::qocloud_create_request_push_slot,
                   [&] { return QoCloud::shared().createRequestPushSlot(name, text); });
}

// Both lists are comma-separated: "a,,b" gives the keys "a" and "b", while "a, b" gives "a" and "
// b" with its space.
extern "C" int qocloud_create_request_sync_slots(const char *slotKeys,
                                                 const char *legacyKeys) noexcept {
    return guarded(fn::qocloud_create_request_sync_slots,
                   [&] { return QoCloud::shared().createRequestSyncSlots(slotKeys, legacyKeys); });
}

// The service marks an absent time with NaN internally; scripts receive 0 instead.
extern "C" double qocloud_get_last_sync(void) noexcept {
    return guarded(fn::qocloud_get_last_sync, [] { return QoCloud::shared().getLastSync(); });
}

TREL_DEFINE_REQUEST_FUNCTIONS(qocloud)
