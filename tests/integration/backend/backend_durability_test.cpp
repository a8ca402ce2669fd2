// The app-services backend's records across processes killed at random moments: analytics
// lines, activated remote values and crash reports. Each test kills its game process 100
// times and checks after every kill what the next run reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backend/analytics.hpp"
#include "platform/backend/core_config.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 100;

// A device folder, and a bundle with the backend's options so that its clients work.
struct Device {
    test::TempDir tmp{"trel-backend-durability"};
    fs::path device = tmp.path() / "device";
    fs::path backend = device / "backend";

    explicit Device(const std::string &profile = "{}") {
        tmp.write("bundle/" + std::string(platform::kBackendOptionsFile),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>GOOGLE_APP_ID</key><string>1:1:ios:1</string>"
                  "<key>PROJECT_ID</key><string>p</string>"
                  "<key>API_KEY</key><string>k</string></dict></plist>\n");
        tmp.write("device/device.json", profile);
        // The peers inherit it; TREL_DEVICE is set per peer.
        setenv("TREL_BUNDLE", (tmp.path() / "bundle").c_str(), 1);
    }
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- analytics ----

// Cuts the file's last line short, as a kill in the middle of its write would; the id of the
// event it held, or nothing when there is no whole last line.
std::optional<std::string> tear_last_line(const fs::path &file, std::mt19937 &random) {
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.size() < 2 || text.back() != '\n')
        return std::nullopt;
    std::size_t begin = text.rfind('\n', text.size() - 2);
    begin = begin == std::string::npos ? 0 : begin + 1;
    nlohmann::json event = nlohmann::json::parse(text.substr(begin), nullptr, false);
    if (!event.is_object())
        return std::nullopt;
    std::size_t length = text.size() - 1 - begin;
    fs::resize_file(file, begin + 1 + random() % (length - 1));
    std::string n = event["parameters"].value("n", "");
    return n.substr(0, n.find('.'));
}

TEST(AnalyticsDurability, LoggedLinesSurviveSigkillAndATornLineIsNeverRead) {
    Device d;
    fs::path file = d.backend / "analytics.jsonl";
    std::mt19937 random(20261217);
    std::set<std::string> logged, cut;
    int kills = 0;
    std::size_t read = 0;
    auto start = Clock::now();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::ChildProcess peer({TREL_BACKEND_PEER, "analytics", std::to_string(run)}, d.device,
                                /*quiet=*/true);
        // The first line says the first events are written: the kill comes among later ones.
        ASSERT_TRUE(peer.line());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        peer.kill();
        ASSERT_EQ(peer.wait(), 128 + SIGKILL);
        ++kills;
        for (const std::string &line : lines_of(peer.output())) {
            ASSERT_EQ(line.rfind("logged ", 0), 0u) << line;
            logged.insert(line.substr(7));
        }

        // What a reader gets: whole events only, each once, every logged one among them.
        std::set<std::string> seen;
        for (const nlohmann::json &event : platform::read_analytics_events(file)) {
            ASSERT_TRUE(event.is_object());
            EXPECT_EQ(event.value("name", ""), "level_end") << event.dump();
            EXPECT_TRUE(event.contains("time") && event["time"].is_string()) << event.dump();
            std::string n = event["parameters"].value("n", "");
            ASSERT_EQ(n.size(), 90u) << event.dump();
            std::string id = n.substr(0, n.find('.'));
            EXPECT_EQ(n, id + std::string(90 - id.size(), '.')) << event.dump();
            EXPECT_TRUE(seen.insert(id).second) << id << " read twice";
            EXPECT_FALSE(cut.count(id)) << id << " was torn and is read back";
        }
        for (const std::string &id : logged)
            EXPECT_TRUE(seen.count(id)) << id << " was logged and is not read back";
        read = seen.size();
        if (HasFailure())
            break;

        // A kill tears a line only when it lands inside a write of more than a page, which the
        // loop above seldom meets: every fifth run leaves a torn line for the next.
        if (run % 5 == 4)
            if (std::optional<std::string> id = tear_last_line(file, random)) {
                logged.erase(*id);
                cut.insert(*id);
            }
    }
    // Each torn line stays on a line of its own, skipped.
    int torn = 0;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        torn += !nlohmann::json::parse(line, nullptr, false).is_object();
    EXPECT_GE(torn, static_cast<int>(cut.size()));
    std::printf("analytics: %d kills in %.1f s; %zu events logged, %zu read back, %d torn lines "
                "(%zu torn by the test) skipped; %s\n",
                kills, seconds_since(start), logged.size(), read, torn, cut.size(),
                HasFailure() ? "losses, see above" : "none lost");
    EXPECT_EQ(kills, kRuns);
    EXPECT_GT(logged.size(), static_cast<std::size_t>(5 * kRuns));
    EXPECT_GT(cut.size(), 0u);
}

// ---- remote configuration ----

// The generation of a stored set of values (active.json or fetched.json): every value
// agrees; -1 when they do not, or the file is not whole.
long stored_generation(const fs::path &file) {
    std::ifstream in(file);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("values") || !j["values"].is_object() ||
        !j["values"].contains("gen") || !j["values"]["gen"].is_string())
        return -1;
    const nlohmann::json &values = j["values"];
    std::string gen = values["gen"].get<std::string>();
    if (values.size() != 11)
        return -1;
    for (const auto &[key, value] : values.items())
        if (key != "gen" && value != "g" + gen)
            return -1;
    return std::stol(gen);
}

TEST(RemoteConfigDurability, ActivatedValuesSurviveSigkillAsOneSet) {
    Device d(R"({"remote_config": {"template": "template.json"}})");
    fs::path active = d.backend / "remote_config" / "active.json";
    fs::path fetched = d.backend / "remote_config" / "fetched.json";
    std::mt19937 random(20261218);
    int kills = 0, activations = 0, inFlight = 0;
    long onDisk = -1; // none yet
    auto start = Clock::now();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::ChildProcess peer({TREL_BACKEND_PEER, "remote", std::to_string(run)}, d.device,
                                /*quiet=*/true);
        std::optional<std::string> loaded = peer.line();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, "loaded " + (onDisk < 0 ? std::string("none") : std::to_string(onDisk)))
            << "the client reads what is on disk, as one set";
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        peer.kill();
        ASSERT_EQ(peer.wait(), 128 + SIGKILL);
        ++kills;
        // The last generation reported activated, and the one the run was working on after it.
        long reported = onDisk, next = run * 10000L;
        for (const std::string &line : lines_of(peer.output())) {
            if (line.rfind("loaded ", 0) == 0)
                continue;
            ASSERT_EQ(line.rfind("activated ", 0), 0u) << line;
            reported = std::stol(line.substr(10));
            EXPECT_EQ(reported, next);
            next = reported + 1;
            ++activations;
        }
        long now = stored_generation(active);
        EXPECT_TRUE(now == reported || now == next)
            << "active.json holds generation " << now << "; reported " << reported << ", next "
            << next;
        inFlight += now != reported;
        if (fs::exists(fetched)) {
            EXPECT_GE(stored_generation(fetched), 0) << "fetched.json is whole";
        }
        onDisk = now;
        if (HasFailure())
            break;
    }
    std::printf("remote config: %d kills in %.1f s; %d activations reported, %d kills kept the "
                "one in flight; %s\n",
                kills, seconds_since(start), activations, inFlight,
                HasFailure() ? "losses, see above" : "none lost");
    EXPECT_EQ(kills, kRuns);
    EXPECT_GT(activations, kRuns);
}

// ---- crash reports ----

// The run a report is of ("run N." starts its reason); -1 when it is not a whole report.
int report_run(const fs::path &file) {
    std::ifstream in(file);
    nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    if (!report.is_object() || !report.contains("exception") || !report.contains("time") ||
        !report.contains("backtrace") || !report.contains("log"))
        return -1;
    std::string reason = report["exception"].value("reason", "");
    if (report["exception"].value("name", "") != "QoFBALogAndCrash" || reason.rfind("run ", 0) ||
        reason.size() < 48 * 1024)
        return -1;
    return std::atoi(reason.c_str() + 4);
}

std::vector<fs::path> files_in(const fs::path &folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec))
        files.push_back(entry.path());
    return files;
}

TEST(CrashReportDurability, ReportsAreWholeAndSentOnceWhateverTheKill) {
    Device d;
    fs::path unsent = d.backend / "crash" / "unsent", sent = d.backend / "crash" / "sent";
    std::mt19937 random(20261219);
    std::set<int> crashed;      // runs that ended through their crash, not the kill
    std::set<std::string> torn; // reports a kill cut short while they were written
    std::multiset<std::string> sentLines;
    int kills = 0;
    auto start = Clock::now();
    // Every fourth run is left to end through its crash, so that whole reports are there to
    // send; how long that takes from "ready" on this machine is the span over which the kills
    // of the others are spread, before and while the report is written. Some of those end
    // through their crash before the kill comes: the loop goes on until 100 kills. On a busy
    // machine (a sanitizer build, other tests beside it) most kills come too late, so the runs
    // are bounded far above what a quiet machine needs (about 150).
    long crashMicroseconds = 6000;
    int runs = 0;
    for (int run = 0; kills < kRuns && run < 10 * kRuns; ++run, ++runs) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::ChildProcess peer({TREL_BACKEND_PEER, "crash-run", std::to_string(run)}, d.device,
                                /*quiet=*/true);
        ASSERT_TRUE(peer.waitFor("ready")) << "a report left by an earlier run broke this one";
        auto ready = Clock::now();
        bool killed = run % 4 != 0;
        if (killed) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(random() % std::max(200L, crashMicroseconds)));
            peer.kill();
        }
        int status = peer.wait();
        if (!killed)
            crashMicroseconds =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ready).count();
        ASSERT_TRUE(status == 128 + SIGKILL || status == 128 + SIGABRT) << status;
        kills += status == 128 + SIGKILL;
        if (status == 128 + SIGABRT)
            crashed.insert(run);
        for (const std::string &line : lines_of(peer.output()))
            if (line.rfind("sent ", 0) == 0)
                sentLines.insert(line.substr(5));

        // Whatever is waiting to be sent is whole; a report still being written when the
        // process died has another name.
        bool mine = false;
        for (const fs::path &file : files_in(unsent)) {
            if (file.extension() != ".json") {
                torn.insert(file.filename().string());
                continue;
            }
            int of = report_run(file);
            EXPECT_GE(of, 0) << file << " is not a whole report";
            mine = mine || of == run;
        }
        if (crashed.count(run)) {
            EXPECT_TRUE(mine) << "the run crashed without leaving its report";
        }
        if (HasFailure())
            break;
    }
    test::ChildProcess last({TREL_BACKEND_PEER, "send-run"}, d.device, /*quiet=*/true);
    ASSERT_EQ(last.wait(), 0);
    for (const std::string &line : lines_of(last.output()))
        if (line.rfind("sent ", 0) == 0)
            sentLines.insert(line.substr(5));

    // Every whole report went to sent/ once; no report of a run twice; nothing torn sent.
    std::map<int, int> sentRuns;
    for (const fs::path &file : files_in(sent)) {
        int of = report_run(file);
        EXPECT_GE(of, 0) << file << " was sent torn";
        ++sentRuns[of];
    }
    for (const auto &[of, count] : sentRuns)
        EXPECT_EQ(count, 1) << "run " << of << " sent " << count << " times";
    for (int run : crashed)
        EXPECT_TRUE(sentRuns.count(run)) << "the report of run " << run << " was never sent";
    for (const std::string &name : sentLines)
        EXPECT_EQ(sentLines.count(name), 1u) << name << " sent twice";
    // What was torn is gone, not sent: its writer died.
    for (const fs::path &file : files_in(unsent))
        ADD_FAILURE() << file << " was left in unsent/";
    std::printf("crash reports: %d runs in %.1f s, %d killed (%zu torn reports, all removed), %zu "
                "crashed; %zu reports sent, each once; %s\n",
                runs, seconds_since(start), kills, torn.size(), crashed.size(), sentRuns.size(),
                HasFailure() ? "losses, see above" : "none lost");
    EXPECT_GE(crashed.size(), static_cast<std::size_t>(kRuns / 4));
    EXPECT_EQ(kills, kRuns);
}

} // namespace
} // namespace trel
