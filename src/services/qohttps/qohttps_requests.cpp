// The scripts' HTTPS functions: requests of type 201 and the responses they leave behind.
#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "services/common/request_functions.hpp"
#include "services/qohttps/Qohttps.hpp"

using trel::guarded;
using trel::Qohttps;
namespace fn = trel::api::fn;

// Takes the status part only, because the delete function is written out below.
TREL_DEFINE_REQUEST_STATUS(qohttps)

extern "C" bool qohttps_init_service(void) noexcept {
    return guarded(fn::qohttps_init_service, [] {
        // Obtains the registry before the service that keeps a reference to it.
        trel::QoRequestManager::shared();
        return Qohttps::shared().initService();
    });
}

// The first argument is unnamed and ignored; only the URL and the header block count.
extern "C" int qohttps_create_request_https(const char *, const char *url,
                                            const char *headerBlock) noexcept {
    return guarded(fn::qohttps_create_request_https,
                   [&] { return Qohttps::shared().createRequestHttps(url, headerBlock); });
}

// Answers -1 while the transfer runs, and also after a failed one, which stores no response.
extern "C" int qohttps_get_https_response_code(int id) noexcept {
    return guarded(fn::qohttps_get_https_response_code,
                   [id] { return Qohttps::shared().responseCode(id); });
}

// The next call for any id ends the life of the returned text, so callers must copy what they
// keep.
extern "C" const char *qohttps_get_https_response_headers(int id) noexcept {
    return guarded(fn::qohttps_get_https_response_headers,
                   [id] { return Qohttps::shared().responseHeaders(id); });
}

// Set the length to 0 beforehand: without a stored body it is not written, so an old value would
// remain. A null pointer is allowed.
extern "C" const void *qohttps_get_https_response_data(int id, size_t *length) noexcept {
    return guarded(fn::qohttps_get_https_response_data,
                   [&] { return Qohttps::shared().responseData(id, length); });
}

// Leaves the request registered. Called while the transfer still runs, it removes nothing, and the
// response is stored later all the same.
extern "C" void qohttps_delete_https_response(int id) noexcept {
    guarded(fn::qohttps_delete_https_response, [id] { Qohttps::shared().deleteResponse(id); });
}

// Unlike the other services' delete functions, this one also forgets the stored response.
extern "C" void qohttps_delete_request(int id) noexcept {
    guarded(fn::qohttps_delete_request, [id] { Qohttps::shared().deleteRequest(id); });
}
