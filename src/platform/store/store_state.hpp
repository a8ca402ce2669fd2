// What the store keeps in the device folder, read without opening the store and without
// changing a file: the same reader serves a running trel's device control and trelctl with no
// trel running, so both give the same answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trel::platform {
class DeviceProfile;
}

namespace trel::platform::store {

struct StoreKitCatalogue;
struct StoreKitSettings;

// The record of the catalogue the last run used (<device>/store/catalogue.json), so that the
// folder's state names the device's own catalogue when no trel runs.
inline constexpr const char *kCatalogueRecordFile = "catalogue.json";

// What the store keeps in `folder` (<device>/store): {"transactions" (oldest first),
// "subscriptions", "waiting", "reviews_in_last_year"}, as of the device clock's `now`. Empty
// lists for what is not there yet.
nlohmann::json read_store_folder(const std::filesystem::path &folder, double now);

// The configuration's settings as store state shows them, with the names device control set
// while the game runs ("set_at_run_time").
nlohmann::json settings_json(const StoreKitSettings &settings,
                             const std::vector<std::string> &setAtRunTime = {});

// Keeps in `folder` (<device>/store) which configuration file this run reads and its catalogue
// with the file's settings; false when the record could not be written.
bool keep_catalogue_record(const std::filesystem::path &folder,
                           const std::filesystem::path &configuration,
                           const StoreKitCatalogue &catalogue);

} // namespace trel::platform::store

namespace trel::platform {

// The running store, for store state: its catalogue, with the settings in force, and the names
// set while the game runs.
struct RunningStore {
    const store::StoreKitCatalogue *catalogue = nullptr;
    std::vector<std::string> setAtRunTime;
};

// What `store state` answers: the catalogue with its prices as the game formats them, the
// configuration's settings and the file they come from ("configuration"), whether payments are
// allowed, the transactions (newest first), the subscriptions, the identifiers the game has not
// popped yet, the review prompts of the last year and the store account's purchases
// ("account", when the profile names one), as of the device clock's `now`; what `store set`
// and `store error` take ("choices"); "problem" when the profile's store keys have one.
//
// With `running` the catalogue is the running store's (its configuration from the profile,
// else Products.storekit in `bundle`). Without (no trel runs): the configuration the profile
// names, else the record of the last run, else Products.storekit in `bundle` when one is given
// (TREL_BUNDLE set), else none: "catalogue_unknown" says so. Nothing is logged.
nlohmann::json store_folder_state(const DeviceProfile &profile,
                                  const std::optional<std::filesystem::path> &bundle, double now,
                                  const RunningStore *running = nullptr);

} // namespace trel::platform
