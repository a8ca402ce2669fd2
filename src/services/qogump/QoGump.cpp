/*
 * Starts consent operations on the SDK and ends the request of each when its completion handler
 * runs. Each create method registers a request, starts the SDK call through start_request_work and
 * returns the request's id, which scripts poll until the status is no longer 1. The handlers are
 * built by finisher and hold the request itself, not the service. The two test texts are kept here
 * and only read when a status sync starts, so they must be set before it, and after initService.
 * The form also needs a known consent status, which a sync brings.
 */
#include "services/qogump/QoGump.hpp"

#include <utility>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"
#include "services/common/text.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::qogump;

namespace validation = platform::validation;
using validation::Check;

namespace {

// The error's localized description in one of the failure messages ("...%@").
QoRequest::Text failure_text(const char *prefix, const platform::ConsentError &error) {
    return std::make_shared<const std::string>(prefix + error.localizedDescription);
}

// The completion handler of a request: logs and finishes the request it holds.
platform::ConsentCompletion finisher(const char *signature, QoRequestManager::Request request,
                                     int errorCode, const char *failurePrefix,
                                     const char *success) {
    // Copies every argument, since the handler may run long after the create method has returned.
    // The three texts are copied as pointers only, so they must outlive the handler; the messages
    // passed below are string literals. Holding the request keeps the object usable even if
    // scripts delete it from the registry meanwhile.
    return [=](std::optional<platform::ConsentError> error) {
        run_request_work(signature, *request, errorCode, [&] {
            if (error) {
                QoRequest::Text message = failure_text(failurePrefix, *error);
                log_block(signature, "%s", message->c_str());
                // This also ends the request: it stores the code and sets pending to 0, so the
                // polled status goes from 1 to errorCode.
                request->setErrorCode(errorCode, message);
            } else {
                log_block(signature, "%s", success);
                // No code is written here, so the status falls from 1 to the 0 the request was
                // created with.
                request->setDone();
            }
        });
    };
}

} // namespace

// Both test texts start as empty strings, not null pointers, because the readers dereference what
// they load without a check.
QoGump::QoGump(platform::ConsentSdk &sdk, platform::Application &app, QoRequestManager &registry)
    : sdk_(sdk), app_(app), registry_(registry),
      testDeviceId_(std::make_shared<const std::string>()),
      testGeography_(std::make_shared<const std::string>()) {}

QoGump &QoGump::shared() {
    static QoGump *instance = new QoGump(
        platform::device_consent_sdk(), platform::device_application(), QoRequestManager::shared());
    return *instance;
}

void QoGump::setServiceParam(const char *key, const char *value) {
    // A null text is logged as "(null)", as the platform's formatting writes it.
    log_line(api::sig::qogump_set_service_param, "qogump_set_service_param:%s with value:%s",
             key ? key : "(null)", value ? value : "(null)");
    // Reports every non-null key, because no consent operation here reads these parameters; they
    // are only kept and handed out by params().
    if (key)
        validation::misuse_with_text(Check::qogump_param_unread, key);
    dParams_.set(key, value);
}

bool QoGump::initService() {
    // The exchange lets exactly one caller see false, even if two arrive together. Nothing in the
    // SDK is started here: the flag only opens the methods that test it, and a repeated call keeps
    // the test texts and still returns true.
    if (inited_.exchange(true)) {
        // Spelt as the system has always logged it; kept as it is.
        log_line(api::sig::qogump_init_service,
                 "qogump_init_service, service GUMP already initted. skipping");
    } else {
        log_line(api::sig::qogump_init_service, "qogump_init_service, finished");
    }
    return true;
}

int QoGump::getConsentStatus() {
    // Before initService the SDK is not asked at all, and -1 is the answer.
    if (!inited_.load())
        return -1;
    return platform::script_consent_status(sdk_.consentStatus());
}

std::optional<platform::DebugGeography> QoGump::debugGeography(const std::string &text) {
    if (text == "disabled")
        return platform::DebugGeography::Disabled;
    if (text == "eea")
        return platform::DebugGeography::EEA;
    if (text == "not_eea")
        return platform::DebugGeography::NotEEA;
    // Matching is exact and case-sensitive: "EEA" or an empty text ends up here.
    return std::nullopt;
}

std::optional<platform::ConsentRequestParameters> QoGump::requestParameters() const {
    // Loads each text once and holds it, so a concurrent store can replace the setting without
    // freeing the string being read.
    Text device = testDeviceId_.load(), geography = testGeography_.load();
    // One non-empty text is enough to send debug settings. Device "abc" with no geography gives
    // one identifier and an unset geography; geography "us" with no device gives settings with
    // neither, as "us" is not a known text.
    if (device->empty() && geography->empty())
        return std::nullopt;
    platform::ConsentDebugSettings debug;
    if (!device->empty())
        debug.testDeviceIdentifiers = std::vector<std::string>{*device};
    debug.geography = debugGeography(*geography);
    return platform::ConsentRequestParameters{std::move(debug)};
}

std::shared_ptr<platform::ViewController> QoGump::rootViewController() const {
    // Without a key window the result is null, and the callers hand that to the SDK unchanged.
    std::shared_ptr<platform::Window> window = app_.keyWindow();
    return window ? window->rootViewController : nullptr;
}

int QoGump::createRequestSyncConsentStatus() {
    QoRequestManager::Request request = registry_.createRequestWithType(kSyncRequestType);
    start_request_work(
        api::sig::qogump_create_request_sync_consent_status, *request, kSyncErrorCode, [&] {
            // The parameters are built now, so a test text changed while this update runs counts
            // only from the next sync.
            sdk_.requestConsentInfoUpdate(
                requestParameters(),
                finisher(
                    api::sig::qogump_create_request_sync_consent_status, request, kSyncErrorCode,
                    "GUMP: failed to get consent status :", "GUMP: get consent status success"));
        });
    return request->mId();
}

int QoGump::createRequestShowConsentForm() {
    // Checked before anything is registered: the -1 names no request, so there is nothing to poll
    // or delete afterwards.
    if (sdk_.consentStatus() == platform::kConsentUnknown) {
        log_line(api::sig::qogump_create_request_show_consent_form,
                 "GUMP: must call qogump_create_request_sync_consent_status() before calling "
                 "this method");
        return -1;
    }
    QoRequestManager::Request request = registry_.createRequestWithType(kConsentFormRequestType);
    start_request_work(
        api::sig::qogump_create_request_show_consent_form, *request, kConsentFormErrorCode, [&] {
            sdk_.loadAndPresentIfRequired(
                rootViewController(),
                finisher(api::sig::qogump_create_request_show_consent_form, request,
                         kConsentFormErrorCode, "GUMP: failed to show consent form : ",
                         "GUMP: request show consent form success"));
        });
    return request->mId();
}

int QoGump::createRequestShowConsentOptions() {
    QoRequestManager::Request request = registry_.createRequestWithType(kConsentOptionsRequestType);
    start_request_work(api::sig::qogump_create_request_show_consent_options, *request,
                       kConsentOptionsErrorCode, [&] {
                           // Unlike the consent form, this is started whatever the consent status
                           // is.
                           sdk_.presentPrivacyOptionsForm(
                               rootViewController(),
                               finisher(api::sig::qogump_create_request_show_consent_options,
                                        request, kConsentOptionsErrorCode,
                                        "GUMP: failed to show consent options : ",
                                        "GUMP: request show consent options success"));
                       });
    return request->mId();
}

void QoGump::resetConsentStatus() {
    // Clears the SDK's state only; the init flag and both test texts stay as they are.
    if (inited_.load())
        sdk_.reset();
    else
        validation::misuse(Check::consent_reset_before_init);
}

// Both take the text byte for byte; a null text changes nothing.
void QoGump::addConsentTestDevice(const char *identifier) {
    std::optional<std::string> text = bytes_arg(identifier);
    if (!inited_.load())
        validation::misuse(Check::consent_device_before_init);
    // Before initService the text is dropped, not kept for later. Only one device is held, so a
    // second call replaces the first, and an empty text clears the setting.
    if (inited_.load() && text)
        testDeviceId_.store(std::make_shared<const std::string>(std::move(*text)));
}

void QoGump::addConsentTestGeography(const char *geography) {
    std::optional<std::string> text = bytes_arg(geography);
    if (!inited_.load())
        validation::misuse(Check::consent_geography_before_init);
    // An empty text is not reported, since it clears the setting. An unknown one is reported but
    // still stored below, and later gives no geography.
    if (validation::on() && text && !text->empty() && !debugGeography(*text))
        validation::misuse_with_text(Check::consent_geography_unknown, *text);
    if (inited_.load() && text)
        testGeography_.store(std::make_shared<const std::string>(std::move(*text)));
}

} // namespace trel
