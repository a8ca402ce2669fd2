// The host's device queries: status bar, locale, hardware model and the saved defaults.
#include "host/device_queries.hpp"

#include "api/trel_api.h"
#include "platform/application/application.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"
#include "platform/device/user_defaults.hpp"
#include "services/common/text.hpp"

namespace trel::host {

const char *const kDefaultsKeys[5] = {"slot_0", "slot_1", "slot_2", "privacy_policy_token",
                                      "global_data"};

std::string saved_defaults_xml(const platform::UserDefaults &defaults) {
    platform::Plist answer(plist_new_dict());
    for (const char *key : kDefaultsKeys) {
        platform::Plist value = defaults.objectForKey(key);
        if (value && plist_get_node_type(value.get()) == PLIST_DICT)
            plist_dict_set_item(answer.get(), key, value.release());
    }
    // A value that cannot be serialised gives the empty answer, reported nowhere.
    return platform::plist_to_xml(answer.get()).value_or(std::string());
}

} // namespace trel::host

using namespace trel;

extern "C" void trel_init_ios(void) noexcept {
    platform::Application::shared().setStatusBarHidden(true);
}

extern "C" size_t trel_get_current_locale(char *buffer, size_t capacity) noexcept {
    try {
        return copy_out(platform::current_locale_identifier(platform::device_profile()), buffer,
                        capacity);
    } catch (...) {
        return copy_out({}, buffer, capacity);
    }
}

extern "C" size_t trel_get_device_model(char *buffer, size_t capacity) noexcept {
    try {
        return copy_out(platform::device_model(platform::device_profile()).value_or(std::string()),
                        buffer, capacity);
    } catch (...) {
        return copy_out({}, buffer, capacity);
    }
}

extern "C" size_t trel_get_nsuserdefaults_data(char *buffer, size_t capacity) noexcept {
    try {
        return copy_out(host::saved_defaults_xml(platform::UserDefaults::standard()), buffer,
                        capacity);
    } catch (...) {
        return copy_out({}, buffer, capacity);
    }
}
