// The device's consent SDK: the sandbox over <device>/consent and the profile, made once; and
// the start-up step that puts the user-defaults keys right after a kill.
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/application/application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/consent/consent_store.hpp"
#include "platform/consent/sandbox_consent.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settle.hpp"
#include "platform/device/device.hpp"
#include "platform/device/user_defaults.hpp"

namespace trel::platform {

namespace fs = std::filesystem;

namespace {
std::atomic<SandboxConsent *> g_made{nullptr};
}

SandboxConsent &sandbox_consent() {
    static SandboxConsent *consent = [] {
        const DeviceProfile &profile = device_profile();
        // A bad value is said at start (check_consent_profile).
        ConsentConfig config = consent_config(profile, nullptr);
        auto *made =
            new SandboxConsent(config, profile.folder() / "consent", device_user_defaults(),
                               device_application(), main_queue(), device_screen_answers());
        // A game that quits right after an answer still leaves it stored.
        std::atexit([] { sandbox_consent().waitForWrites(); });
        g_made.store(made, std::memory_order_release);
        return made;
    }();
    return *consent;
}

void settle_device_consent() {
    // Checked without starting the SDK (its store, its writer, the locale it reads): only a
    // kill between the store's write and the keys' leaves them apart, and only then does the
    // SDK start now to write them again.
    // The mark says so without reading the store; a folder without it (one from before the
    // mark, or a write cut short) has the store read once, and is marked when they agree.
    const fs::path folder = device_folder() / "consent";
    const fs::path db = folder / "consent.db";
    std::error_code ec;
    if (!fs::exists(db, ec) || ConsentStore::keysMarkedAgreeing(folder))
        return;
    UserDefaults &defaults = device_user_defaults();
    if (ConsentStore::storedKeysAgree(db, defaults) && defaults.synchronize())
        ConsentStore::markKeysAgreeing(folder, true);
    else
        sandbox_consent();
}

void consent_settled(SettleReport &report) {
    const SandboxConsent *consent = g_made.load(std::memory_order_acquire);
    if (std::size_t n = consent ? consent->writesInFlight() : 0)
        report.busy.push_back(std::to_string(n) + " write" + (n == 1 ? "" : "s") +
                              " of the consent state");
}

ConsentSdk &device_consent_sdk() {
    return sandbox_consent();
}

} // namespace trel::platform
