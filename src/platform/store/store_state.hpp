// What the store keeps in the device folder, read without opening the store and without
// changing a file: the same reader serves a running trel's device control and trelctl with no
// trel running, so both give the same answer.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace trel::platform {
class DeviceProfile;
}

namespace trel::platform::store {

struct StoreKitCatalogue;

// What the store keeps in `folder` (<device>/store): {"transactions" (oldest first),
// "subscriptions", "waiting", "reviews_in_last_year"}, as of the device clock's `now`. Empty
// lists for what is not there yet.
nlohmann::json read_store_folder(const std::filesystem::path &folder, double now);

} // namespace trel::platform::store

namespace trel::platform {

// What `store state` answers: the catalogue with its prices as the game formats them, the
// configuration's settings, whether payments are allowed, the transactions (newest first), the
// subscriptions, the identifiers the game has not popped yet and the review prompts of the last
// year, as of the device clock's `now`; "problem" when the profile's store keys have one.
// `catalogue` is the running store's; with none (no trel runs) it is read from the
// configuration the profile names (a relative one from `bundle`), without a log line.
nlohmann::json store_folder_state(const DeviceProfile &profile, const std::filesystem::path &bundle,
                                  double now, const store::StoreKitCatalogue *catalogue = nullptr);

} // namespace trel::platform
