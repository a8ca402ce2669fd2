/*
 * Builds the `device` verb in two forms: one for a running trel, one for a caller that has only
 * the folder's path. Both share the snapshot sub-verb and the help texts, while restore and reset
 * do their work in the folder form and throw in the running one. Handlers answer with JSON and
 * report a refusal by throwing ControlError, into which the platform's folder errors are
 * translated.
 */
#include "host/device_verb.hpp"

#include <unistd.h>

#include "platform/clock/device_clock.hpp"
#include "platform/device/device.hpp"
#include "platform/device/device_folder.hpp"
#include "platform/device/device_snapshot.hpp"
#include "platform/network/network.hpp"

namespace trel::host {

namespace {

namespace fs = std::filesystem;
using platform::control::Args;
using platform::control::ControlError;
using platform::control::SubVerb;

// trelctl sends the folder as an absolute path: trel's working folder is not the caller's.
fs::path folder_argument(const std::string &text) {
    // No shell expansion or normalising happens here: "snap/one" and "~/snap" are refused, while
    // "/tmp/a/../b" passes through as written.
    if (text.empty() || !fs::path(text).is_absolute())
        throw ControlError("the folder must be an absolute path: " +
                           platform::control::quoted_text(text));
    return text;
}

// Converts only DeviceFolderError, keeping its message; any other exception passes through
// unchanged.
template <typename Run> nlohmann::json refused_as_one_line(Run run) {
    try {
        return run();
    } catch (const platform::DeviceFolderError &e) {
        throw ControlError(e.what());
    }
}

// Takes a function rather than a path, so the folder is looked up each time the verb runs and not
// when it is registered.
SubVerb snapshot_subverb(std::function<fs::path()> device) {
    return {"snapshot",
            {"DIR"},
            "writes a consistent copy of the device folder into DIR (new or empty), every store "
            "whole in one file",
            [device](const Args &args) -> nlohmann::json {
                // Checked before the device folder is looked up, so a bad DIR ends the verb before
                // any copying starts.
                const fs::path target = folder_argument(args[0]);
                return refused_as_one_line(
                    [&] { return platform::snapshot_device_folder(device(), target); });
            }};
}

constexpr const char *kRestoreHelp =
    "puts the device folder back as the snapshot DIR holds it (no trel may run)";
constexpr const char *kResetHelp =
    "makes the device folder as new, keeping device.json and the files it names (no trel may "
    "run)";

} // namespace

// The refusing handler ignores its arguments, so restore gives the same answer for a relative DIR
// as for an absolute one.
void add_device_verb(platform::control::Verbs &verbs) {
    // A restore or a reset needs the folder to itself: the running trel refuses both.
    auto running = [](const Args &) -> nlohmann::json {
        throw ControlError("a trel runs for the device folder " +
                           platform::device_folder().string() + " (process " +
                           std::to_string(::getpid()) + "): end it first");
    };
    verbs.add({"device",
               "the device: its folder, the profile in force (defaults filled in), locale, "
               "model, system version, clock, network, the pieces' folders, its files and the "
               "saved user defaults; its snapshots",
               {{"",
                 {},
                 "what the device is and what its folder holds",
                 [](const Args &) {
                     (void)platform::device_folder(); // made on first use, as trel's pieces do
                     nlohmann::json out = platform::describe_device(platform::device_profile());
                     // Added after the description, because these assignments write into that
                     // object and would replace keys of the same name.
                     out["clock"] = platform::device_clock().describe();
                     out["network"] = platform::device_network_online() ? "online" : "offline";
                     return out;
                 }},
                // Verbs run on the main queue: the copy is taken between frames.
                snapshot_subverb([] { return platform::device_folder(); }),
                {"restore", {"DIR"}, kRestoreHelp, running},
                {"reset", {}, kResetHelp, running}}});
}

// The handlers capture `device` by value: they are stored in the verb and can run after the
// caller's path is gone.
void add_device_folder_verbs(platform::control::Verbs &verbs, const fs::path &device) {
    platform::control::Verb verb(
        "device", "the device folder's snapshots, restore and reset with no trel running",
        {snapshot_subverb([device] { return device; }),
         {"restore",
          {"DIR"},
          kRestoreHelp,
          [device](const Args &args) -> nlohmann::json {
              const fs::path snapshot = folder_argument(args[0]);
              return refused_as_one_line(
                  [&] { return platform::restore_device_folder(device, snapshot); });
          }},
         {"reset", {}, kResetHelp, [device](const Args &) -> nlohmann::json {
              return refused_as_one_line([&] { return platform::reset_device_folder(device); });
          }}});
    // What the folder alone cannot say (the clock and network of a game) needs the game.
    verb.others_need_trel = true;
    // The verb is moved away here, so its flag has to be set before this call.
    verbs.add(std::move(verb));
}

} // namespace trel::host
