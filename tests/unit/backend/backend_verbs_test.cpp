// The backend's device-control verb `backend`, over a device folder of the test's own (the
// device is read once per process, so this is a binary of its own): what it reads of each
// client, the dynamic-link resolver explained, the events a watcher gets, and bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "platform/backend/backend_verbs.hpp"
#include "platform/backend/sandbox_backend.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/events/events.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

namespace fs = std::filesystem;

// Each test sends arguments to the verb through call() and checks the JSON reply against a device
// folder that the whole suite shares. The fixture fills that folder and points the environment at
// it before the first test; after that the tests write further files there or drive
// sandbox_backend() directly, and ask the verb what it sees. Since the folder and the backend
// outlive a single test, a test that replaces a shared file has to put it back. What the backend
// announces meanwhile is gathered by a watcher, which must be registered before the action it is
// to see.
nlohmann::json call(const control::Verbs &verbs, std::vector<std::string> args) {
    return verbs.handle({{"verb", "backend"}, {"args", args}});
}

// Every file under `dir` with its contents.
std::map<std::string, std::string> files_of(const fs::path &dir) {
    // Keyed by path, so comparing two of these maps shows a file added, removed or changed.
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) {
            // Binary, so that the bytes are compared as they are, with no line endings translated.
            std::ifstream in(entry.path(), std::ios::binary);
            out[entry.path().string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return out;
}

// The backend events a watcher got, as "event" texts.
std::vector<nlohmann::json> backend_events(events::Watcher &watcher) {
    std::string lines;
    watcher.take(lines);
    std::vector<nlohmann::json> out;
    // Each event is one line, and the last needs its newline too, since the next start is end + 1.
    // For two lines of 7 characters, `end` is 7, then 15, and `at` goes 0, 8, 16, where the text
    // of 16 characters ends the loop.
    for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
        end = lines.find('\n', at);
        out.push_back(nlohmann::json::parse(lines.substr(at, end - at)));
    }
    return out;
}

class BackendVerbs : public ::testing::Test {
  protected:
    // Runs once, ahead of the first test. The variables must be set before anything asks for the
    // device, as a later change would not be seen.
    static void SetUpTestSuite() {
        device_ = new test::TempDir("trel-backend-verbs");
        // The locale de_AT is what makes the template's "german" condition hold. The one short
        // link serves both `resolve` and `links`.
        device_->write("device.json", R"({"locale": "de_AT", "dynamic_links": {"short_links":
            {"https://game.page.link/abc": "https://example.com/level/3"}}})");
        // One condition that holds, one whose expression isn't understood, and one parameter
        // inside a group, so that the remote-config test meets each of them.
        device_->write("bundle/remote_config_template.json", R"({
            "conditions": [{"name": "german", "expression": "device.language in ['de']"},
                           {"name": "odd", "expression": "device.battery > 3"}],
            "parameters": {"greeting": {"defaultValue": {"value": "hello"},
                                        "conditionalValues": {"german": {"value": "hallo"}}}},
            "parameterGroups": {"shop": {"parameters":
                {"price": {"defaultValue": {"value": "5"}}}}}})");
        ::setenv("TREL_DEVICE", device_->path().c_str(), 1);
        ::setenv("TREL_BUNDLE", (device_->path() / "bundle").c_str(), 1);
    }
    static void TearDownTestSuite() {
        // Events are written into the folder from the global queue, so that work has to end before
        // the folder object is deleted.
        global_queue().wait_idle();
        delete device_;
    }
    // The verb table is new for each test, but the backend it speaks for is not.
    void SetUp() override { add_backend_verbs(verbs_); }

    static test::TempDir *device_;
    control::Verbs verbs_;
};
// A static member that isn't inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs.
test::TempDir *BackendVerbs::device_ = nullptr;

TEST_F(BackendVerbs, BadInputIsOneErrorLineAndChangesNothing) {
    // No command, unknown ones, arguments where none belong, and `resolve` with none, two, an
    // empty one, text that is no URL, a URL without its scheme, a line break and 5000 characters.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"state", "now"},
        {"analytics", "all"},
        {"resolve"},
        {"resolve", "https://a.example/", "https://b.example/"},
        {"resolve", ""},
        {"resolve", "level 3 please"},
        {"resolve", "example.com/?link=https://example.com/"},
        {"resolve", "https://a.example/\nsecond line"},
        {"resolve", std::string(5000, 'x')},
        {"a", "b", "c"},
    };
    std::map<std::string, std::string> before = files_of(device_->path());
    for (const std::vector<std::string> &args : bad) {
        nlohmann::json reply = call(verbs_, args);
        // Dumped as JSON, so the line break inside one of the arguments stays escaped in a failure
        // message.
        std::string shown = nlohmann::json(args).dump();
        ASSERT_EQ(reply["ok"], false) << shown;
        std::string error = reply["error"];
        EXPECT_FALSE(error.empty()) << shown;
        EXPECT_EQ(error.find('\n'), std::string::npos) << shown << ": " << error;
        // The argument of 5000 characters would break this limit if the error repeated it whole.
        EXPECT_LT(error.size(), 400u) << shown;
    }
    EXPECT_NE(call(verbs_, {"resolve", "level 3 please"})["error"].get<std::string>().find(
                  "is not a URL"),
              std::string::npos);
    EXPECT_EQ(files_of(device_->path()), before);
}

TEST_F(BackendVerbs, ResolveExplainsHowTheResolverReadsALink) {
    struct Case {
        std::string url;
        nlohmann::json kind, target;
    };
    // In the first case `link` is percent-decoded, %3A%2F%2F to :// and %3Fa%3D1 to ?a=1, and
    // `apn` plays no part in the target. The ftp case shows that kind and target are separate
    // findings: the link is recognised as a custom scheme, yet yields no target.
    const std::vector<Case> cases = {
        {"https://game.page.link/?link=https%3A%2F%2Fexample.com%2Fl%3Fa%3D1&apn=x", "long link",
         "https://example.com/l?a=1"},
        {"https://game.page.link/abc", "short link", "https://example.com/level/3"},
        {"game://google/link/?deep_link_id=https%3A%2F%2Fexample.com%2Fx", "custom scheme",
         "https://example.com/x"},
        {"game://open?deep_link_id=ftp%3A%2F%2Fexample.com%2Fx", "custom scheme", nullptr},
        {"https://example.com/plain", nullptr, nullptr},
        {"game://open?level=3", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        nlohmann::json reply = call(verbs_, {"resolve", c.url});
        ASSERT_EQ(reply["ok"], true) << c.url << ": " << reply.dump();
        EXPECT_EQ(reply["result"]["kind"], c.kind) << c.url;
        EXPECT_EQ(reply["result"]["target"], c.target) << c.url;
        // "why" is there exactly when the target is null, so a link that resolves carries no
        // reason.
        EXPECT_EQ(reply["result"].contains("why"), c.target.is_null()) << c.url;
    }
    EXPECT_EQ(call(verbs_, {"links"})["result"]["short_links"]["https://game.page.link/abc"],
              "https://example.com/level/3");
}

TEST_F(BackendVerbs, AnalyticsShowsTheEventsNewestFirstAndThoseDroppedWithWhy) {
    auto watcher = events::Hub::shared().watch({"backend"}, [] {});
    SandboxBackend &b = sandbox_backend();
    b.analytics.enable();
    b.analytics.logEvent("level_start", std::map<std::string, std::string>{{"level", "3"}});
    b.analytics.logEvent("firebase_thing", std::nullopt);
    // The parameter's name is reserved but the event's is not, so the event is kept with empty
    // parameters and also counts among the dropped entries.
    b.analytics.logEvent("level_end", std::map<std::string, std::string>{{"ga_x", "1"}});
    nlohmann::json state = call(verbs_, {"analytics"})["result"];
    ASSERT_EQ(state["events"].size(), 2u) << state.dump();
    EXPECT_EQ(state["events"][0]["name"], "level_end") << "newest first, written or not";
    EXPECT_TRUE(state["events"][0]["parameters"].empty());
    EXPECT_EQ(state["events"][1]["parameters"]["level"], "3");
    ASSERT_EQ(state["dropped"].size(), 2u);
    // Dropped entries come newest first as well: the parameter of level_end, then the whole event
    // firebase_thing.
    EXPECT_EQ(state["dropped"][0]["parameter"], "ga_x");
    EXPECT_EQ(state["dropped"][1]["name"], "firebase_thing");
    EXPECT_EQ(state["dropped"][1]["why"], "its name starts with the reserved prefix firebase_");
    global_queue().wait_idle();
    // The first reading may have found events still in memory. Once the queue is idle they are in
    // the file, and the answer must not differ in content or order.
    EXPECT_EQ(call(verbs_, {"analytics"})["result"]["events"], state["events"])
        << "the same once written to the file";
    std::vector<std::string> seen;
    for (const nlohmann::json &e : backend_events(*watcher))
        seen.push_back(e["event"].get<std::string>() + " " + e["name"].get<std::string>());
    // Oldest first here, unlike the verb's lists. level_end appears twice, because its bad
    // parameter is dropped before the event itself is logged.
    EXPECT_EQ(seen, (std::vector<std::string>{"logged level_start", "dropped firebase_thing",
                                              "dropped level_end", "logged level_end"}));
}

TEST_F(BackendVerbs, RemoteConfigShowsTheTemplateAndTheValuesWithTheConditionsThatChoseThem) {
    auto watcher = events::Hub::shared().watch({"backend"}, [] {});
    SandboxBackend &b = sandbox_backend();
    nlohmann::json before = call(verbs_, {"remote-config"})["result"];
    EXPECT_EQ(before["fetched"], nullptr);
    EXPECT_EQ(before["active"], nullptr);
    // 43200 is 12 × 3600, twelve hours in seconds.
    EXPECT_EQ(before["minimum_fetch_interval"], 43200.0);
    ASSERT_EQ(before["template"]["conditions"].size(), 2u) << before.dump();
    // The device's locale is de_AT, so its language "de" is in the condition's list. The condition
    // on device.battery is still listed, but marked as not understood.
    EXPECT_EQ(before["template"]["conditions"][0]["holds"], true);
    EXPECT_EQ(before["template"]["conditions"][1]["understood"], false);
    ASSERT_EQ(before["template"]["parameters"].size(), 2u);
    EXPECT_EQ(before["template"]["parameters"][0]["conditional"]["german"], "hallo");
    EXPECT_EQ(before["template"]["parameters"][1]["group"], "shop");

    b.remoteConfig.enable();
    // The callbacks hold references to these promises, and waiting for both keeps them alive long
    // enough. The wait doesn't drain the main queue, so a callback delivered there would never
    // arrive.
    std::promise<void> fetched, activated;
    b.remoteConfig.fetch(
        [&](RemoteConfigFetchStatus, const std::string &) { fetched.set_value(); });
    fetched.get_future().wait();
    b.remoteConfig.activate([&](bool, const std::string &) { activated.set_value(); });
    activated.get_future().wait();
    nlohmann::json after = call(verbs_, {"remote-config"})["result"];
    ASSERT_TRUE(after["fetched"].is_object()) << after.dump();
    // "german" holds, so greeting is "hallo" and not its default "hello"; price has no conditional
    // value and keeps its default "5".
    EXPECT_EQ(after["fetched"]["values"], (nlohmann::json{{"greeting", "hallo"}, {"price", "5"}}));
    // price is absent because no condition chose its value.
    EXPECT_EQ(after["fetched"]["conditions"], (nlohmann::json{{"greeting", "german"}}));
    EXPECT_EQ(after["active"], after["fetched"]);
    std::vector<nlohmann::json> seen = backend_events(*watcher);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["event"], "fetch");
    EXPECT_EQ(seen[0]["status"], "success");
    // The event carries the number of values, not the values: greeting and price make 2.
    EXPECT_EQ(seen[0]["values"], 2);
    EXPECT_EQ(seen[1]["event"], "activate");
    // Nothing was active before, so this first activation counts as a change.
    EXPECT_EQ(seen[1]["changed"], true);
    // The condition that chose each value is kept with the values.
    std::ifstream in(device_->path() / "backend/remote_config/active.json");
    EXPECT_EQ(nlohmann::json::parse(in)["conditions"]["greeting"], "german");
}

// A template value nested without end: the verb answers with one error line, and the template
// as it was answers again once it is back.
TEST_F(BackendVerbs, ATemplateNestedWithoutEndIsOneErrorLine) {
    const fs::path file = device_->path() / "bundle/remote_config_template.json";
    std::ifstream in(file, std::ios::binary);
    // The folder is shared, so the template is kept to be written back at the end. The extra
    // parentheses around the first iterator stop the line from being read as a function
    // declaration.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t depth = 60'000;
    device_->write("bundle/remote_config_template.json",
                   R"({"parameters": {"deep": {"defaultValue": {"value": )" +
                       std::string(depth, '[') + std::string(depth, ']') + "}}}}");
    nlohmann::json reply = call(verbs_, {"remote-config"});
    // The reply as a whole is still ok; the error sits in the template's part of the result.
    ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 300);
    const std::string error = reply["result"]["template"].value("error", "");
    // The text before the brackets is 51 characters long and opens 4 objects. Another 252
    // brackets, in columns 52 to 303, reach level 256, so the one in column 304 is the first too
    // deep.
    EXPECT_NE(error.find(": line 1, column 304: nested deeper than 256 levels"), std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    device_->write("bundle/remote_config_template.json", kept);
    EXPECT_EQ(call(verbs_, {"remote-config"})["result"]["template"]["parameters"].size(), 2u);
}

TEST_F(BackendVerbs, CrashShowsTheReportsUnsentAndSentNewestFirst) {
    device_->write("backend/crash/unsent/crash-200-7.json",
                   R"({"exception": {"name": "QoFBALogAndCrash", "reason": "stuck"},
                       "log": ["one", "two"], "backtrace": ["0x1", "0x2", "0x3"], "time": 200.5})");
    device_->write("backend/crash/unsent/crash-100-7.json",
                   R"({"exception": {"name": "SIGSEGV", "reason": "fatal"}, "log": [],
                       "backtrace": [], "time": 100})");
    // A report still being written under its .tmp name is neither listed nor counted, so the count
    // below stays at 2.
    device_->write("backend/crash/unsent/crash-300-7.json.tmp", "{\"exception\": ");
    device_->write("backend/crash/sent/crash-50-1.json", "{torn");
    nlohmann::json crash = call(verbs_, {"crash"})["result"];
    ASSERT_EQ(crash["unsent"].size(), 2u) << crash.dump();
    EXPECT_EQ(crash["unsent_count"], 2);
    EXPECT_EQ(crash["unsent"][0]["file"], "crash-200-7.json");
    EXPECT_EQ(crash["unsent"][0]["exception"]["reason"], "stuck");
    EXPECT_EQ(crash["unsent"][0]["log"], (nlohmann::json{"one", "two"}));
    // The backtrace is given as its number of frames, here 3, while the log comes in full.
    EXPECT_EQ(crash["unsent"][0]["backtrace"], 3);
    EXPECT_EQ(crash["unsent"][1]["exception"]["name"], "SIGSEGV");
    EXPECT_TRUE(crash["sent"].empty()) << "a file that is not a whole report is not shown";
    EXPECT_EQ(crash["collection"], true);

    // A launch sends them: a watcher is told of each, and they show sent.
    auto watcher = events::Hub::shared().watch({"backend"}, [] {});
    SandboxBackend &b = sandbox_backend();
    b.crash.enableWithoutHandlers();
    b.crash.sendUnsentReports();
    // A set, because the order in which the reports are sent isn't part of the check. Other
    // backend events are passed over.
    std::set<std::string> told;
    for (const nlohmann::json &e : backend_events(*watcher))
        if (e["event"] == "crash-sent")
            told.insert(e["file"].get<std::string>());
    EXPECT_EQ(told, (std::set<std::string>{"crash-100-7.json", "crash-200-7.json"}));
    nlohmann::json after = call(verbs_, {"crash"})["result"];
    EXPECT_EQ(after["unsent_count"], 0);
    // The two reports just sent; the torn file that was there before is still left out.
    ASSERT_EQ(after["sent"].size(), 2u) << after.dump();
    EXPECT_EQ(after["sent"][0]["file"], "crash-200-7.json");
}

TEST_F(BackendVerbs, PushShowsTheTokenOnlyOnceMadeAndTheAnswer) {
    fs::path token = device_->path() / "backend/push/device_token";
    nlohmann::json none = call(verbs_, {"push"})["result"];
    EXPECT_EQ(none["device_token"], nullptr);
    EXPECT_EQ(none["authorization"], "not asked");
    EXPECT_EQ(none["configured"], false) << "the page says why there is no token";
    EXPECT_FALSE(fs::exists(token)) << "reading makes no token";
    // The file's closing newline is not part of the token, which the verb shows as the 64 letters
    // alone.
    device_->write("backend/push/device_token", std::string(64, 'a') + "\n");
    device_->write("backend/push/authorization.json", R"({"granted": false})");
    nlohmann::json made = call(verbs_, {"push"})["result"];
    EXPECT_EQ(made["device_token"], std::string(64, 'a'));
    EXPECT_EQ(made["registration_token"],
              SandboxMessaging::registrationTokenFor(std::string(64, 'a')));
    // A stored refusal reads differently from no stored answer, which was "not asked" above.
    EXPECT_EQ(made["authorization"], "not allowed");
    nlohmann::json all = call(verbs_, {"state"})["result"];
    // `state` gathers the parts under one reply, where the key is remote_config with an underscore
    // although the command is remote-config.
    for (const char *part : {"analytics", "crash", "remote_config", "push", "links"})
        EXPECT_TRUE(all[part].is_object()) << part;
}

} // namespace
} // namespace trel::platform
