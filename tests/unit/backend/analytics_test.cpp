// Analytics on the sandbox: the real client's rules, and the JSON lines written off the
// caller's thread.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/backend/analytics.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

// Checks the naming and length rules for analytics events, then the client that applies them and
// writes JSON lines. Events go in on the test's thread and reach the file through a background
// queue, so a test waits for the queue or ends the client before it reads the file back. What the
// rules reject is looked for in the captured log.
TEST(AnalyticsRules, NamesAndValues) {
    struct Case {
        std::string name;
        bool eventOk, parameterOk;
    } cases[] = {
        {"level_up", true, true},
        {"a", true, true},
        {std::string(40, 'a'), true, true},
        {std::string(41, 'a'), false, false},
        {"", false, false},
        {"1st_level", false, false},
        {"_level", false, false},
        {"level-up", false, false},
        {"level up", false, false},
        {"nïveau", false, false},
        {"firebase_thing", false, false},
        {"google_thing", false, false},
        {"ga_thing", false, false},
        {"first_open", false, true},
        {"session_start", false, true},
        {"app_update", false, true},
        {"error", false, true},
        {"user_engagement", false, true},
        {"errors", true, true},
        {std::string(1 << 20, 'a'), false, false},
    };
    // The table probes the edges: 40 characters pass and 41 fail. Reserved event names such as
    // "error" are still good parameter names, and "errors" passes as an event because the whole
    // name has to match.
    for (const Case &c : cases) {
        EXPECT_EQ(event_name_problem(c.name).empty(), c.eventOk) << c.name.substr(0, 50);
        EXPECT_EQ(parameter_name_problem(c.name).empty(), c.parameterOk) << c.name.substr(0, 50);
    }
    // Each "ü" takes two bytes in UTF-8, so a limit counted in bytes would refuse this text; one
    // more "x" makes 101 characters.
    std::string hundredUmlauts;
    for (int i = 0; i < 100; ++i)
        hundredUmlauts += "ü";
    EXPECT_TRUE(parameter_value_fits(std::string(100, 'x')));
    EXPECT_TRUE(parameter_value_fits(hundredUmlauts)); // 200 bytes, 100 characters
    EXPECT_FALSE(parameter_value_fits(std::string(101, 'x')));
    EXPECT_FALSE(parameter_value_fits(hundredUmlauts + "x"));
    EXPECT_FALSE(parameter_value_fits(std::string(1 << 20, 'x')));
}

TEST(JsonLinesAnalytics, EventsBecomeLinesAndWhatTheRealClientDropsIsLogged) {
    test::TempDir dir;
    BackgroundQueue queue(1);
    std::filesystem::path file = dir.path() / "backend" / "analytics.jsonl";
    test::LogCapture logs;
    {
        JsonLinesAnalytics analytics(file, queue);
        analytics.logEvent("before_configuration", std::nullopt); // not configured: ignored
        analytics.enable();
        analytics.logEvent("level_up", std::map<std::string, std::string>{{"level", "3"}});
        analytics.logEvent("first_open", std::nullopt);
        analytics.logEvent(std::string(1 << 20, 'n'), std::nullopt);
        // The value is one character too long. That costs the event its parameter, not its place
        // in the file.
        analytics.logEvent("shop",
                           std::map<std::string, std::string>{{"item", std::string(101, 'x')}});
        analytics.logEvent("shop", std::map<std::string, std::string>{{"ga_item", "sword"}});
        analytics.logEvent("quit", std::nullopt);
        // The lines are written on the queue, so the file is complete only after this wait.
        queue.wait_idle();
    }
    std::vector<nlohmann::json> events = read_analytics_events(file);
    // Seven calls leave four events: one came before enable, and "first_open" and the 1 MB name
    // were dropped whole.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["name"], "level_up");
    EXPECT_EQ(events[0]["parameters"], nlohmann::json({{"level", "3"}}));
    EXPECT_TRUE(events[0]["time"].is_string());
    EXPECT_EQ(events[1]["name"], "shop");
    EXPECT_EQ(events[1]["parameters"], nlohmann::json::object());
    EXPECT_EQ(events[2]["parameters"], nlohmann::json::object());
    EXPECT_EQ(events[3]["name"], "quit");
    EXPECT_TRUE(
        logs.contains("Analytics: event \"first_open\" dropped: its name is a reserved event name"))
        << logs.text();
    EXPECT_TRUE(logs.contains("dropped: its name is longer than 40 characters")) << logs.text();
    EXPECT_TRUE(logs.contains("its value is longer than 100 characters")) << logs.text();
    EXPECT_TRUE(logs.contains("\"ga_item\" of event \"shop\" dropped")) << logs.text();
    // Two dropped events and two dropped parameters make four lines, so the event logged before
    // enable was ignored silently.
    EXPECT_EQ(logs.lines().size(), 4u) << logs.text();
    for (const std::string &line : logs.lines())
        EXPECT_LT(line.size(), 300u); // a 1 MB name is not copied into the log
}

// The recent events are read while the writer moves batches from memory into the file: each
// event is seen exactly once, never in neither place nor in both.
TEST(JsonLinesAnalytics, RecentEventsSeeEachEventOnceWhileBatchesAreWritten) {
    test::TempDir dir;
    BackgroundQueue queue(1);
    JsonLinesAnalytics analytics(dir.path() / "analytics.jsonl", queue);
    analytics.enable();
    for (int i = 1; i <= 150; ++i) {
        analytics.logEvent("e" + std::to_string(i), std::nullopt);
        // Read without waiting for the queue, so an event may be in memory or already in the file.
        // The limit of 1000 is above the 150 events and never cuts the list.
        nlohmann::json recent = analytics.recentEvents(1000);
        ASSERT_EQ(recent.size(), static_cast<std::size_t>(i)) << recent.dump();
        // Newest first: with i = 3, entry 0 is "e3" and entry 2 is "e1".
        for (int k = 0; k < i; ++k)
            ASSERT_EQ(recent[k]["name"], "e" + std::to_string(i - k)) << "newest first, once";
    }
    // Lets pending writes finish before the client, the queue and the folder are destroyed.
    queue.wait_idle();
}

TEST(JsonLinesAnalytics, ATornLastLineIsSkippedWhenRead) {
    test::TempDir dir;
    // One whole line, then one that breaks off without a newline, as a process killed in mid-write
    // would leave it.
    std::filesystem::path file =
        dir.write("analytics.jsonl", "{\"time\":\"t\",\"name\":\"a\",\"parameters\":{}}\n"
                                     "{\"time\":\"t\",\"name\":\"b\",\"param");
    BackgroundQueue queue(1);
    {
        JsonLinesAnalytics analytics(file, queue);
        analytics.enable();
        // No wait follows: the event has to be in the file once the client's scope has ended.
        analytics.logEvent("c", std::nullopt);
    }
    std::vector<nlohmann::json> events = read_analytics_events(file);
    // The torn "b" is skipped. If "c" had been appended straight to it, both would be unreadable
    // and one event would be left.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["name"], "a");
    EXPECT_EQ(events[1]["name"], "c"); // on a line of its own, not glued to the torn one
}

// Lines that are no object are skipped before they are parsed; what is kept is what the
// parser makes an object of, line by line: after a byte order mark and blanks, and not after a
// part of a mark, a value that is no object, or nothing.
TEST(JsonLinesAnalytics, ReadingKeepsWhatTheParserReadsAsAnObject) {
    const std::string lines[] = {
        "{\"name\":\"plain\"}",
        "\xEF\xBB\xBF{\"name\":\"after a mark\"}",
        "\xEF\xBB\xBF \t\r{\"name\":\"after a mark and blanks\"}",
        "  \t{\"name\":\"after blanks\"}\r",
        "\xEF\xBB{\"name\":\"after a part of a mark\"}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"after two marks\"}",
        "[{\"name\":\"in an array\"}]",
        "\"{\\\"name\\\":1}\"",
        "17",
        "null",
        "",
        "   ",
        "{",
        "{\"name\":\"torn\"",
        "x{\"name\":\"after a letter\"}",
    };
    std::string text;
    std::vector<nlohmann::json> expected;
    for (const std::string &line : lines) {
        text += line + "\n";
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object())
            expected.push_back(parsed);
    }
    ASSERT_EQ(expected.size(), 4u);
    test::TempDir dir;
    EXPECT_EQ(read_analytics_events(dir.write("analytics.jsonl", text)), expected);
}

} // namespace
} // namespace trel::platform
