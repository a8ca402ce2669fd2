// The scripts' cloud-save functions. Nothing is thrown across this boundary: a failure
// inside gives the neutral answer.
#include "api/trel_api.h"
#include "services/common/request_functions.hpp"
#include "services/qocloud/QoCloud.hpp"

using trel::QoCloud;

extern "C" bool qocloud_initialize(void) noexcept {
    try {
        return QoCloud::shared().initialize();
    } catch (...) {
        return false;
    }
}

extern "C" void qocloud_shutdown(void) noexcept {
    try {
        QoCloud::shared().shutdown();
    } catch (...) {
    }
}

extern "C" bool qocloud_get_status(void) noexcept {
    try {
        return QoCloud::shared().getStatus();
    } catch (...) {
        return false;
    }
}

extern "C" void qocloud_do_signin(void) noexcept {}

extern "C" void qocloud_do_signout(void) noexcept {}

extern "C" const char *qocloud_get_cached_file(const char *name) noexcept {
    try {
        return QoCloud::shared().getCachedFile(name);
    } catch (...) {
        return "";
    }
}

extern "C" int qocloud_create_request_delete_file(const char *name) noexcept {
    try {
        return QoCloud::shared().createRequestDeleteFile(name);
    } catch (...) {
        return -1;
    }
}

extern "C" int qocloud_create_request_push_slot(const char *name, int, const char *text,
                                                bool) noexcept {
    try {
        return QoCloud::shared().createRequestPushSlot(name, text);
    } catch (...) {
        return -1;
    }
}

extern "C" int qocloud_create_request_sync_slots(const char *slotKeys,
                                                 const char *legacyKeys) noexcept {
    try {
        return QoCloud::shared().createRequestSyncSlots(slotKeys, legacyKeys);
    } catch (...) {
        return -1;
    }
}

extern "C" double qocloud_get_last_sync(void) noexcept {
    try {
        return QoCloud::shared().getLastSync();
    } catch (...) {
        return 0.0;
    }
}

TREL_DEFINE_REQUEST_FUNCTIONS(qocloud)
