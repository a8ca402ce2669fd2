// The device profile: device.json as a developer or a test writes it, read with its defaults,
// then every piece's keys read from it as each piece reads them at start, and every piece's
// check of them (the lines trel says at start).
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ads/sandbox_ads.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/cloudkv/device_cloud.hpp"
#include "platform/consent/consent_options.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_checks.hpp"
#include "platform/device/system_info.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"
#include "platform/store/store_options.hpp"
#include "platform/urlloading/curl_url_session.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto &folder = fuzz::scratch();
    static fuzz::ScratchFile file(folder / "device.json");
    file.write(fuzz::as_text(data, size));
    DeviceProfile profile(folder);
    if (!profile.json().is_object())
        fuzz::broken("a profile that is not an object");

    std::string problem;
    (void)cloud_config(profile, &problem);
    problem.clear();
    (void)consent_config(profile, &problem);
    problem.clear();
    (void)store::sandbox_store_options(profile, folder, &problem);
    problem.clear();
    (void)gamecenter::sandbox_config(profile.section("gamecenter"), folder, &problem);
    (void)ads::ads_config(profile);
    (void)session_options(profile);
    (void)current_locale_identifier(profile);
    (void)device_model(profile);
    (void)system_version(profile);
    auto screens = profile.json().find("screens");
    ScreenAnswers answers(screens == profile.json().end() ? nlohmann::json() : *screens);
    for (const char *kind : {"consent-form", "review", "purchase", "notifications", "x"})
        (void)answers.answerFor(kind);
    for (const std::string &line : profile_problems(profile))
        if (line.find('\n') != std::string::npos)
            fuzz::broken("a line about the profile that is more than one line");
    return 0;
}
