// The host's device queries: status bar, locale, hardware model and the saved defaults.
#include "host/device_queries.hpp"

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "platform/application/application.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"
#include "services/common/guard.hpp"
#include "services/common/text.hpp"

namespace trel::host {

const char *const kDefaultsKeys[5] = {"slot_0", "slot_1", "slot_2", "privacy_policy_token",
                                      "global_data"};

// Builds a new dictionary on each call. With a dictionary under slot_0, a string under slot_1 and
// nothing under the other three keys, the answer holds slot_0 alone; with no dictionary under any
// key it is an empty dictionary.
std::string saved_defaults_xml(const platform::UserDefaults &defaults) {
    platform::Plist answer(plist_new_dict());
    for (const char *key : kDefaultsKeys) {
        platform::Plist value = defaults.objectForKey(key);
        // A missing key or a value of another type is skipped, and `value` frees it. An accepted
        // node is released because plist_dict_set_item takes ownership of it; if `value` kept it
        // too, it would be freed twice.
        if (value && plist_get_node_type(value.get()) == PLIST_DICT)
            plist_dict_set_item(answer.get(), key, value.release());
    }
    // A value that cannot be serialised gives the empty answer, reported nowhere.
    return platform::plist_to_xml(answer.get()).value_or(std::string());
}

} // namespace trel::host

using namespace trel;
namespace fn = trel::api::fn;

extern "C" void trel_init_ios(void) noexcept {
    guarded(fn::trel_init_ios, [] { platform::device_application().setStatusBarHidden(true); });
}

// The out-buffer queries: a failure gives the empty text, copied as any answer is.
extern "C" size_t trel_get_current_locale(char *buffer, size_t capacity) noexcept {
    std::string locale = guarded(fn::trel_get_current_locale, [] {
        return platform::current_locale_identifier(platform::device_profile());
    });
    return copy_out(locale, buffer, capacity);
}

extern "C" size_t trel_get_device_model(char *buffer, size_t capacity) noexcept {
    std::string model = guarded(fn::trel_get_device_model, [] {
        return platform::device_model(platform::device_profile()).value_or(std::string());
    });
    return copy_out(model, buffer, capacity);
}

extern "C" size_t trel_get_nsuserdefaults_data(char *buffer, size_t capacity) noexcept {
    std::string xml = guarded(fn::trel_get_nsuserdefaults_data, [] {
        return host::saved_defaults_xml(platform::device_user_defaults());
    });
    return copy_out(xml, buffer, capacity);
}
