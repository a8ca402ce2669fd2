// A device folder trusts only its owner: the red team's reproductions (a symlinked control.lock,
// a dangling device.json link, a folder of another user with mode 777, another user's socket in
// place of control.sock), each refused with one line and nothing changed through it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/control/client.hpp"
#include "platform/control/server.hpp"
#include "platform/control/verbs.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/device/folder_trust.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// The value serves as both uid and gid of the other user. The expected messages below spell out
// "uid 65534", so a change here needs the same change in those strings.
constexpr uid_t kNobody = 65534;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// file fails the comparisons below instead of throwing.
std::string text_of(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission, set-id and sticky bits. A failed lstat gives 0, which
// the exact comparisons with 0700 and 0600 cannot take for success.
mode_t mode_of(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FolderTrust, AFolderOthersCanWriteIsRefusedWithHowToMendIt) {
    test::TempDir tmp("trel-trust");
    struct Case {
        mode_t mode;
        const char *says; // "" trusted
    } cases[] = {
        {0700, ""},
        {0755, ""},
        {0777, "can be written by other users (mode 0777), so trel does not trust it: chmod go-w "},
        {0770, "can be written by other users (mode 0770)"},
        {0702, "can be written by other users (mode 0702)"},
        {01777, "can be written by other users (mode 1777)"},
    };
    for (const Case &c : cases) {
        // to_string prints the mode in decimal, so 0700 becomes "mode-448" and 0777 "mode-511";
        // each case still gets a folder of its own.
        fs::path dir = tmp.path() / ("mode-" + std::to_string(c.mode));
        fs::create_directory(dir);
        // The mode is set by chmod because the one given at creation is filtered by the umask,
        // which could strip the very write bits a case is about. In 01777 the sticky bit only
        // limits deleting and renaming; others can still create files, so that folder is refused
        // too.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        std::optional<std::string> why = device_folder_distrust(dir);
        if (!*c.says) {
            EXPECT_EQ(why, std::nullopt) << c.mode;
            continue;
        }
        ASSERT_TRUE(why) << c.mode;
        EXPECT_NE(why->find(c.says), std::string::npos) << *why;
        EXPECT_EQ(why->find('\n'), std::string::npos);
        EXPECT_NE(why->find(dir.string()), std::string::npos) << *why;
        // Nothing is made in it, the profile included.
        EXPECT_EQ(prepare_device_folder(dir), why);
        EXPECT_FALSE(fs::exists(dir / "device.json"));
    }
}

TEST(FolderTrust, AFolderOfAnotherUserWithMode777IsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user (nobody) needs root; CI runs as root";
    test::TempDir tmp("trel-trust");
    fs::path dir = tmp.path() / "theirs";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    // The folder is wrong in two ways, owner and mode, yet the message expected below names only
    // the owner: ownership is reported ahead of the mode.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    std::optional<std::string> why = device_folder_distrust(dir);
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, "the device folder " + dir.string() +
                        " belongs to another user (uid 65534), so trel does not trust it: use one "
                        "of your own (TREL_DEVICE, or --device)");
    // Not even a control socket is made there.
    control::Verbs verbs;
    MainQueue queue;
    control::Server server(dir, verbs, queue);
    std::string refused;
    EXPECT_FALSE(server.start(&refused));
    // The server must hand on the folder check's own text unchanged, so a person reads the same
    // reason whichever way the folder was reached.
    EXPECT_EQ(refused, *why);
    // An empty folder rules out a lock, a socket and a profile in one check, so the refusal has to
    // come before the first file is made.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FolderTrust, ASymlinkedControlLockIsNeverWrittenThrough) {
    test::TempDir tmp("trel-trust");
    fs::path dir = tmp.path() / "device";
    fs::create_directory(dir);
    // With mode 0700 the folder itself passes the trust check, so the refusal can only come from
    // the link inside it.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    const fs::path victim = tmp.path() / "precious.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the server starts.
    std::ofstream(victim) << "the victim's own file";
    fs::create_symlink(victim, dir / "control.lock");
    control::Verbs verbs;
    MainQueue queue;
    control::Server server(dir, verbs, queue);
    std::string refused;
    EXPECT_FALSE(server.start(&refused));
    EXPECT_EQ(refused, "cannot open the control lock: " + (dir / "control.lock").string() +
                           " is a symbolic link, and trel does not follow links for its own "
                           "files: remove it");
    // Comparing the whole text catches truncation as well as writing: an open with O_TRUNC through
    // the link would already have emptied the file.
    EXPECT_EQ(text_of(victim), "the victim's own file");
    EXPECT_FALSE(fs::exists(dir / "control.sock"));
}

TEST(FolderTrust, ADanglingProfileLinkCreatesNothingWhereItPoints) {
    test::TempDir tmp("trel-trust");
    fs::path dir = tmp.path() / "device";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // This path is never created, which leaves the link dangling. A plain open with O_CREAT
    // follows such a link and makes the file at its target.
    const fs::path chosen = tmp.path() / "chosen-by-them.json";
    fs::create_symlink(chosen, dir / "device.json");
    // The link is no reason to distrust the folder: preparing it succeeds, and the link stays in
    // place with no profile written through it.
    EXPECT_EQ(prepare_device_folder(dir), std::nullopt);
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(fs::is_symlink(dir / "device.json"));
}

TEST(FolderTrust, ANewFolderAndItsProfileAreTheUsersAlone) {
    test::TempDir tmp("trel-trust");
    // Under umask 022 the usual creation modes would give 0755 for a folder and 0644 for a file,
    // so 0700 and 0600 below must come from the code under test. The umask belongs to the whole
    // process, hence it is put back before the checks.
    const mode_t old = ::umask(022);
    // The parent "a" does not exist either, so missing parents have to be made as well.
    fs::path dir = tmp.path() / "a" / "device";
    EXPECT_EQ(prepare_device_folder(dir), std::nullopt);
    ::umask(old);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
    EXPECT_NE(text_of(dir / "device.json").find("\"cloud\""), std::string::npos);
}

TEST(FolderTrust, TrelsOwnFilesAreRefusedWhenOthersCanWriteThem) {
    test::TempDir tmp("trel-trust");
    fs::path dir = tmp.path();
    std::ofstream(dir / "open.lock") << "x";
    // Set by chmod, since a usual umask would have removed the write bits of others when the file
    // was created.
    ASSERT_EQ(::chmod((dir / "open.lock").c_str(), 0666), 0);
    fs::create_directory(dir / "a-folder.lock");
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    std::string why;
    EXPECT_EQ(open_own_file(dir_fd, dir, "open.lock", O_RDWR | O_CREAT, &why), -1);
    EXPECT_NE(why.find("can be written by other users (mode 0666)"), std::string::npos) << why;
    // Opened read-only on purpose: the system itself refuses to open a directory for writing, and
    // the check for a regular file would then not be what is tested.
    EXPECT_EQ(open_own_file(dir_fd, dir, "a-folder.lock", O_RDONLY, &why), -1);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    int fd = open_own_file(dir_fd, dir, "new.lock", O_RDWR | O_CREAT, &why);
    EXPECT_GE(fd, 0) << why;
    ::close(fd);
    EXPECT_EQ(mode_of(dir / "new.lock") & 077, 0u);
    ::close(dir_fd);
}

// Another user's process listening where control.sock should be: trelctl sends it nothing.
TEST(FolderTrust, ASocketOfAnotherUserGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "serving a socket as another user (nobody) needs root; CI runs as root";
    test::TempDir tmp("trel-trust");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0); // the other user may pass through
    fs::path dir = tmp.path() / "device";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); // for the other user's bind, then closed again
    // The child writes one byte to "ready" once it listens, and to "told" the number of bytes it
    // received.
    int ready[2], told[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(told), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Stays -1 unless the child gets as far as listening, so a failed setup cannot pass for
        // "received nothing".
        long got = -1;
        // The group has to change first: once the uid is no longer root, setgid would be refused.
        if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un at{};
            at.sun_family = AF_UNIX;
            std::snprintf(at.sun_path, sizeof at.sun_path, "%s/control.sock", dir.c_str());
            if (::bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
                ::listen(s, 4) == 0) {
                char one = 1;
                [[maybe_unused]] ssize_t w = ::write(ready[1], &one, 1);
                got = 0;
                // The child reports only after two connections have come and closed, so both
                // client calls below must connect and hang up; with only one, the parent would
                // wait at its read of "told".
                for (int connection = 0; connection < 2; ++connection) { // a call, a watch
                    int c = ::accept(s, nullptr, nullptr);
                    char buffer[4096];
                    for (ssize_t n; c >= 0 && (n = ::read(c, buffer, sizeof buffer)) > 0;)
                        got += n;
                    if (c >= 0)
                        ::close(c);
                }
            }
        }
        [[maybe_unused]] ssize_t w = ::write(told[1], &got, sizeof got);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(told[1]);
    char one = 0;
    // If the child fails to listen it exits, and since the parent has closed its own write end
    // this read returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    // Now the folder passes the trust check again, and only the owner of the socket is left to be
    // refused.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    std::string why;
    std::optional<nlohmann::json> reply =
        control::call(dir, {{"verb", "openurl"}, {"args", {"https://x.example/"}}}, &why);
    EXPECT_FALSE(reply);
    EXPECT_EQ(why, (dir / "control.sock").string() +
                       " is served by another user (uid 65534): nothing was sent");
    std::string stream_why;
    EXPECT_FALSE(control::WatchStream::open(dir, {}, &stream_why));
    EXPECT_EQ(stream_why, why);
    long got = -1;
    ASSERT_EQ(::read(told[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, 0) << "bytes the other user's server received";
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace
} // namespace trel::platform
