// The default backend configuration file, the sandbox backend without it, and the crash
// reporter's flag and report folders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/backend/core_config.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/sandbox_backend.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

std::string options_plist(const std::string &entries) {
    // The entries go into the dict as raw XML, unescaped, so the caller passes whole key and
    // string pairs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// The set that reads without a problem. The last bad case in the table below differs in that it
// has no API_KEY, which is enough to refuse the file.
const char kGoodEntries[] = "<key>GOOGLE_APP_ID</key><string>1:123:ios:abc</string>"
                            "<key>PROJECT_ID</key><string>trel-demo</string>"
                            "<key>API_KEY</key><string>AIzaKey</string>";

TEST(BackendOptions, TheFileAndWhatIsWrongWithIt) {
    struct Case {
        const char *contents; // null: no file
        const char *problem;  // null: fine
    } cases[] = {
        {nullptr, "is missing"},
        {"", "not a property list"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PROJ", "not a property list"},
        {"{\"GOOGLE_APP_ID\": \"x\"}", "not a property list"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "not a property list"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>GOOGLE_APP_ID</key>"
         "<string>a</string><key>PROJECT_ID</key><string>p</string></dict></plist>",
         "has no text API_KEY"},
    };
    for (const Case &c : cases) {
        // A new folder for each case keeps one case's file from being read by another, so the null
        // case finds no file wherever it stands in the table.
        test::TempDir dir;
        std::filesystem::path file = dir.path() / kBackendOptionsFile;
        // Null writes nothing and must be reported as missing; "" writes an empty file, which
        // exists and so must be reported as not a property list.
        if (c.contents)
            dir.write(kBackendOptionsFile, c.contents);
        std::string why;
        EXPECT_FALSE(read_backend_options(file, why));
        EXPECT_NE(why.find(c.problem), std::string::npos) << why;
    }
    test::TempDir dir;
    std::string why;
    auto options =
        read_backend_options(dir.write(kBackendOptionsFile, options_plist(kGoodEntries)), why);
    // This has to stop the test, because the next lines dereference the options.
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->apiKey, "AIzaKey");
    EXPECT_EQ(options->projectId, "trel-demo");
}

BackendSettings settings_in(const test::TempDir &dir) {
    // Only paths are set here and no file is made, so each test decides by what it writes whether
    // the backend finds its configuration.
    BackendSettings s;
    s.stateFolder = dir.path() / "backend";
    s.optionsFile = dir.path() / kBackendOptionsFile;
    s.templateFile = dir.path() / "t.json";
    s.locale = "en_US";
    s.crashHandlers = false; // the crash tests run in processes of their own
    return s;
}

TEST(SandboxBackend, WithoutItsConfigurationEveryClientDoesNothing) {
    test::TempDir dir;
    dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "1"}}}})");
    // A finished report that waits to be sent. It must still be in unsent at the end, which shows
    // that sendUnsentReports did nothing.
    dir.write("backend/crash/unsent/r.json", "{}");
    BackgroundQueue queue(1);
    // The capture starts before the backend is built, so the count of one line below covers the
    // constructor and both configure calls.
    test::LogCapture logs;
    SandboxBackend backend(settings_in(dir), queue);
    backend.configure();
    // The second call must not repeat the notice: one log line is expected for the two calls.
    backend.configure();
    EXPECT_FALSE(backend.configured());
    EXPECT_EQ(logs.lines().size(), 1u) << logs.text();
    EXPECT_TRUE(logs.contains("Backend: not configured")) << logs.text();
    backend.analytics.logEvent("level_up", std::nullopt);
    backend.crash.setCrashlyticsCollectionEnabled(true);
    backend.crash.sendUnsentReports();
    // Work that the calls above put on the queue has run by here, so a file absent below was never
    // written and is not merely late.
    queue.wait_idle();
    // Collection was switched on above, yet it reads as off, because an unconfigured client
    // ignores the setter too.
    EXPECT_FALSE(backend.crash.isCrashlyticsCollectionEnabled());
    // The URL carries a well-formed deep_link_id, so the refusal comes from the missing
    // configuration and not from the link.
    EXPECT_FALSE(
        backend.links.dynamicLinkFromCustomSchemeURL("game://x?deep_link_id=https://a.b/"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "backend" / "analytics.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "backend/crash/unsent/r.json"));
}

TEST(SandboxBackend, ConfiguredFromTheFile) {
    test::TempDir dir;
    dir.write(kBackendOptionsFile, options_plist(kGoodEntries));
    BackgroundQueue queue(1);
    SandboxBackend backend(settings_in(dir), queue);
    backend.configure();
    EXPECT_TRUE(backend.configured());
    backend.analytics.logEvent("level_up", std::nullopt);
    // The event reaches the file through the queue, so the test waits before it counts the events.
    queue.wait_idle();
    EXPECT_EQ(read_analytics_events(dir.path() / "backend" / "analytics.jsonl").size(), 1u);
}

TEST(SandboxCrashReporter, TheFlagIsKeptAndDecidesWhetherReportsAreSent) {
    test::TempDir dir;
    std::filesystem::path folder = dir.path() / "crash";
    dir.write("crash/unsent/1.json", "{}");
    dir.write("crash/unsent/2.json.tmp", "{");
    {
        // The block ends the first reporter before the second is made over the same folder, so the
        // second can know the flag only from what was kept there.
        SandboxCrashReporter reporter(folder);
        reporter.enableWithoutHandlers();
        EXPECT_TRUE(reporter.isCrashlyticsCollectionEnabled()); // collects unless told otherwise
        reporter.setCrashlyticsCollectionEnabled(false);
    }
    SandboxCrashReporter reporter(folder);
    reporter.enableWithoutHandlers();
    EXPECT_FALSE(reporter.isCrashlyticsCollectionEnabled());
    // With collection off this call leaves the report in unsent; after the flag is turned on, the
    // same call moves it to sent.
    reporter.sendUnsentReports();
    EXPECT_TRUE(std::filesystem::exists(folder / "unsent/1.json"));
    reporter.setCrashlyticsCollectionEnabled(true);
    reporter.sendUnsentReports();
    EXPECT_FALSE(std::filesystem::exists(folder / "unsent/1.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "sent/1.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "unsent/2.json.tmp")); // not a finished report
}

// A process killed while its crash wrote the report leaves the temporary file; the next start
// removes it (its writer is gone), and leaves one a live process may still be writing.
TEST(SandboxCrashReporter, AReportTornByTheDeathOfItsWriterIsRemovedNotSent) {
    // The child exists only to supply a process id that is certain to have belonged to a process
    // now dead. It leaves through _exit, which skips the exit handlers and stream flushing it
    // inherited from the test.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, an exited child remains as a zombie and its id still counts as in
    // use. Reaping it frees the id, so the writer is really gone.
    waitpid(gone, nullptr, 0);
    test::TempDir dir;
    // The number before the suffix is the writer's process id, by which a torn report is told from
    // one still being written.
    std::string dead = "crash-1700000000-" + std::to_string(gone) + ".json.tmp";
    std::string live = "crash-1700000000-" + std::to_string(getpid()) + ".json.tmp";
    dir.write("crash/unsent/" + dead, "{\"exception\": {\"name\": \"SIG");
    dir.write("crash/unsent/" + live, "{\"exception\": ");
    // A finished report has no .tmp suffix, so it is sent or kept by the flag alone.
    dir.write("crash/unsent/crash-1700000000-1.json", "{}");
    std::filesystem::path folder = dir.path() / "crash";
    // The order matters: the pass with true moves the finished report to sent, and a later pass
    // with false would still find it there and fail.
    for (bool collect : {false, true}) {
        SCOPED_TRACE(collect);
        // The pass before has removed this file, so it is written again to test the removal under
        // both values of the flag.
        dir.write("crash/unsent/" + dead, "{\"exception\": {\"name\": \"SIG");
        SandboxCrashReporter reporter(folder);
        reporter.enableWithoutHandlers();
        reporter.setCrashlyticsCollectionEnabled(collect);
        reporter.sendUnsentReports();
        EXPECT_FALSE(std::filesystem::exists(folder / "unsent" / dead));
        EXPECT_FALSE(std::filesystem::exists(folder / "sent" / dead));
        EXPECT_TRUE(std::filesystem::exists(folder / "unsent" / live));
        EXPECT_EQ(std::filesystem::exists(folder / "sent/crash-1700000000-1.json"), collect);
    }
}

TEST(SandboxCrashReporter, TheLogRingKeepsTheNewest64KB) {
    test::TempDir dir;
    SandboxCrashReporter reporter(dir.path());
    reporter.enableWithoutHandlers();
    // With its number in front a line is 1001 or 1002 bytes, so the hundred lines come to 100190
    // bytes, well past what the ring holds.
    std::string line(1000, 'x');
    for (int i = 0; i < 100; ++i)
        reporter.log(std::to_string(i) + line);
    std::deque<std::string> lines = reporter.logLines();
    std::size_t bytes = 0;
    for (const std::string &l : lines)
        bytes += l.size();
    EXPECT_LE(bytes, SandboxCrashReporter::kLogRingBytes);
    // The ring may drop only what it must. The margin of 1100 is a little more than the longest
    // line, 1002 bytes, so dropping a line too many would fail here.
    EXPECT_GT(bytes, SandboxCrashReporter::kLogRingBytes - 1100);
    EXPECT_EQ(lines.back(), "99" + line);
    // The huge line pushes out all the earlier ones, so a single line is left.
    reporter.log(std::string(1 << 20, 'y')); // one huge line: its first 64 KB only
    EXPECT_EQ(reporter.logLines().size(), 1u);
}

} // namespace
} // namespace trel::platform
