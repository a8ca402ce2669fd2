// The validation layer, as the host and the tests drive it: its mode from the device profile,
// the frames that its checks count, and the status the process ends with.
//
// Modes (the profile's `validation`): "off" checks nothing; "warn" (the default) logs one line
// the first time each check is seen; "error" does the same and makes an end that would report
// success (status 0, or 130 and 143, the clean end on SIGINT and SIGTERM) report kMisuseStatus
// instead, for a CI run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/device.hpp"
#include "platform/validation/validation.hpp"

namespace trel::platform::validation {

enum class Mode { off, warn, error };

// The status of a process that ends after misuses in the "error" mode.
inline constexpr int kMisuseStatus = 3;
// A request that ended this many frames ago and is still registered is never deleted (a minute
// at 60 frames a second; checks.def says the number).
inline constexpr std::uint64_t kLeakFrames = 3600;
// Frames after an activation ends within which a read must follow one made while it ran.
inline constexpr std::uint64_t kFreshReadFrames = 600;

// `validation` of the profile; a value that is not "off", "warn" or "error" is reported in
// `problem` and read as "warn".
Mode profile_mode(const DeviceProfile &profile, std::string *problem);
// That reading's check, the piece's PROFILE_CHECK.
void check_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

// Reads the mode from the device's profile (once; a problem logged then) and starts checking.
// The host calls it at start, before any game runs.
void start();
Mode mode() noexcept;
const char *mode_name(Mode mode) noexcept;

// The host: one frame of the game begins (its event pump). Runs the checks that count frames.
void frame() noexcept;

// The status the process ends with instead of `status`: the same, except after misuses in the
// "error" mode, where 0, 130 and 143 become kMisuseStatus (with one line saying so). The host
// asks it wherever the process ends on purpose.
int exit_status(int status) noexcept;

// What a check is, from checks.def.
struct CheckText {
    std::string_view name;
    std::string_view function;
    std::string_view problem; // with {} where the detail goes
    std::string_view advice;
};
inline constexpr std::size_t kCheckCount = 0
#define TREL_CHECK(name, function, problem, advice) +1
#include "platform/validation/checks.def"
#undef TREL_CHECK
    ;
const CheckText &text_of(Check check) noexcept;

// How often the check was seen, and every check together.
std::uint64_t seen(Check check) noexcept;
std::uint64_t seen_total() noexcept;

// For tests: the mode, without the profile; and everything forgotten (seen checks, calls that
// ran, requests and activations followed, the frame count).
void set_mode_for_testing(Mode mode);
void reset_for_testing();

} // namespace trel::platform::validation
