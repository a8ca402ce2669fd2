// The cloud store's rows as the device's copy gives them back (local.sqlite, which a developer
// may edit): any key bytes, any kind, any value bytes, read by the function the store's open
// reads them with (`read_cloud_entries`), then each value read back as the store's lookups
// give it (`stringForKey`, `objectForKey`, `dictionaryRepresentation`).
//
// An input is rows of "KEY\0KIND-BYTE VALUE\0": a key starting with 'B' is stored as a blob,
// any other as text (as the store writes it); the kind is the byte as a signed number, 0x7F
// none (NULL, which the store's own schema refuses and an edited copy may hold). Inside a key, or
// a kind and value, the byte 0x10 takes the next byte less one: 0x10 0x01 is a NUL and 0x10 0x11
// is 0x10, so a string's kind 0 and a binary property list (which always holds NULs) reach the
// store whole.
//
// One connection for the whole process, in WAL mode as the store keeps its copy: the rows are
// replaced in one transaction per input and read back over the same connection. What an input
// costs is the rows' writing and reading, not the store's open (its lock, schema and device
// id do not depend on the rows; the store's own tests cover them). The target's own statements
// (the transaction's, the rows' deletion and insertion) are prepared once, and the connection
// keeps its lock of the copy, which no other opens: no lock and unlock system calls per
// transaction. The reading is the store's, statement and all.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/cloudkv/cloud_rows.hpp"
#include "platform/plist/plist_xml.hpp"
#include "reader_fuzz.hpp"

using namespace trel;
using namespace trel::platform;

namespace {

// The device copy's entries table, kind of any type so that the input's rows all go in.
constexpr sqlite::Sql kRowsTable[] = {
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, kind, value BLOB NOT NULL) "
    "WITHOUT ROWID",
};
constexpr sqlite::SchemaStep kRowsSteps[] = {{kRowsTable}};

sqlite::Database &copy() {
    static const std::unique_ptr<sqlite::Database> db = [] {
        // One thread uses SQLite here: no mutex around each call, and no memory statistics (a
        // mutex taken for every allocation).
        if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK ||
            sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
            fuzz::broken("SQLite is already in use");
        std::string error;
        auto made = sqlite::Database::open(fuzz::scratch() / "local.sqlite",
                                           sqlite::Durability::ProcessKill,
                                           sqlite::Schema{kRowsSteps}, &error);
        if (!made || !made->exec("PRAGMA locking_mode=EXCLUSIVE"))
            fuzz::broken("the fuzzer's own copy does not open");
        return made;
    }();
    return *db;
}

// A key's or a value's bytes with their escapes taken out (0x10 B is B - 1; a 0x10 at the end
// stands for itself).
std::string_view unescaped(std::string_view field, std::string &into) {
    if (field.find('\x10') == std::string_view::npos)
        return field;
    into.clear();
    for (std::size_t at = 0;;) {
        const std::size_t escape = field.find('\x10', at);
        if (escape == std::string_view::npos || escape + 1 == field.size()) {
            into.append(field, at);
            return into;
        }
        into.append(field, at, escape - at);
        into += static_cast<char>(field[escape + 1] - 1);
        at = escape + 2;
    }
}

// The copy's rows replaced by the input's; the keys in the order the input gives them.
void write_rows(sqlite::Database &db, std::string_view rest, std::vector<std::string> &keys) {
    static sqlite::Statement begin(db, "BEGIN");
    static sqlite::Statement clear(db, "DELETE FROM entries");
    static sqlite::Statement insert(
        db, "INSERT OR REPLACE INTO entries(key, kind, value) VALUES(?1, ?2, ?3)");
    static sqlite::Statement commit(db, "COMMIT");
    begin.reset();
    clear.reset();
    if (!begin.run() || !clear.run())
        fuzz::broken("the fuzzer's rows are not replaced");
    std::string keyBytes, rowBytes;
    while (!rest.empty()) {
        auto [keyField, after] = fuzz::split_at_nul(rest);
        auto [rowField, next] = fuzz::split_at_nul(after);
        rest = next;
        const std::string_view key = unescaped(keyField, keyBytes);
        const std::string_view row = unescaped(rowField, rowBytes);
        insert.reset();
        if (!key.empty() && key.front() == 'B')
            insert.bindBlob(1, key);
        else
            insert.bindText(1, key);
        int kind = row.empty() ? 0 : static_cast<signed char>(row.front());
        if (kind == 0x7F)
            insert.bindNull(2);
        else
            insert.bindInt64(2, kind);
        insert.bindBlob(3, row.empty() ? row : row.substr(1));
        (void)insert.run(); // a key that is not UTF-8 text may be refused
        keys.emplace_back(key);
    }
    insert.reset(); // done with its row: the commit finds no statement running
    commit.reset();
    if (!commit.run())
        fuzz::broken("the fuzzer's rows are not written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sqlite::Database &db = copy();
    std::vector<std::string> keys;
    write_rows(db, fuzz::as_text(data, size), keys);

    CloudEntries entries;
    read_cloud_entries(db, entries);
    // What the copy counts against its quota is what it holds (two rows may share a key's
    // bytes, as a text and as a blob: the later one replaces the earlier).
    std::vector<std::pair<std::string, CloudValue>> held = entries.all();
    CloudUsage counted;
    for (const auto &[key, value] : held)
        counted.add(key, value);
    if (counted.keys != entries.usage().keys || counted.bytes != entries.usage().bytes)
        fuzz::broken("the copy's usage is not what it holds");
    // Every value held goes through its property list and XML once, in the snapshot (which
    // makes each from the value as a lookup by key does); each key of the input is then looked
    // up as a text and as a value.
    for (const auto &[key, value] : cloud_snapshot(std::move(held)))
        if (value)
            (void)plist_to_xml(value.get());
    for (const std::string &key : keys) {
        (void)entries.stringFor(key);
        (void)entries.find(key);
    }
    return 0;
}
