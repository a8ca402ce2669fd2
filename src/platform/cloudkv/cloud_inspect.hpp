// What a device's cloud holds, read from its folder without a store: the device's copy of the
// account (its slots, their sizes and write times), the other devices of the account and the
// quota figures. The inspector and `trelctl cloudstore` read it with or without a running trel;
// nothing here creates or changes a file. Writing a slot as another device of the account is
// here too: the running game's store sees it as any other device's change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/cloud_kv_parts.hpp"

namespace trel::platform {

class DeviceProfile;

// Thrown with one line a person reads when a request is refused; nothing was changed.
struct CloudInspectError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The account, this device, its slots, the other devices and the quota:
//   {"account": NAME|null, "account_id", "device_id", "network",
//    "slots": [{"slot", "kind": "text"|"marker"|"legacy", "bytes", "time", "by", "pending"}],
//    "devices": [{"device", "slots": [...], "time"}],
//    "quota": {"device": {"keys", "bytes"}, "account": {"keys", "bytes"},
//              "limits": {"keys", "bytes", "key_bytes", "value_bytes"}}}
nlohmann::json describe_device_cloud(const DeviceProfile &profile, const CloudLimits &limits = {});

// One slot as a person reads it: {"slot", "kind", "form": "text"|"xml", "text", "bytes"};
// a legacy value (a structured save of an earlier release) as its XML property list.
nlohmann::json show_cloud_slot(const DeviceProfile &profile, const std::string &slot);

// Writes `value` (nothing: removes the entry) under `key` in the account of `accountFolder` as
// the device named `device`, as another device of the account (or a seeding tool) would; the
// account is made when missing. Refused (CloudInspectError, nothing changed) for a device name
// that cannot name a device, a key the cloud refuses, a value over the limits or an account
// the write would fill over its quota. `trelctl cloud` writes with it, and so does
// write_cloud_slot_as below.
void write_cloud_entry_as(const std::filesystem::path &accountFolder, const std::string &device,
                          const std::string &key, const std::optional<CloudValue> &value,
                          const CloudLimits &limits = {});

// Writes `text` under `slot` in the account as the device named `device`, as another device of
// the account would. Refused (CloudInspectError, nothing changed) for a device name that cannot
// name a device or names this device, a slot name the cloud refuses, a text over the limits
// and a device signed out of the cloud. Returns {"device", "slot", "bytes"}.
nlohmann::json write_cloud_slot_as(const DeviceProfile &profile, const std::string &device,
                                   const std::string &slot, const std::string &text,
                                   const CloudLimits &limits = {});

} // namespace trel::platform
