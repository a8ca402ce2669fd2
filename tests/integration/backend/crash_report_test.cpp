// Crash reports written by a process that ends through qofb_a_log_and_crash and by one killed
// with SIGSEGV, then sent by the next run while collection is on.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backend/core_config.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "support/test_support.hpp"

// POSIX leaves the declaration of this variable to the program; no header is bound to provide it.
extern char **environ;

namespace trel {
namespace {

namespace fs = std::filesystem;

// One simulated device, kept in two temporary folders. Each peer started from the same object
// finds what the earlier ones left on disk, so a series of runs acts as successive launches of one
// game.
struct Device {
    test::TempDir device{"trel-backend-device"}, bundle{"trel-backend-bundle"};

    // The bundle has to hold its options before the first peer starts, so they are written here
    // and not by each test.
    Device() {
        bundle.write(platform::kBackendOptionsFile,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>GOOGLE_APP_ID</key><string>1:1:ios:1</string>"
                     "<key>PROJECT_ID</key><string>p</string>"
                     "<key>API_KEY</key><string>k</string></dict></plist>\n");
    }
    fs::path crash() const { return device.path() / "backend" / "crash"; }

    // Drops each inherited variable that starts with TREL_, so that settings of the calling shell
    // can't reach the peer, then names this device's own folders. The underscore counts: TREL_X=1
    // is dropped, TRELX=1 is kept.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "TREL_", 5) != 0)
                env.emplace_back(*e);
        env.push_back("TREL_DEVICE=" + device.path().string());
        env.push_back("TREL_BUNDLE=" + bundle.path().string());
        return env;
    }

    // Starts the peer; its standard output comes through `out` when asked for.
    pid_t start(std::vector<std::string> args, int *out = nullptr) const {
        // The program's path becomes argv[0], which is also the path given to posix_spawn below.
        args.insert(args.begin(), TREL_BACKEND_PEER);
        std::vector<std::string> env = environment();
        // These hold bare pointers into the strings of `args` and `env`, so neither vector may
        // change or go away before posix_spawn has returned.
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (out) {
            EXPECT_EQ(pipe(pipeFds), 0);
            // The child writes its standard output into the pipe and gives up the reading end,
            // which stays with the test.
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
            posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        }
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (out) {
            // Without this the test would itself hold a writing end, and a read would block for
            // ever, instead of reporting end of file, when the peer dies before printing. The
            // caller then owns the reading end and must close it, and must reap the pid.
            close(pipeFds[1]);
            *out = pipeFds[0];
        }
        return pid;
    }
    // Gives the raw wait status, not the exit code: 0 means a normal exit with code 0, anything
    // else needs WIFSIGNALED and its kin.
    int run(std::vector<std::string> args) const {
        pid_t pid = start(std::move(args));
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    // With the error code passed, a folder that doesn't exist yet gives an empty list instead of
    // throwing.
    std::vector<fs::path> reports(const char *folder) const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(crash() / folder, ec))
            found.push_back(e.path());
        return found;
    }
};

// Parsing without exceptions turns a missing or truncated file into a discarded value, for which
// is_object() is false. The tests check that before they look inside.
nlohmann::json read_json(const fs::path &file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in, nullptr, false);
}

// The crashed run had collection off: the next runs hold the report until it is on.
void expect_sent_once_collection_is_on(const Device &d) {
    // A failed ASSERT here leaves only this helper, not the test that called it, so both tests
    // call it last.
    ASSERT_EQ(d.run({"send"}), 0);
    EXPECT_EQ(d.reports("unsent").size(), 1u);
    ASSERT_EQ(d.run({"collection", "on"}), 0); // its own start still saw collection off
    EXPECT_EQ(d.reports("unsent").size(), 1u);
    ASSERT_EQ(d.run({"send"}), 0);
    EXPECT_TRUE(d.reports("unsent").empty());
    EXPECT_EQ(d.reports("sent").size(), 1u);
}

TEST(CrashReport, TheCrashLogFunctionEndsTheProcessWithAReport) {
    Device d;
    // With collection off the report stays in "unsent", where the test can read it.
    ASSERT_EQ(d.run({"collection", "off"}), 0);
    // The quotes and the newline must survive the JSON escaping in the reason; the log entry
    // checked below has a space in place of the newline.
    int status = d.run({"crash", "out of \"gold\"\n"});
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT); // as an uncaught exception ends a process
    std::vector<fs::path> reports = d.reports("unsent");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].extension(), ".json");
    nlohmann::json report = read_json(reports[0]);
    ASSERT_TRUE(report.is_object()) << reports[0];
    EXPECT_EQ(report["exception"]["name"], "QoFBALogAndCrash");
    EXPECT_EQ(report["exception"]["reason"], "out of \"gold\"\n");
    EXPECT_EQ(report["log"], nlohmann::json::array({"out of \"gold\" "}));
    EXPECT_FALSE(report["backtrace"].empty());
    EXPECT_GT(report["time"].get<double>(), 1.6e9);
    // Each frame with its module; the peer's own are named from its debug information.
    ASSERT_EQ(report["frames"].size(), report["backtrace"].size());
    // One matching frame is enough, since the others may lie in system libraries. The path is made
    // canonical because the report's is compared as plain text; 40 is the length of a 20-byte
    // build ID in hex.
    bool peer = false;
    for (const auto &f : report["frames"])
        peer = peer || (f["module"] == fs::canonical(TREL_BACKEND_PEER).string() &&
                        f["build_id"].get<std::string>().size() == 40);
    EXPECT_TRUE(peer) << report["frames"].dump();
    EXPECT_EQ(report["script_traceback"]["why"], "no script state was open");
    // Function, file and line are looked up in this description, made here after the peer has
    // ended. It needs the report still in "unsent", so it comes before the sending runs.
    nlohmann::json state = platform::describe_crash_folder(d.crash(), 20, nullptr);
    bool named = false;
    // The order of the conditions matters: get<std::string>() throws on a value that isn't a
    // string, so the file is read only for a frame whose name and line already match.
    for (const auto &f : state["unsent"][0]["frames"])
        named = named || (f["function"] == "qofb_a_log_and_crash" && f["line"].is_number() &&
                          f["file"].get<std::string>().ends_with("qofirebase_requests.cpp"));
    EXPECT_TRUE(named) << state.dump();
    expect_sent_once_collection_is_on(d);
}

TEST(CrashReport, AProcessKilledWithSigsegvLeavesAReport) {
    Device d;
    ASSERT_EQ(d.run({"collection", "off"}), 0);
    int out = -1;
    pid_t pid = d.start({"wait"}, &out);
    // Exactly "ready" and its newline, with no room for a terminator. The peer prints it once
    // initialised, so the signal can't come before that.
    char ready[6] = {};
    ASSERT_EQ(read(out, ready, 6), 6);
    close(out);
    kill(pid, SIGSEGV);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<fs::path> reports = d.reports("unsent");
    ASSERT_EQ(reports.size(), 1u);
    nlohmann::json report = read_json(reports[0]);
    ASSERT_TRUE(report.is_object()) << reports[0];
    EXPECT_EQ(report["exception"]["name"], "SIGSEGV");
    EXPECT_EQ(report["exception"]["reason"], "the signal was sent to the process");
    // The signal comes from kill() in this process, not from a bad memory access: the report names
    // this pid and has no fault address.
    EXPECT_EQ(report["signal"]["sent_by"], getpid());
    EXPECT_FALSE(report["signal"].contains("address"));
    // The first frame is where the signal came, in a module of the process.
    ASSERT_FALSE(report["frames"].empty());
    EXPECT_EQ(report["frames"][0]["exact"], true);
    EXPECT_TRUE(report["frames"][0]["module"].is_string()) << report["frames"].dump();
    EXPECT_TRUE(report["log"].empty());
    expect_sent_once_collection_is_on(d);
}

} // namespace
} // namespace trel
