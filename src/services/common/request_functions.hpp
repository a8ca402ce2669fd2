// The status and delete functions that every request-making service exports; all of them
// reach the one shared registry, whichever service made the id.
#pragma once

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/qorequest/QoRequestManager.hpp"

// The prefix is pasted into both names: TREL_DEFINE_REQUEST_STATUS(qocloud) defines
// qocloud_get_request_status and hands guarded the entry of the same name in trel::api::fn. That
// entry must exist, or the expansion does not compile.
#define TREL_DEFINE_REQUEST_STATUS(prefix)                                                         \
    extern "C" int prefix##_get_request_status(int id) noexcept {                                  \
        return trel::guarded(trel::api::fn::prefix##_get_request_status, [id] {                    \
            return trel::QoRequestManager::shared().getRequestStatus(id);                          \
        });                                                                                        \
    }

// The lambda returns nothing, so a script gets no answer from a delete.
#define TREL_DEFINE_DELETE_REQUEST(prefix)                                                         \
    extern "C" void prefix##_delete_request(int id) noexcept {                                     \
        trel::guarded(trel::api::fn::prefix##_delete_request,                                      \
                      [id] { trel::QoRequestManager::shared().deleteRequest(id); });               \
    }

// Expand this at file scope, outside any namespace, and once per prefix in the whole program: a
// second expansion would define the same C functions again.
#define TREL_DEFINE_REQUEST_FUNCTIONS(prefix)                                                      \
    TREL_DEFINE_REQUEST_STATUS(prefix)                                                             \
    TREL_DEFINE_DELETE_REQUEST(prefix)
