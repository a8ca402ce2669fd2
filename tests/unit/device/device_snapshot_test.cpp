// Snapshots of a device folder: a plain copy with every store whole in one file and the
// socket, locks and logs left out; restored over a folder whose old state goes entirely; a
// reset that keeps the profile and what it names; bad input refused with one line and nothing
// changed; a running trel (its locks held) refused for a restore or a reset.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/device/device_snapshot.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/statement.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// The helper listing() counts rows of t, so the stores the tests open all share this one table. IF
// NOT EXISTS lets the step run over a store that already has it.
constexpr sqlite::Sql kTable[] = {"CREATE TABLE IF NOT EXISTS t(n INTEGER)"};
constexpr sqlite::SchemaStep kSteps[] = {{kTable}};
constexpr sqlite::Schema kSchema{kSteps};

// A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
// of bytes alone does not prove that a file exists.
std::string bytes_of(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Missing parent folders are made, and an existing file is cut to nothing before the text goes in.
// The name hides the system call within this namespace, which is why Held spells out ::write.
void write(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every entry under `folder`: a folder as "/", a link as "-> target", a file as its bytes (a
// store as "store: N rows"), a socket as "socket"; with the mode when `modes`.
std::map<std::string, std::string> listing(const fs::path &folder, bool modes = false) {
    // The map sorts by relative path, so two listings compare equal whatever order the file system
    // hands out its entries.
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders by default, so what a link points at stays
    // out of the listing.
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(entry.path(), folder).string();
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string what;
        // The link test must come first: is_directory() and is_socket() follow links, and a link
        // to a folder would otherwise be listed as a folder. Sockets are sorted out before the
        // last branch because they cannot be read as files.
        if (entry.is_symlink())
            what = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            what = "/";
        else if (entry.is_socket())
            what = "socket";
        else if (rel.ends_with("-shm"))
            what = "shm"; // its readers' marks change as it is read
        else
            what = bytes_of(entry.path());
        // Two stores with the same rows may differ in their bytes, so a file that begins with
        // SQLite's header is compared by its row count, which takes in rows still in the
        // write-ahead log. A count that yields no row shows as -1.
        if (what.rfind("SQLite format 3", 0) == 0) {
            std::string error;
            auto db = sqlite::Database::openForReading(entry.path(), kSchema, &error);
            sqlite::Statement count(*db, "SELECT count(*) FROM t");
            what = "store: " +
                   std::to_string(count.step() == sqlite::Step::Row ? count.int64At(0) : -1) +
                   " rows";
        }
        // The mode is printed in decimal: 0700 reads as 448 and 0600 as 384. Links are left
        // without one, as lstat gives the link's own mode and not its target's.
        if (modes && !entry.is_symlink())
            what += " (" + std::to_string(st.st_mode & 0777) + ")";
        out[rel] = what;
    }
    return out;
}

// A socket bound at `path`, as trel's control socket is; closed with the test.
struct BoundSocket {
    explicit BoundSocket(const fs::path &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A socket address has a short fixed array for its path; snprintf stays within it and ends
        // it with a null.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Binding creates the socket's entry in the folder. Closing the descriptor does not remove
        // that entry, so control.sock is still there after socket_.reset().
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    }
    ~BoundSocket() { ::close(fd); }
    int fd = -1;
};

// A lock file held as a running trel holds it.
struct Held {
    Held(const fs::path &file, const std::string &pid) {
        // Opened without O_TRUNC, so text already in the lock file stays until the pid is written
        // over its start.
        fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        // An flock belongs to this one opening of the file, so code under test that opens the file
        // again meets the lock even though it runs in the same process.
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    }
    // Closing the descriptor lets the lock go; the file and the pid written in it stay behind.
    ~Held() { ::close(fd); }
    int fd = -1;
};

// Builds a device folder with one of each kind of entry a snapshot has to tell apart: plain files,
// a link, lock files, a socket and a store that is still open. Tests that restore or reset close
// the store and the socket first.
class DeviceSnapshot : public ::testing::Test {
  protected:
    void SetUp() override {
        write(device_ / "device.json", R"({"store": {"configuration": "mine.storekit"}})");
        write(device_ / "mine.storekit", "{}");
        write(device_ / "Library/Preferences/trel.plist", "<plist/>");
        write(device_ / "backend/analytics.jsonl", "{\"event\": 1}\n");
        // Only the file is written and no lock is taken on it, so it stands for what an ended run
        // leaves behind and does not count as a running trel.
        write(device_ / "control.lock", "4242");
        write(device_ / "cloud/abc/lock", "");
        // The target does not exist, so a copy that followed the link would fail; it has to be
        // carried over as a link.
        fs::create_symlink("../elsewhere/ca.pem", device_ / "ca.pem");
        fs::create_directories(device_ / "store");
        std::string error;
        store_ = sqlite::Database::open(device_ / "store/transactions.sqlite",
                                        sqlite::Durability::ProcessKill, kSchema, &error);
        ASSERT_TRUE(store_) << error;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(
                sqlite::Statement(*store_, "INSERT INTO t VALUES(?1)").bindInt64(1, i).run());
        // The tests need a store whose log is still beside it: a bare copy of the main file could
        // then lack some of the 20 rows, and the snapshot has to bring them in.
        ASSERT_TRUE(fs::exists(device_ / "store/transactions.sqlite-wal"));
        socket_ = std::make_unique<BoundSocket>(device_ / "control.sock");
    }

    // The order of these members matters: device_ is initialised from tmp_, and destruction runs
    // in reverse, so the socket and the store are closed before the temporary folder goes.
    test::TempDir tmp_;
    const fs::path device_ = tmp_.path() / "device";
    std::unique_ptr<sqlite::Database> store_; // open, as a running trel keeps it
    std::unique_ptr<BoundSocket> socket_;
};

TEST_F(DeviceSnapshot, ASnapshotIsAPlainCopyWithEveryStoreWholeAndNoSocketLockOrLog) {
    // Neither "snapshots" nor "one" exists yet, so the call has to make both levels.
    const fs::path target = tmp_.path() / "snapshots" / "one";
    nlohmann::json out = snapshot_device_folder(device_, target);

    // Folders come out as 0700 (448) and files as 0600 (384). The folder cloud/abc is kept
    // although leaving out its lock makes it empty.
    EXPECT_EQ(listing(target, true),
              (std::map<std::string, std::string>{
                  {"Library", "/ (448)"},
                  {"Library/Preferences", "/ (448)"},
                  {"Library/Preferences/trel.plist", "<plist/> (384)"},
                  {"backend", "/ (448)"},
                  {"backend/analytics.jsonl", "{\"event\": 1}\n (384)"},
                  {"ca.pem", "-> ../elsewhere/ca.pem"},
                  {"cloud", "/ (448)"},
                  {"cloud/abc", "/ (448)"},
                  {"device.json", R"({"store": {"configuration": "mine.storekit"}} (384))"},
                  {"mine.storekit", "{} (384)"},
                  {"store", "/ (448)"},
                  {"store/transactions.sqlite", "store: 20 rows (384)"},
              }));
    EXPECT_EQ(out["snapshot"], target.string());
    EXPECT_EQ(out["stores"], nlohmann::json::array({"store/transactions.sqlite"}));
    // The four are device.json, mine.storekit, trel.plist and analytics.jsonl; the store and the
    // link are reported apart from them.
    EXPECT_EQ(out["files"], 4);
    EXPECT_EQ(out["links"], 1);
    EXPECT_EQ(out["left_out"].size(), 5u) << out.dump(); // socket, 2 locks, -wal, -shm
    // The listing covers what is under the target but not the target itself, so its own mode is
    // checked here.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(tmp_.path() / "snapshots"), fs::directory_iterator()),
        1)
        << "nothing left beside it";

    // The device goes on: the store takes more rows, and a second snapshot sees them.
    ASSERT_TRUE(store_->exec("INSERT INTO t VALUES(100)"));
    // The first target was missing and this one exists but is empty; both are accepted. The new
    // row makes 20 + 1 = 21.
    fs::create_directory(tmp_.path() / "two");
    snapshot_device_folder(device_, tmp_.path() / "two");
    EXPECT_EQ(listing(tmp_.path() / "two")["store/transactions.sqlite"], "store: 21 rows");
}

TEST_F(DeviceSnapshot, BadInputIsOneLineAndChangesNothing) {
    write(tmp_.path() / "full/x", "x");
    write(tmp_.path() / "a-file", "x");
    write(tmp_.path() / "plain/readme", "no profile");
    struct Case {
        fs::path device, target;
        std::string line;
    };
    // The device folder given as its own target counts as inside itself. The last two cases name a
    // target "out" that must not appear when the source is refused.
    std::vector<Case> cases = {
        {device_, tmp_.path() / "full",
         (tmp_.path() / "full").string() +
             " exists and is not empty: a snapshot goes into a new or empty folder"},
        {device_, tmp_.path() / "a-file",
         (tmp_.path() / "a-file").string() + " exists and is not a folder"},
        {device_, device_ / "snap",
         (device_ / "snap").string() + " is inside the device folder " + device_.string() +
             ": a snapshot goes outside it"},
        {device_, device_,
         device_.string() + " is inside the device folder " + device_.string() +
             ": a snapshot goes outside it"},
        {tmp_.path() / "plain", tmp_.path() / "out",
         (tmp_.path() / "plain").string() + " is not a device folder: it has no device.json"},
        {tmp_.path() / "missing", tmp_.path() / "out",
         (tmp_.path() / "missing").string() + ": no such device folder"},
    };
    const fs::path shared = tmp_.path() / "shared";
    write(shared / "device.json", "{}");
    // Replacing the mode outright gives exactly 0777, which the umask would not have allowed at
    // creation.
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    cases.push_back({shared, tmp_.path() / "out",
                     "the device folder " + shared.string() +
                         " can be written by other users (mode 0777), so trel does not trust "
                         "it: chmod go-w " +
                         shared.string()});
    // Taken over the whole temporary folder once all cases are set up, so a stray target, a
    // leftover temporary or a changed source would show up after a refusal.
    const auto before = listing(tmp_.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        try {
            snapshot_device_folder(c.device, c.target);
            // Reached when nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "not refused";
        } catch (const DeviceFolderError &e) {
            EXPECT_EQ(e.what(), c.line);
        }
        EXPECT_EQ(listing(tmp_.path()), before);
    }
}

TEST_F(DeviceSnapshot, ARestoreReplacesEverythingAndAStaleLogGoesWithIt) {
    const fs::path snap = tmp_.path() / "snap";
    snapshot_device_folder(device_, snap);
    // Kept from before the restores: it is both what the restored folders must equal and the proof
    // that the snapshot itself did not change.
    const auto snapshot = listing(snap);
    store_.reset();
    socket_.reset();

    // Another device's state: the same store with other rows, its log still beside it.
    const fs::path other = tmp_.path() / "other";
    write(other / "device.json", "{}");
    // This file and the gamecenter store below have no counterpart in the snapshot, so the
    // comparison after the restore fails if either survives.
    write(other / "clock.json", "{}");
    write(other / "gamecenter/gamecenter.sqlite", "not even a store");
    fs::create_directories(other / "store");
    std::string error;
    auto stale = sqlite::Database::open(other / "store/transactions.sqlite",
                                        sqlite::Durability::ProcessKill, kSchema, &error);
    ASSERT_TRUE(stale) << error;
    ASSERT_TRUE(stale->exec("INSERT INTO t VALUES(7)"));
    // Left as a killed trel leaves it: the log holds the row, nobody holds the file.
    const std::string wal = bytes_of(other / "store/transactions.sqlite-wal");
    // Both files are read while the store is open, because closing the last connection folds the
    // log into the store and deletes it. Writing the bytes back after the close brings the
    // unfolded state back. A stale log left beside the restored store could be taken for that
    // store's own.
    const std::string db = bytes_of(other / "store/transactions.sqlite");
    stale.reset();
    write(other / "store/transactions.sqlite", db);
    write(other / "store/transactions.sqlite-wal", wal);

    nlohmann::json out = restore_device_folder(other, snap);
    auto restored = listing(other);
    // A snapshot holds no locks, so this entry is taken out before the two are compared; the
    // returned 1 shows that it was there.
    EXPECT_EQ(restored.erase("control.lock"), 1u) << "the lock the restore held";
    EXPECT_EQ(restored, snapshot);
    EXPECT_EQ(out["folder"], other.string());
    EXPECT_EQ(out["restored"], snap.string());
    EXPECT_EQ(listing(snap), snapshot) << "the snapshot is left as it was";

    // Into a folder that is not there yet.
    restore_device_folder(tmp_.path() / "new" / "device", snap);
    restored = listing(tmp_.path() / "new" / "device");
    restored.erase("control.lock");
    EXPECT_EQ(restored, snapshot);
}

TEST_F(DeviceSnapshot, ARestoreOfWhatIsNoSnapshotOrWhileATrelRunsIsOneLineAndChangesNothing) {
    const fs::path snap = tmp_.path() / "snap";
    snapshot_device_folder(device_, snap);
    store_.reset();
    socket_.reset();
    const fs::path target = tmp_.path() / "target";
    write(target / "device.json", "{}");
    write(target / "store/x", "kept");

    write(tmp_.path() / "no-profile/store/x", "x");
    const fs::path logged = tmp_.path() / "logged";
    // Links are copied as links, since ca.pem points at nothing and following it would fail.
    fs::copy(snap, logged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The log is empty, so it is its name and not its content that gets the folder refused.
    write(logged / "store/transactions.sqlite-wal", "");
    const fs::path open = tmp_.path() / "open";
    fs::copy(snap, open, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    const fs::path live = tmp_.path() / "live";
    fs::copy(snap, live, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    BoundSocket socket(live / "control.sock");
    struct Case {
        fs::path snapshot;
        std::string line;
    };
    // The last case lies inside the target and has no profile: the missing profile is what gets
    // reported. Once a device.json is added further down, the same folder is refused for its place
    // instead.
    const Case cases[] = {
        {tmp_.path() / "none", (tmp_.path() / "none").string() + ": no such snapshot folder"},
        {tmp_.path() / "no-profile",
         (tmp_.path() / "no-profile").string() + " is not a snapshot: it has no device.json"},
        {logged, logged.string() + " is not a snapshot: store/transactions.sqlite-wal is a "
                                   "store's write-ahead log or journal, which a snapshot never "
                                   "holds"},
        {live, live.string() + " is not a snapshot: control.sock is a socket, which a snapshot "
                               "never holds"},
        {open, open.string() + " can be written by other users (mode 0777): chmod go-w " +
                   open.string() + " first"},
        {target / "store",
         (target / "store").string() + " is not a snapshot: it has no device.json"},
    };
    const auto before = listing(tmp_.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        try {
            restore_device_folder(target, c.snapshot);
            ADD_FAILURE() << "not refused";
        } catch (const DeviceFolderError &e) {
            EXPECT_EQ(e.what(), c.line);
        }
        EXPECT_EQ(listing(tmp_.path()), before);
    }

    write(target / "store/device.json", "{}");
    try {
        restore_device_folder(target, target / "store");
        ADD_FAILURE() << "not refused";
    } catch (const DeviceFolderError &e) {
        EXPECT_EQ(e.what(), (target / "store").string() + " and the device folder " +
                                target.string() +
                                " are one inside the other: a snapshot is restored from outside");
    }
    fs::remove(target / "store/device.json");

    // Running: trel holds its control lock; or a second trel, its cloud copy's lock.
    for (const fs::path &lock : {target / "control.lock", target / "cloud/abc/lock"}) {
        // In the second round control.lock still lies there from the first, with its pid but
        // unlocked, and the line must then name no process.
        SCOPED_TRACE(lock);
        fs::create_directories(lock.parent_path());
        {
            Held running(lock, "4242");
            const auto held = listing(tmp_.path());
            const std::string line = "a trel runs for the device folder " + target.string() +
                                     (lock.filename() == "control.lock" ? " (process 4242)" : "") +
                                     ": end it first";
            EXPECT_EQ(device_folder_in_use(target), line);
            // Round 0 tries the restore and round 1 the reset; both must give the line that
            // device_folder_in_use() gives.
            for (int reset = 0; reset < 2; ++reset) {
                try {
                    // The casts to void drop the results, which the test has no use for.
                    reset ? (void)reset_device_folder(target)
                          : (void)restore_device_folder(target, snap);
                    ADD_FAILURE() << "not refused";
                } catch (const DeviceFolderError &e) {
                    EXPECT_EQ(e.what(), line);
                }
            }
            EXPECT_EQ(listing(tmp_.path()), held);
        }
        // The lock file and its pid are still in place here, so it is the held lock that marks a
        // folder as in use, not the file.
        EXPECT_EQ(device_folder_in_use(target), std::nullopt) << "once it lets go";
    }
}

TEST_F(DeviceSnapshot, AResetKeepsTheProfileAndTheFilesItNamesInTheFolder) {
    store_.reset();
    socket_.reset();
    // Tries the ways a profile can name things: a file in the folder, one in a subfolder, a path
    // outside it, a value that merely equals a folder's name ("store"), and a folder of accounts.
    // Of these the first two are kept.
    write(device_ / "device.json",
          R"({"store": {"configuration": "mine.storekit"}, "https": {"ca_file": "certs/ca.pem"},
              "remote_config": {"template": "/nowhere/t.json"}, "locale": "store",
              "cloud": {"accounts_folder": "cloud-accounts"}})");
    write(device_ / "certs/ca.pem", "PEM");
    write(device_ / "certs/other.pem", "goes");
    write(device_ / "cloud-accounts/player/account.sqlite", "goes");
    write(device_ / "clock.json", "{}");
    nlohmann::json out = reset_device_folder(device_);
    auto left = listing(device_);
    // The folder certs stays because a kept file is in it, while its neighbour other.pem goes. The
    // control lock stays too but is not reported under "kept".
    EXPECT_EQ(left, (std::map<std::string, std::string>{
                        {"certs", "/"},
                        {"certs/ca.pem", "PEM"},
                        {"control.lock", "4242"},
                        {"device.json", bytes_of(device_ / "device.json")},
                        {"mine.storekit", "{}"},
                    }));
    EXPECT_EQ(out["kept"], nlohmann::json::array({"certs/ca.pem", "device.json", "mine.storekit"}));
    // Folders are not counted. The nine are trel.plist, analytics.jsonl, cloud/abc/lock, the
    // ca.pem link, transactions.sqlite, control.sock, certs/other.pem, account.sqlite and
    // clock.json.
    EXPECT_EQ(out["removed"], 9) << out.dump();
}

} // namespace
} // namespace trel::platform
