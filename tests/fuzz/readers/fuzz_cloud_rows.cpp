// The cloud store's rows as the device's copy gives them back at open (local.sqlite, which a
// developer may edit): any key bytes, any kind number, any value bytes. An input is rows of
// "KEY\0KIND-BYTE VALUE\0". The store is opened without an account and without watching.
#include <sqlite3.h>

#include <string>

#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/plist/plist_xml.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

namespace {

// The device copy the input's rows are written into, with the schema the store makes. One
// connection for the whole process (in WAL mode, as the store keeps it): the rows are replaced
// in one transaction per input, and the copy's files stay in place between inputs, so what an
// input costs is the store's own open and reading.
sqlite3 *rows_writer(const std::filesystem::path &file) {
    static sqlite3 *db = [&file] {
        sqlite3 *made = nullptr;
        if (sqlite3_open(file.c_str(), &made) != SQLITE_OK)
            fuzz::broken("the fuzzer's own copy does not open");
        sqlite3_busy_timeout(made, 5000);
        if (sqlite3_exec(made,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE IF NOT "
                         "EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, "
                         "value BLOB NOT NULL) WITHOUT ROWID",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            fuzz::broken("the fuzzer's own copy has no table");
        return made;
    }();
    return db;
}

// The copy's rows replaced by the input's.
void write_rows(sqlite3 *db, std::string_view rest, std::vector<std::string> &keys) {
    static sqlite3_stmt *insert = [db] {
        sqlite3_stmt *made = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO entries(key, kind, value) VALUES(?1, ?2, ?3)",
                           -1, &made, nullptr);
        return made;
    }();
    sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM entries", nullptr, nullptr, nullptr);
    while (!rest.empty()) {
        auto [key, after] = fuzz::split_at_nul(rest);
        auto [row, next] = fuzz::split_at_nul(after);
        rest = next;
        int kind = row.empty() ? 0 : static_cast<signed char>(row.front());
        std::string_view value = row.empty() ? row : row.substr(1);
        sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        // A key written as text, as the store does; a blob key only when it says so.
        if (!key.empty() && key.front() != 'B')
            sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()),
                              SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, kind);
        sqlite3_bind_blob(insert, 3, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        keys.emplace_back(key);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fuzz::broken("the fuzzer's rows are not written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto devices = fuzz::scratch() / "cloud";
    const auto folder = devices / "no-account";
    static const bool made = std::filesystem::create_directories(folder);
    (void)made;
    static sqlite3 *db = rows_writer(folder / "local.sqlite");
    std::vector<std::string> keys;
    write_rows(db, fuzz::as_text(data, size), keys);
    SqliteCloudOptions options;
    options.watch = false;
    std::string error;
    auto store = SqliteCloudKeyValueStore::open(std::nullopt, devices, options, &error);
    if (!store)
        fuzz::broken("the device's copy does not open");
    for (const auto &[key, value] : store->dictionaryRepresentation())
        if (value)
            (void)plist_to_xml(value.get());
    for (const std::string &key : keys) {
        (void)store->stringForKey(key);
        if (Plist value = store->objectForKey(key))
            (void)plist_to_xml(value.get());
    }
    return 0;
}
