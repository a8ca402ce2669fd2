// How the cloud store's tables hold a value: a kind column (0 a string, 1 a binary property
// list; NULL for no value) and a value column with the bytes.
#pragma once

#include <optional>

#include "platform/cloudkv/cloud_kv.hpp"
#include "platform/cloudkv/cloud_kv_parts.hpp"
#include "platform/sqlite/schema.hpp"
#include "platform/sqlite/statement.hpp"

namespace trel::platform {

// The schemas of the account's copy (account.sqlite) and of a device's (local.sqlite): their
// steps, version 1 first (a change to a table is a step at the end).
extern const sqlite::Schema kCloudAccountSchema;
extern const sqlite::Schema kCloudDeviceCopySchema;

inline std::optional<CloudValue> cloud_value_at(const sqlite::Statement &s, int kindColumn,
                                                int valueColumn) {
    if (s.isNull(kindColumn))
        return std::nullopt;
    return CloudValue{s.int64At(kindColumn) == 0 ? CloudValue::Kind::String
                                                 : CloudValue::Kind::Plist,
                      s.bytesAt(valueColumn)};
}

// The entries table's rows (key, kind, value), as the store reads them when it opens.
inline void read_cloud_entries(sqlite::Database &db, CloudEntries &into) {
    sqlite::Statement s(db, "SELECT key, kind, value FROM entries");
    while (s.step() == sqlite::Step::Row)
        into.put(s.bytesAt(0), cloud_value_at(s, 1, 2));
}

inline void bind_cloud_value(sqlite::Statement &s, int kindParameter, int valueParameter,
                             const std::optional<CloudValue> &value) {
    if (value)
        s.bindInt64(kindParameter, static_cast<int>(value->kind))
            .bindBlob(valueParameter, value->bytes);
    else
        s.bindNull(kindParameter).bindNull(valueParameter);
}

} // namespace trel::platform
