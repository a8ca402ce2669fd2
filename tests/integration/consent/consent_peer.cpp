// trel-consent-peer cycle: a game process going through the consent decisions for ever, for
// the durability test. It starts as trel does (the consent keys settled before the game runs)
// and prints "loaded STATE" with what the consent SDK read at start and "keys
// APPLIES/PURPOSES" with the user-defaults keys ad SDKs read after the settling, before the
// game starts the SDK ("-" for none), then
// repeats five steps: 0 reset, 1 update (the device is in the EEA: consent required), 2 the
// consent form (answered "consent"), 3 and 4 the privacy-options form (answered "change",
// which flips the answer). After each step has ended without an error it prints
// "stored STEP STATE". STATE is STATUS/DECISION/PRIVACY-OPTIONS-REQUIRED as the SDK keeps
// them, "3/consented/1" (status 1 is required); "-" for no decision. The device is
// TREL_DEVICE; its profile names the answers.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "api/trel_api.h"
#include "platform/consent/sandbox_consent.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/device/user_defaults.hpp"

namespace {

using trel::platform::SandboxConsent;

void say(const std::string &line) {
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(1, out.data(), out.size());
}

// Runs frames until the request ends; its status.
int wait_for(int id) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = qogump_get_request_status(id);
    while (status == 1 && std::chrono::steady_clock::now() < end) {
        trel::platform::main_queue().drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        status = qogump_get_request_status(id);
    }
    return status;
}

std::string state() {
    SandboxConsent &sdk = trel::platform::sandbox_consent();
    SandboxConsent::Decision decision = sdk.decision();
    return std::to_string(sdk.consentStatus()) + "/" +
           (decision == SandboxConsent::Decision::Consented ? "consented"
            : decision == SandboxConsent::Decision::Refused ? "refused"
                                                            : "-") +
           "/" + (sdk.privacyOptionsRequired() ? "1" : "0");
}

// The keys as an ad SDK finds them.
std::string keys() {
    trel::platform::UserDefaults &defaults = trel::platform::device_user_defaults();
    std::string applies = "-", purposes = "-";
    if (trel::platform::Plist v = defaults.objectForKey(trel::platform::kGdprAppliesKey);
        v && plist_get_node_type(v.get()) == PLIST_UINT) {
        std::uint64_t n = 0;
        plist_get_uint_val(v.get(), &n);
        applies = std::to_string(n);
    }
    if (trel::platform::Plist v = defaults.objectForKey(trel::platform::kPurposeConsentsKey);
        v && plist_get_node_type(v.get()) == PLIST_STRING) {
        char *text = nullptr;
        plist_get_string_val(v.get(), &text);
        purposes = text ? text : "";
        std::free(text);
    }
    return applies + "/" + purposes;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || std::string_view(argv[1]) != "cycle")
        return 2;
    trel::platform::settle_device_consent();
    std::string settled = keys();
    qogump_init_service();
    say("loaded " + state());
    say("keys " + settled);
    for (int step = 0;; step = (step + 1) % 5) {
        int status = 0;
        if (step == 0)
            qogump_reset_consent_status();
        else if (step == 1)
            status = wait_for(qogump_create_request_sync_consent_status());
        else if (step == 2)
            status = wait_for(qogump_create_request_show_consent_form());
        else
            status = wait_for(qogump_create_request_show_consent_options());
        if (status != 0)
            return 3;
        say("stored " + std::to_string(step) + " " + state());
    }
}
