// The scripts' HTTPS functions: requests of type 201 and the responses they leave behind.
#include "api/trel_api.h"
#include "services/common/request_functions.hpp"
#include "services/qohttps/Qohttps.hpp"

using trel::Qohttps;

TREL_DEFINE_REQUEST_STATUS(qohttps)

extern "C" bool qohttps_init_service(void) noexcept {
    try {
        trel::QoRequestManager::shared();
        return Qohttps::shared().initService();
    } catch (...) {
        return true;
    }
}

extern "C" int qohttps_create_request_https(const char *, const char *url,
                                            const char *headerBlock) noexcept {
    try {
        return Qohttps::shared().createRequestHttps(url, headerBlock);
    } catch (...) {
        return -1;
    }
}

extern "C" int qohttps_get_https_response_code(int id) noexcept {
    try {
        return Qohttps::shared().responseCode(id);
    } catch (...) {
        return -1;
    }
}

extern "C" const char *qohttps_get_https_response_headers(int id) noexcept {
    try {
        return Qohttps::shared().responseHeaders(id);
    } catch (...) {
        return "";
    }
}

extern "C" const void *qohttps_get_https_response_data(int id, size_t *length) noexcept {
    try {
        return Qohttps::shared().responseData(id, length);
    } catch (...) {
        return "";
    }
}

extern "C" void qohttps_delete_https_response(int id) noexcept {
    try {
        Qohttps::shared().deleteResponse(id);
    } catch (...) {
    }
}

// Unlike the other services' delete functions, this one also forgets the stored response.
extern "C" void qohttps_delete_request(int id) noexcept {
    try {
        Qohttps::shared().deleteRequest(id);
    } catch (...) {
    }
}
