/*
 * Shows and edits a device's cloud from the files in its folders. read_files() takes a snapshot of
 * the account's copy and the device's own copy, and describe_device_cloud() and show_cloud_slot()
 * build their JSON from it; nothing is kept between calls. Writes never touch the device's copy:
 * they go through CloudAccount under another device's name, as a change the device has yet to
 * receive. What cannot be shown or written is thrown as a CloudInspectError.
 */
#include "platform/cloudkv/cloud_inspect.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/cloudkv/device_cloud.hpp"
#include "platform/core/utf8.hpp"
#include "platform/device/device.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"

namespace trel::platform {

namespace fs = std::filesystem;
using nlohmann::json;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

namespace {

// The device's store names its copy after the account's id; a device without an account keeps
// a copy of its own.
constexpr const char *kNoAccountCopy = "no-account";

// A row of the account without its key, which is the key of the map that holds it.
struct Row {
    std::optional<CloudValue> value;
    std::int64_t stamp = 0;
    std::string device;
};

// What the folders hold, read once.
struct CloudFiles {
    DeviceCloudConfig config;
    // What cloud_config() had to say about the profile; describe_device_cloud() passes it on when
    // it is not empty.
    std::string problem;
    // Empty when the profile names no account, or when no id could be read from the account's
    // file.
    std::string accountId;
    std::map<std::string, Row> account; // every row, removed ones too
    std::string deviceId;               // empty until the device's store first opened
    // Only entries that have a value.
    std::map<std::string, CloudValue> local;
    std::map<std::string, std::int64_t> pending; // key -> write time
};

// A missing row, a NULL and a failed read all give nothing, which the callers turn into an empty
// text.
std::optional<std::string> meta_text(Database &db, sqlite::Sql sql) {
    Statement s(db, sql);
    if (s.step() != Step::Row || s.isNull(0))
        return std::nullopt;
    return s.bytesAt(0);
}

CloudFiles read_files(const DeviceProfile &profile) {
    CloudFiles f;
    f.config = cloud_config(profile, &f.problem);
    std::string error;
    // There is no folder when the profile names no account; the device's own copy is then read
    // directly.
    if (std::optional<fs::path> folder = f.config.accountFolder()) {
        if (std::unique_ptr<Database> db =
                Database::openForReading(*folder / "account.sqlite", kCloudAccountSchema, &error)) {
            f.accountId = meta_text(*db, "SELECT value FROM meta WHERE name = 'account_id'")
                              .value_or(std::string());
            // Removed rows are read too, since their device and time count in the list of other
            // devices.
            Statement s(*db, "SELECT key, kind, value, stamp, device FROM entries");
            while (s.step() == Step::Row)
                f.account[s.bytesAt(0)] = Row{cloud_value_at(s, 1, 2), s.int64At(3), s.bytesAt(4)};
        }
        if (f.accountId.empty())
            return f; // the account has no copy yet, and so neither has the device
    }
    // With the account id "A1" this is cloud/A1/local.sqlite, and without an account
    // cloud/no-account/local.sqlite. The early return above keeps an empty id from dropping out of
    // the path.
    const fs::path copy = profile.folder() / "cloud" /
                          (f.config.account ? f.accountId : std::string(kNoAccountCopy)) /
                          "local.sqlite";
    if (std::unique_ptr<Database> db =
            Database::openForReading(copy, kCloudDeviceCopySchema, &error)) {
        f.deviceId = meta_text(*db, "SELECT value FROM state WHERE name = 'device_id'")
                         .value_or(std::string());
        Statement s(*db, "SELECT key, kind, value FROM entries");
        while (s.step() == Step::Row)
            if (std::optional<CloudValue> v = cloud_value_at(s, 1, 2))
                f.local.emplace(s.bytesAt(0), std::move(*v));
        // Every pending key is kept, also one with no local value; such a key gets no slot line in
        // describe_device_cloud(), which goes through `local`.
        Statement p(*db, "SELECT key, stamp FROM pending");
        while (p.step() == Step::Row)
            f.pending[p.bytesAt(0)] = p.int64At(1);
    }
    return f;
}

// What an entry is: an initialisation marker ("random" under a number), a slot's text, or a
// structured save of an earlier release.
const char *kind_of(const std::string &key, const CloudValue &value) {
    // Key "12" holding "random" is a marker, "12" holding "hello" is text, and "a1" holding
    // "random" is text too. An empty key does not count as a number.
    const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
    if (value.kind == CloudValue::Kind::String)
        return digits && value.bytes == "random" ? "marker" : "text";
    return "legacy";
}

// A double holds present-day times to about a quarter of a microsecond, enough for display but not
// for comparing stamps exactly.
double seconds(std::int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

json usage_json(const CloudUsage &u) {
    return {{"keys", u.keys}, {"bytes", u.bytes}};
}

// Signed out is a JSON null, not an empty name.
json account_name(const CloudFiles &f) {
    return f.config.account ? json(*f.config.account) : json();
}

} // namespace

json describe_device_cloud(const DeviceProfile &profile, const CloudLimits &limits) {
    CloudFiles f = read_files(profile);
    json out = {{"account", account_name(f)},
                {"account_id", f.accountId},
                {"device_id", f.deviceId},
                {"default_store", f.config.defaultStore}};
    if (!f.problem.empty())
        out["problem"] = f.problem;

    // Two separate totals: the device's counts its local values, pending ones included, and the
    // account's counts the live rows of every device, so they differ until changes have been
    // exchanged.
    CloudUsage device, account;
    json slots = json::array();
    for (const auto &[key, value] : f.local) {
        device.add(key, value);
        json slot = {{"slot", key}, {"kind", kind_of(key, value)}, {"bytes", value.size()}};
        auto pending = f.pending.find(key);
        auto row = f.account.find(key);
        slot["pending"] = pending != f.pending.end();
        // A pending write comes first: the local value is then this device's own, even when the
        // account still holds another device's row for the key. With neither a pending write nor a
        // row, the slot has no time and no writer.
        if (pending != f.pending.end()) {
            slot["time"] = seconds(pending->second);
            slot["by"] = f.deviceId;
        } else if (row != f.account.end()) {
            slot["time"] = seconds(row->second.stamp);
            slot["by"] = row->second.device;
        }
        slots.push_back(std::move(slot));
    }

    // The other devices: each with the live entries it wrote last and its latest write.
    std::map<std::string, json> others;
    for (const auto &[key, row] : f.account) {
        // Counted before this device's rows are skipped, because the account's total includes
        // them.
        if (row.value)
            account.add(key, *row.value);
        // While the device has no id yet, every named writer is listed as another device.
        if (row.device == f.deviceId)
            continue;
        // The first row of a device creates a null here, which is then filled in.
        json &d = others[row.device];
        if (d.is_null())
            d = {{"device", row.device}, {"slots", json::array()}, {"time", 0.0}};
        if (row.value)
            d["slots"].push_back(
                {{"slot", key}, {"kind", kind_of(key, *row.value)}, {"bytes", row.value->size()}});
        // Outside the test for a value, so removals count as writes: a device whose only row is a
        // removal at 20 s is listed with no slots and time 20.
        d["time"] = std::max(d["time"].get<double>(), seconds(row.stamp));
    }
    json devices = json::array();
    for (auto &[name, d] : others)
        devices.push_back(std::move(d));
    // Latest writer first. Devices with equal times come in no fixed order, as std::sort is not
    // stable.
    std::sort(devices.begin(), devices.end(),
              [](const json &a, const json &b) { return a["time"] > b["time"]; });

    out["slots"] = std::move(slots);
    out["devices"] = std::move(devices);
    out["quota"] = {{"device", usage_json(device)},
                    {"account", usage_json(account)},
                    {"limits",
                     {{"keys", limits.maxKeys},
                      {"bytes", limits.maxTotalBytes},
                      {"key_bytes", limits.maxKeyBytes},
                      {"value_bytes", limits.maxValueBytes}}}};
    return out;
}

json show_cloud_slot(const DeviceProfile &profile, const std::string &slot) {
    CloudFiles f = read_files(profile);
    const CloudValue *value = nullptr;
    // The local copy is asked first, so a change still pending here is shown and not the older
    // value in the account.
    if (auto it = f.local.find(slot); it != f.local.end())
        value = &it->second;
    else if (auto row = f.account.find(slot); row != f.account.end() && row->second.value)
        value = &*row->second.value; // another device's, not synchronised here yet
    if (!value)
        throw CloudInspectError("no slot " + slot + " in the device's cloud or its account");
    json out = {{"slot", slot}, {"kind", kind_of(slot, *value)}, {"bytes", value->size()}};
    if (value->kind == CloudValue::Kind::String) {
        out["form"] = "text";
        // The JSON library throws when it writes out text that is not UTF-8, so such a value is
        // shown as an empty text; "bytes" still gives its real size.
        out["text"] = is_valid_utf8(value->bytes) ? value->bytes : std::string();
        return out;
    }
    std::string why;
    Plist node = value->to_plist(&why);
    // A value that fails to decode is reported with its reason here; a null node without a reason
    // falls through to the error about the XML form.
    if (!node && !why.empty())
        throw CloudInspectError("slot " + slot + " holds a value " + why);
    std::optional<std::string> xml = node ? plist_to_xml(node.get()) : std::nullopt;
    if (!xml)
        throw CloudInspectError("slot " + slot + " holds a value with no XML property-list form");
    out["form"] = "xml";
    out["text"] = std::move(*xml);
    return out;
}

void write_cloud_entry_as(const fs::path &accountFolder, const std::string &device,
                          const std::string &key, const std::optional<CloudValue> &value,
                          const CloudLimits &limits) {
    // Everything that needs no file is checked before the account is opened: opening makes a
    // missing one.
    if (!cloud_account_name_usable(device))
        throw CloudInspectError("unknown device \"" + device +
                                "\": a device of the account is named with letters, digits, "
                                "'.', '_' or '-' (at most 64)");
    // The rule the game's pushes meet, in the same words: the key and the value's size first,
    // then (below) what the account holds.
    std::string why = value ? CloudUsage{}.refusal(key, nullptr, &*value, limits)
                            : cloud_key_refusal(key, limits);
    // Judged against an empty usage, as if the account held nothing, so a refusal here is due to
    // the key or the value alone. A removal has only its key to check.
    if (!why.empty())
        throw CloudInspectError(cloud_refusal_line(key, why));
    std::string error;
    std::unique_ptr<CloudAccount> account = CloudAccount::open(accountFolder, &error);
    if (!account)
        throw CloudInspectError("the account cannot be written: " + error);
    // Asked here for the sake of the detailed refusal line, since write() answers with a general
    // one. A removal adds nothing and needs no such check.
    if (value) {
        std::optional<CloudUsage> usage = account->usage();
        std::optional<CloudAccountEntry> before;
        if (!usage || !account->row(key, before))
            throw CloudInspectError("the account cannot be read");
        const CloudValue *previous = before && before->value ? &*before->value : nullptr;
        if (std::string why = usage->refusal(key, previous, &*value, limits); !why.empty())
            throw CloudInspectError(cloud_refusal_line(key, why));
    }
    // write() checks the limits again inside its own transaction, which covers an account that
    // changed since the check above.
    if (!account->write(key, value, device, limits, &error))
        throw CloudInspectError("the account cannot be written: " + error);
}

json write_cloud_slot_as(const DeviceProfile &profile, const std::string &device,
                         const std::string &slot, const std::string &text,
                         const CloudLimits &limits) {
    if (!is_valid_utf8(text))
        throw CloudInspectError("the slot text is not UTF-8");
    CloudFiles f = read_files(profile);
    // The dereference of accountFolder() below relies on this check.
    if (!f.config.account)
        throw CloudInspectError("the device is signed out of the cloud (its profile names no "
                                "account): there is no other device to write as");
    // Until the device's store has first opened there is no id to compare with, and the name is
    // accepted.
    if (!f.deviceId.empty() && device == f.deviceId)
        throw CloudInspectError("\"" + device +
                                "\" is this device: its own writes come from the game");
    // Creates the account when its folder is still missing. The text is stored as a string value,
    // so "random" written to slot "7" is shown as a marker afterwards.
    write_cloud_entry_as(*f.config.accountFolder(), device, slot, CloudValue::string(text), limits);
    // The size is that of the text alone, while the account's usage also counts the key.
    return {{"device", device}, {"slot", slot}, {"bytes", text.size()}};
}

} // namespace trel::platform
