/*
 * Runs the scripts' analytics, crash log, push messaging, remote configuration and dynamic link
 * calls over the backend's clients. Each area's init function goes through initialize(), which
 * configures the clients once; messaging then installs this object as delegate, and remote
 * configuration sets the client pointer that its sync and read functions test. The debug parameter
 * is read while remote configuration is set up, so it has to be stored before that. Tokens and
 * links are kept under a mutex each, and texts for the scripts leave through one shared return
 * buffer, so a new one replaces the last.
 */
#include "services/qofirebase/QoFirebase.hpp"

#include <map>
#include <memory>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::qofb;

namespace validation = platform::validation;
using validation::Check;

QoFirebase::QoFirebase(platform::BackendClients clients,
                       platform::NotificationCenter &notifications, QoRequestManager &registry,
                       platform::Application &app)
    : clients_(clients), notifications_(notifications), registry_(registry), app_(app) {}

QoFirebase &QoFirebase::shared() {
    // Allocated and never deleted, so the `this` handed out as delegate in initMessaging stays
    // valid until the process ends.
    static QoFirebase *instance =
        new QoFirebase(platform::device_backend(), platform::device_notification_center(),
                       QoRequestManager::shared(), platform::device_application());
    return *instance;
}

bool QoFirebase::initialize() {
    // The flag is set only after the last step, so if a step throws, the next init call runs them
    // all again. Once it is set, further calls return here and the unsent reports are not sent
    // twice.
    if (inited_.load())
        return true;
    clients_.core.configure();
    log_line(api::sig::qofb_initialize, "crashlytics collection enabled: %i",
             clients_.crash.isCrashlyticsCollectionEnabled() ? 1 : 0);
    clients_.crash.sendUnsentReports();
    inited_.store(true);
    return true;
}

void QoFirebase::setServiceParam(const char *key, const char *value) {
    if (validation::on()) {
        // A null or non-UTF-8 key gives no name and matches neither check. The pair is passed on
        // to the store after these checks, but a debug parameter set after rcInitService has no
        // effect until that function runs again.
        std::optional<std::string> name = utf8_arg(key);
        if (name && *name != kDebugParam)
            validation::misuse_with_text(Check::qofb_param_unknown, *name);
        else if (name && remoteConfig_)
            validation::misuse(Check::rc_param_after_init);
    }
    dParams_.set(key, value);
}

void QoFirebase::crSetCollection(bool enabled) {
    if (!inited_.load())
        validation::misuse(Check::collection_before_init);
    clients_.crash.setCrashlyticsCollectionEnabled(enabled);
}

bool QoFirebase::aInitService() {
    initialize();
    return true;
}

void QoFirebase::aLogAnalyticsEvent(const char *name, const char *paramKey,
                                    const char *paramValue) {
    if (!inited_.load())
        validation::misuse(Check::analytics_before_init);
    std::optional<std::string> eventName = utf8_arg(name);
    if (!eventName) {
        log_line(api::sig::qofb_a_log_analytics_event,
                 "the event name is not UTF-8 text; nothing logged");
        return;
    }
    // Only a null key means an event without a parameter. A key with a null value fails the check
    // further down and the whole event is dropped: ("win", "level", null) logs nothing, while
    // ("win", null, null) logs the bare event.
    if (!paramKey) {
        clients_.analytics.logEvent(*eventName, std::nullopt);
        return;
    }
    std::optional<std::string> key = utf8_arg(paramKey), value = utf8_arg(paramValue);
    if (!key || !value) {
        // The name is cut to its first 64 bytes, which keeps a very long one from filling the log.
        log_line(api::sig::qofb_a_log_analytics_event,
                 "the parameter of event %s is not UTF-8 text; nothing logged",
                 eventName->substr(0, 64).c_str());
        return;
    }
    // One pair, taken as it comes: "5" stays text.
    std::map<std::string, std::string> parameters{{std::move(*key), std::move(*value)}};
    clients_.analytics.logEvent(*eventName, parameters);
}

void QoFirebase::aLogAndCrash(const char *message) {
    // A message that is not UTF-8 text still ends the process, with an empty reason.
    std::string reason = utf8_arg(message).value_or(std::string());
    if (!inited_.load())
        validation::misuse(Check::crash_before_init);
    clients_.crash.log(reason);
    throw platform::RaisedException(kCrashExceptionName, reason);
}

bool QoFirebase::mInitService() {
    // Recorded before the work, so a later token read passes the check in mGetMessagingToken even
    // if one of the steps below throws.
    validation::ran(validation::Call::qofb_m_init_service);
    initialize();
    initMessaging();
    return true;
}

// Nothing guards it: every call runs every step again.
void QoFirebase::initMessaging() {
    constexpr int kAll = platform::kNotifyBadge | platform::kNotifySound | platform::kNotifyAlert;
    clients_.messaging.setAutoInitEnabled(true);
    // Set before the registration at the end of this method, so that a token reported in answer to
    // it finds its receiver.
    clients_.messaging.setDelegate(this);
    // Where the notification centre exists, it gets this delegate and is asked for permission;
    // otherwise the same three options go through the application object. The user's answer is
    // ignored, and registration for remote notifications follows in both cases without waiting for
    // it.
    if (notifications_.isAvailable()) {
        notifications_.setDelegate(this);
        notifications_.requestAuthorization(kAll, [](bool) {});
    } else {
        app_.registerUserNotificationSettings(kAll);
    }
    app_.registerForRemoteNotifications();
}

void QoFirebase::didReceiveRegistrationToken(const std::optional<std::string> &token) {
    log_plain("FCM registration token: %s", token ? token->c_str() : "(null)");
    // Taken after the logging, so the lock covers only the assignment. A report without a token
    // also replaces an earlier token.
    std::lock_guard lock(tokenMutex_);
    fcmToken_ = token;
}

const char *QoFirebase::mGetMessagingToken() {
    if (!validation::has_run(validation::Call::qofb_m_init_service))
        validation::misuse(Check::token_before_init);
    std::optional<std::string> token;
    {
        // The token is copied under the lock and handed out after it is released, so a report
        // arriving meanwhile on another thread cannot change the text being returned.
        std::lock_guard lock(tokenMutex_);
        token = fcmToken_;
    }
    if (!token)
        return nullptr;
    return returned_.set(std::move(*token));
}

void QoFirebase::willPresentNotification(const nlohmann::json &,
                                         std::function<void(int)> completion) {
    // Shown with its alert and badge, without sound.
    completion(platform::kNotifyBadge | platform::kNotifyAlert);
}

void QoFirebase::didReceiveNotificationResponse(const nlohmann::json &userInfo,
                                                std::function<void()> completion) {
    // A payload that is not an object has no id to log, but the completion below is still called:
    // the platform waits for it to know that the response has been handled.
    if (userInfo.is_object()) {
        auto id = userInfo.find("gcm.message_id");
        if (id != userInfo.end()) {
            // A string id is logged without quotes; any other JSON value is dumped, so the number
            // 42 gives "42". The replace handler stops dump from throwing on invalid UTF-8, which
            // would skip the completion.
            std::string text = id->is_string() ? id->get<std::string>()
                                               : id->dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
            log_plain("Message ID: %s", text.c_str());
        }
    }
    completion();
}

bool QoFirebase::rcInitService() {
    initialize();
    initRemoteConfig();
    return true;
}

void QoFirebase::initRemoteConfig() {
    // Setting this pointer is what opens the sync and read functions, which treat null as not
    // initialised.
    remoteConfig_ = &clients_.remoteConfig;
    platform::RemoteConfigSettings settings; // the client's defaults
    if (dParams_.get(kDebugParam))
        settings.minimumFetchInterval = 0;
    remoteConfig_->setConfigSettings(settings);
}

int QoFirebase::rcCreateRequestSyncRemoteConfig() {
    // Created before the client is looked at, so the caller gets a request id in either case.
    QoRequestManager::Request request = registry_.createRequestWithType(kSyncRequestType);
    if (platform::RemoteConfigClient *client = remoteConfig_) {
        start_request_work(
            api::sig::qofb_rc_create_request_sync_remote_config, *request, kSyncErrorCode, [&] {
                // The callback may run after this method has returned, so it holds its own copies
                // of the request handle and the client pointer, and does its work inside a
                // run_request_work of its own.
                client->fetch([request, client](platform::RemoteConfigFetchStatus status,
                                                const std::string &error) {
                    run_request_work(
                        api::sig::qofb_rc_create_request_sync_remote_config, *request,
                        kSyncErrorCode, [&] {
                            if (status == platform::RemoteConfigFetchStatus::success) {
                                // Done once the activation has started, not when it has finished.
                                // The layer only hears when it ends; nothing else waits for it.
                                platform::RemoteConfigClient::ActivateCompletion ended;
                                // With validation off, `ended` stays an empty function.
                                if (validation::on()) {
                                    // The start is recorded before activate is called, so the end
                                    // cannot be recorded ahead of it.
                                    validation::activation_started(request->mId());
                                    ended = [](bool, const std::string &) {
                                        validation::activation_ended();
                                    };
                                }
                                client->activate(std::move(ended));
                                request->decPending();
                                return;
                            }
                            std::string message = "RC sync failed: " + error;
                            log_block(api::sig::qofb_rc_create_request_sync_remote_config, "%s",
                                      message.c_str());
                            request->setErrorCode(kSyncErrorCode,
                                                  std::make_shared<const std::string>(message));
                        });
                });
            });
    }
    // Without a client nothing is fetched, and the request stays pending.
    if (!remoteConfig_)
        validation::misuse(Check::rc_sync_before_init);
    return request->mId();
}

const char *QoFirebase::rcGetRemoteConfigKeys() {
    if (!remoteConfig_)
        return nullptr;
    // A sync request counts as done when activation has merely started, so a read made straight
    // afterwards can still fall inside it. This call lets the validation layer check for that.
    validation::remote_config_read(Check::rc_keys_during_activation);
    std::optional<std::vector<std::string>> keys = remoteConfig_->allKeys();
    // Null here means the client gave no list at all; a list with no keys gives "" instead.
    if (!keys)
        return nullptr;
    std::string list;
    // A comma follows each key, the last one too: keys a and b give "a,b,".
    for (const std::string &key : *keys) {
        list += key;
        list += ',';
    }
    return returned_.set(std::move(list));
}

const char *QoFirebase::rcGetRemoteConfigString(const char *key) {
    if (!remoteConfig_)
        return nullptr;
    validation::remote_config_read(Check::rc_value_during_activation);
    std::optional<std::string> k = utf8_arg(key);
    if (!k)
        return returned_.empty(); // no key is one the configuration does not know
    return returned_.set(remoteConfig_->configValue(*k));
}

bool QoFirebase::dlInitService() {
    initialize();
    return true;
}

bool QoFirebase::dlCheckLink(const char *url) {
    if (!inited_.load())
        validation::misuse(Check::dynamic_link_before_init);
    std::optional<std::string> text = utf8_arg(url);
    if (!text)
        return false;
    // The URL must both be recognised as a dynamic link and carry a target URL. If either is
    // missing, the answer is false and the link stored earlier is kept.
    std::optional<platform::DynamicLink> link =
        clients_.links.dynamicLinkFromCustomSchemeURL(*text);
    if (!link || !link->url)
        return false;
    std::lock_guard lock(linkMutex_);
    lastDynamicLink_ = *link->url;
    return true;
}

const char *QoFirebase::dlGetDeepLink() {
    std::string link;
    {
        std::lock_guard lock(linkMutex_);
        // Before the first accepted link this gives "", not null. Reading does not clear the link,
        // so repeated calls return the same one until dlCheckLink accepts another.
        link = lastDynamicLink_.value_or("");
    }
    return returned_.set(std::move(link));
}

} // namespace trel
