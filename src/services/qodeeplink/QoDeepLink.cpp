/*
 * Installs the service as the application's delegate and keeps the latest web link that passed the
 * filter, for scripts to fetch. initialize must run first, as links arrive through
 * continueUserActivity, which the application calls on its delegate. The delegate found in place
 * before is remembered and returned by delegate(). The filter and the link are shared between the
 * callback and the script calls, under mutex_.
 */
#include "services/qodeeplink/QoDeepLink.hpp"

#include <ctime>

#include "api/trel_api_list.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/events/events.hpp"
#include "platform/validation/validation.hpp"

namespace trel {

namespace {
// What the service did with a link, for the device's watchers.
void publish_link(const char *event, const std::string &link, const std::string &filter) {
    platform::events::publish("link", "deeplink", [&] {
        return nlohmann::json{{"event", event}, {"url", link}, {"filter", filter}};
    });
}
} // namespace

QoDeepLink &QoDeepLink::shared() {
    static std::shared_ptr<QoDeepLink> *instance =
        new std::shared_ptr<QoDeepLink>(make(platform::device_application()));
    return **instance;
}

// The object has to belong to a shared_ptr from the start: initialize calls shared_from_this,
// which throws when no shared_ptr owns the object.
std::shared_ptr<QoDeepLink> QoDeepLink::make(platform::Application &app) {
    return std::shared_ptr<QoDeepLink>(new QoDeepLink(app));
}

bool QoDeepLink::initialize() {
    platform::validation::ran(platform::validation::Call::qodeeplink_initialize);
    available_ = true;
    // A second initialise finds the service itself in place and keeps that.
    std::shared_ptr<platform::ApplicationDelegate> current = app_.delegate();
    // A flag stands for the service itself, because a shared_ptr to itself in delegate_ would be a
    // cycle that never frees it.
    delegateIsSelf_ = current.get() == this;
    delegate_ = delegateIsSelf_ ? nullptr : std::move(current);
    app_.setDelegate(shared_from_this());
    log_line(api::sig::qodeeplink_initialize, "qodeeplink initialized");
    return true;
}

std::shared_ptr<platform::ApplicationDelegate> QoDeepLink::delegate() const {
    if (delegateIsSelf_)
        return std::const_pointer_cast<QoDeepLink>(shared_from_this());
    return delegate_;
}

// Null or non-UTF-8 text becomes the empty filter, which lets every link through.
void QoDeepLink::setUrlFilter(const char *filter) {
    std::string text = utf8_arg(filter).value_or(std::string());
    std::lock_guard lock(mutex_);
    filter_ = std::move(text);
}

std::string QoDeepLink::filter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

// The link is copied into returned_, so a new link does not disturb the pointer already handed
// out; the next call does. Reading does not clear the link.
const char *QoDeepLink::getDeepLink() {
    if (!platform::validation::has_run(platform::validation::Call::qodeeplink_initialize))
        platform::validation::misuse(platform::validation::Check::deep_link_before_init);
    std::lock_guard lock(mutex_);
    return returned_.set(lastDeepLink_);
}

bool QoDeepLink::continueUserActivity(platform::Application &,
                                      const platform::UserActivity &activity,
                                      const std::function<void()> &) {
    if (activity.activityType != platform::kActivityTypeBrowsingWeb)
        return false;
    log_line(kContinueSignature, "QoDeepLink : activity type:%s url:%s",
             shown_text(activity.activityType).c_str(), shown_text(activity.webpageURL).c_str());
    // A file path, when present, takes the place of the URL for both the filter and the stored
    // link.
    const std::string &link =
        activity.webpageFilePath ? *activity.webpageFilePath : activity.webpageURL;
    std::string wanted = filter();
    // The filter may match anywhere in the link, and case counts: "play" accepts a link containing
    // "display" but not one with only "Play".
    if (wanted.empty() || link.find(wanted) != std::string::npos) {
        {
            // The inner block ends the lock before publish_link runs, so the mutex is not held
            // while the event goes out.
            std::lock_guard lock(mutex_);
            lastDeepLink_ = link;
        }
        // Seconds since 1970, cut to 32 bits as the platform's integer conversion does.
        lastDeepLinkEpoch_ = static_cast<int>(static_cast<long long>(std::time(nullptr)));
        publish_link("taken", link, wanted);
        return true;
    }
    log_line(kContinueSignature, "QoDeepLink : url %s did not match filter %s",
             shown_text(link).c_str(), shown_text(wanted).c_str());
    publish_link("filtered", link, wanted);
    return false;
}

} // namespace trel
