// Remote configuration from a console template: flattening, conditions, the fetch interval,
// the profile's failures, and activated values across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend/remote_config.hpp"
#include "support/test_support.hpp"

namespace trel::platform {
namespace {

// Checks how a console template becomes one device's values and how TemplateRemoteConfig carries
// them from fetch to use. Template_values and condition_matches are tested directly, with facts
// made from a locale and a version. For the client, a fetch takes the template's values or serves
// the last fetch again, and they reach configValue only after an activation. Both stages are kept
// as files in the rc folder, so a later client on that folder starts from them. A client must be
// enabled first; the interval is measured on a clock the tests can supply.
const char kTemplate[] = R"json({
  "conditions": [
    {"name": "german", "expression": "device.language in ['de']"},
    {"name": "swiss", "expression": "device.country in ['ch', 'li'] && device.os == 'ios'"},
    {"name": "new_app", "expression": "app.version.>=(['2.0'])"},
    {"name": "lucky", "expression": "percent <= 10"}
  ],
  "parameters": {
    "greeting": {"defaultValue": {"value": "hello"},
                 "conditionalValues": {"swiss": {"value": "grüezi"}, "german": {"value": "hallo"}}},
    "banner": {"defaultValue": {"value": "old"}, "conditionalValues": {"new_app": {"value": "new"},
                                                                       "lucky": {"value": "won"}}},
    "in_app": {"defaultValue": {"useInAppDefault": true}},
    "german_only": {"defaultValue": {"useInAppDefault": true},
                    "conditionalValues": {"german": {"value": "ja"}}}
  },
  "parameterGroups": {
    "shop": {"parameters": {"price": {"defaultValue": {"value": "5"}}}}
  }
})json";

TEST(RemoteConfigTemplate, ValuesForTheDevice) {
    struct Case {
        const char *locale, *version;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"en_US", "1.0", {{"greeting", "hello"}, {"banner", "old"}, {"price", "5"}}},
        {"de_DE",
         "1.0",
         {{"greeting", "hallo"}, {"banner", "old"}, {"german_only", "ja"}, {"price", "5"}}},
        // Both conditions hold: the first in the template's list wins.
        {"de_CH",
         "2.1",
         {{"greeting", "hallo"}, {"banner", "new"}, {"german_only", "ja"}, {"price", "5"}}},
        {"fr_CH", "10.0", {{"greeting", "grüezi"}, {"banner", "new"}, {"price", "5"}}},
    };
    nlohmann::json tmpl = nlohmann::json::parse(kTemplate);
    for (const Case &c : cases) {
        std::set<std::string> unknown;
        std::string why;
        auto values = template_values(tmpl, facts_from_locale(c.locale, c.version), unknown, why);
        ASSERT_TRUE(values) << why;
        EXPECT_EQ(*values, c.values) << c.locale << " " << c.version;
        // The percent condition is not understood: it is reported by name and counts as not
        // holding, so banner never becomes "won".
        EXPECT_EQ(unknown, std::set<std::string>{"lucky"});
    }
}

TEST(RemoteConfigTemplate, Conditions) {
    DeviceFacts facts = facts_from_locale("pt_BR", "1.10");
    struct Case {
        const char *expression;
        bool understood, holds;
    } cases[] = {
        {"device.language in ['pt']", true, true},
        {"device.language in ['pt-BR', 'en']", true, true},
        {"device.language in ['en']", true, false},
        {"device.country in ['br']", true, true},
        {"device.os == 'ios'", true, true},
        {"device.os != 'ios'", true, false},
        {"app.version.>(['1.9'])", true, true},
        {"app.version.==(['1.10.0'])", true, true},
        {"app.version.<(['1.10'])", true, false},
        {"true && device.country in ['BR']", true, true},
        {"true && false", true, false},
        {"device.language in ['pt'] && percent <= 5", false, false},
        {"user.inRandomPercentile <= 5", false, false},
        {"device.language in pt", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        bool understood = false;
        EXPECT_EQ(condition_matches(c.expression, facts, understood), c.holds) << c.expression;
        EXPECT_EQ(understood, c.understood) << c.expression;
    }
}

// The clients made here use the queue, the folder and the clock of this object, so it must outlive
// them and stay in place. Tests get that by declaring the client after the Fetcher. The clock is a
// plain number the tests move forward, atomic because the queue's thread may read it.
struct Fetcher {
    test::TempDir dir;
    BackgroundQueue queue{1};
    std::atomic<double> now{1000000.0};

    // Each call uses the same two paths, so a second client finds what the first one kept; that is
    // how a restart is imitated.
    std::unique_ptr<TemplateRemoteConfig> client(FetchMode mode = FetchMode::normal) {
        auto c = std::make_unique<TemplateRemoteConfig>(dir.path() / "rc", dir.path() / "t.json",
                                                        mode, facts_from_locale("en_US", "1.0"),
                                                        queue, [this] { return now.load(); });
        c->enable();
        return c;
    }
    // Turns the callback into a blocking call: get() waits until the completion has set the
    // promise, which keeps the captured local alive for it. A completion that never came would
    // hang the test, and a second one would throw from set_value.
    std::pair<RemoteConfigFetchStatus, std::string> fetch(TemplateRemoteConfig &c) {
        std::promise<std::pair<RemoteConfigFetchStatus, std::string>> done;
        c.fetch([&](RemoteConfigFetchStatus s, const std::string &e) { done.set_value({s, e}); });
        return done.get_future().get();
    }
    // Waits in the same way, but returns only whether the active values changed and drops the
    // error text.
    bool activate(TemplateRemoteConfig &c) {
        std::promise<bool> done;
        c.activate([&](bool changed, const std::string &) { done.set_value(changed); });
        return done.get_future().get();
    }
};

TEST(TemplateRemoteConfig, AFetchWithinTheIntervalServesTheLastOne) {
    Fetcher f;
    f.dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "1"}}}})");
    auto c = f.client();
    // The interval a client has when nobody has set one.
    EXPECT_EQ(c->configSettings().minimumFetchInterval, 43200.0);
    EXPECT_EQ(f.fetch(*c).first, RemoteConfigFetchStatus::success);
    EXPECT_EQ(c->configValue("a"), ""); // fetched, not yet active
    EXPECT_TRUE(f.activate(*c));
    EXPECT_EQ(c->configValue("a"), "1");

    // The file changes while the interval is still running, so a read that came too early would
    // show up as the value 2.
    f.dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "2"}}}})");
    // One second short of the interval: the fetch still reports success, but the template is not
    // read again and there is nothing to activate.
    f.now = f.now + 43199.0;
    EXPECT_EQ(f.fetch(*c).first, RemoteConfigFetchStatus::success);
    EXPECT_FALSE(f.activate(*c)); // nothing new
    EXPECT_EQ(c->configValue("a"), "1");
    EXPECT_EQ(c->templateReads(), 1);

    // Now exactly 43200 seconds have gone by since the first fetch, and reaching the interval is
    // enough to read again.
    f.now = f.now + 1.0; // the interval has passed
    EXPECT_EQ(f.fetch(*c).first, RemoteConfigFetchStatus::success);
    EXPECT_TRUE(f.activate(*c));
    EXPECT_EQ(c->configValue("a"), "2");

    c->setConfigSettings({0.0}); // the debug interval: every fetch reads the template
    EXPECT_EQ(f.fetch(*c).first, RemoteConfigFetchStatus::success);
    // Three reads in all: the first fetch, the one after the interval and the one with interval 0.
    // The served fetch added none.
    EXPECT_EQ(c->templateReads(), 3);
}

// A template is written by hand: a `useInAppDefault` that is no boolean leaves nothing to the
// in-app default (its entry's value, if it has one, is the value), both in a fetch and in the
// template as device control shows it. Such a member ended the process before.
TEST(TemplateRemoteConfig, AnInAppDefaultMarkThatIsNoBooleanIsNotTakenForOne) {
    Fetcher f;
    f.dir.write("t.json", R"({"parameters": {
        "number": {"defaultValue": {"useInAppDefault": 0.53, "value": "a"}},
        "text": {"defaultValue": {"useInAppDefault": "true", "value": "b"}},
        "off": {"defaultValue": {"useInAppDefault": false, "value": "c"}},
        "on": {"defaultValue": {"useInAppDefault": true, "value": "d"}},
        "alone": {"defaultValue": {"useInAppDefault": [true]}},
        "grouped": {"defaultValue": {"value": "e"},
                    "conditionalValues": {"any": {"useInAppDefault": {"x": 1}}}}}})");
    auto c = f.client();
    ASSERT_EQ(f.fetch(*c).first, RemoteConfigFetchStatus::success);
    ASSERT_TRUE(f.activate(*c));
    // Only "on" carries a true boolean, so it is left out despite its value "d". "alone" is
    // missing for another reason: its mark is not taken for one, but it has no value to give.
    EXPECT_EQ(c->allKeys(),
              (std::optional<std::vector<std::string>>{{"grouped", "number", "off", "text"}}));
    EXPECT_EQ(c->configValue("number"), "a");
    EXPECT_EQ(c->configValue("text"), "b");
    EXPECT_EQ(c->configValue("off"), "c");

    const nlohmann::json described = c->describe();
    std::map<std::string, nlohmann::json> shown;
    // The view lists the template's entries, not the device's values. So "on" shows its "d" here
    // although the device gets no such key, and "alone", having no value, is shown as its raw
    // entry.
    for (const nlohmann::json &p : described["template"]["parameters"])
        shown[p["key"].get<std::string>()] = p["default"];
    EXPECT_EQ(shown["number"], "a");
    EXPECT_EQ(shown["on"], "d");
    EXPECT_EQ(shown["alone"], nlohmann::json::parse(R"({"useInAppDefault": [true]})"));
}

TEST(TemplateRemoteConfig, TheLastFetchTimeAndActivatedValuesSurviveARestart) {
    Fetcher f;
    f.dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "1"}},
                                              "b": {"defaultValue": {"value": "x"}}}})");
    {
        // The inner scope destroys the first client before the second is made, so only the files
        // carry anything over.
        auto c = f.client();
        f.fetch(*c);
        f.activate(*c);
    }
    auto again = f.client();
    // Read before any fetch or activation by the new client, so the value can only come from what
    // was kept.
    EXPECT_EQ(again->configValue("a"), "1");
    EXPECT_EQ(again->allKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.fetch(*again).first, RemoteConfigFetchStatus::success);
    // The clock has not moved, and the count is this client's own: the kept fetch time alone
    // spares it the read.
    EXPECT_EQ(again->templateReads(), 0); // within the interval of the kept fetch
}

// A game that syncs again as soon as its request is done (the activation has only started)
// has fetches and activations running at once on the global queue's threads; each file is
// still written whole, and the values kept are the ones active at the end.
TEST(TemplateRemoteConfig, FetchesAndActivationsAtOnceKeepWholeFiles) {
    test::TempDir dir;
    // Fifty parameters of 90 characters each make files of more than 4500 bytes, large enough for
    // a half-written or mixed one to show as broken JSON or a wrong count.
    std::string tmpl = R"({"parameters": {)";
    for (int k = 0; k < 50; ++k)
        tmpl += (k ? ", " : "") + ("\"k" + std::to_string(k)) +
                R"(": {"defaultValue": {"value": ")" + std::string(90, 'v') + "\"}}";
    dir.write("t.json", tmpl + "}}");
    test::LogCapture log;
    BackgroundQueue queue(4);
    std::atomic<double> now{1000000.0};
    TemplateRemoteConfig client(dir.path() / "rc", dir.path() / "t.json", FetchMode::normal,
                                facts_from_locale("en_US", "1.0"), queue,
                                [&] { return now = now + 0.1; });
    client.enable();
    // With interval 0 no fetch is served from the last one, so each has new work to do and a file
    // to write.
    client.setConfigSettings({0.0});
    // Nothing waits between the calls, so fetches and activations pile up and overlap on the
    // queue. The activation is given no completion, which the client has to accept.
    for (int i = 0; i < 100; ++i) {
        client.fetch([](RemoteConfigFetchStatus, const std::string &) {});
        client.activate(nullptr);
    }
    // The files, the log and the active values may be looked at only once every queued task has
    // ended.
    queue.wait_idle();
    EXPECT_FALSE(log.contains("cannot keep")) << log.text();
    for (const char *name : {"fetched.json", "active.json"}) {
        std::ifstream in(dir.path() / "rc" / name);
        // The last argument turns parse exceptions off: a torn file gives a discarded value, which
        // the is_object check below reports with the file's name.
        nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(kept.is_object()) << name << " is not whole";
        EXPECT_EQ(kept["values"].size(), 50u) << name;
    }
    std::string active = client.configValue("k7");
    // A second client on the same folder reads the values from the disk, to be compared with those
    // the first holds in memory.
    TemplateRemoteConfig again(dir.path() / "rc", dir.path() / "t.json", FetchMode::normal,
                               facts_from_locale("en_US", "1.0"), queue);
    again.enable();
    EXPECT_EQ(again.configValue("k7"), active);
    EXPECT_EQ(again.allKeys()->size(), 50u);
}

TEST(TemplateRemoteConfig, FailuresLeaveTheActiveValuesAlone) {
    // The first two cases have a valid template, so their errors come from the mode alone.
    // Positions count from 1: the cut-off template is 31 characters long and fails at column 32,
    // where the text ends. In the next one the n at column 3 could still begin null, so the error
    // falls on the o at column 4.
    struct Case {
        FetchMode mode;
        const char *tmpl; // null: no file
        RemoteConfigFetchStatus status;
        const char *error;
    } cases[] = {
        {FetchMode::fail, "{}", RemoteConfigFetchStatus::failure, "makes fetches fail"},
        {FetchMode::throttle, "{}", RemoteConfigFetchStatus::throttled, "throttled"},
        {FetchMode::normal, nullptr, RemoteConfigFetchStatus::failure, "cannot be read"},
        {FetchMode::normal, R"({"parameters": {"a": {"defaultV)", RemoteConfigFetchStatus::failure,
         "t.json: line 1, column 32: syntax error"},
        {FetchMode::normal, "{\n\n  not json", RemoteConfigFetchStatus::failure,
         "t.json: line 3, column 4: syntax error"},
        {FetchMode::normal, "[1]", RemoteConfigFetchStatus::failure, "not a JSON object"},
        {FetchMode::normal, R"({"parameters": []})", RemoteConfigFetchStatus::failure,
         "parameters are not an object"},
        {FetchMode::normal, R"({"conditions": {}})", RemoteConfigFetchStatus::failure,
         "conditions are not a list"},
    };
    for (const Case &c : cases) {
        Fetcher f;
        // Written before the client is made, so it starts with these values as active, as if kept
        // by an earlier run.
        f.dir.write("rc/active.json", R"({"time": 5, "values": {"kept": "yes"}})");
        if (c.tmpl)
            f.dir.write("t.json", c.tmpl);
        auto client = f.client(c.mode);
        auto [status, error] = f.fetch(*client);
        EXPECT_EQ(status, c.status) << error;
        // Only a part of the message is compared, as the full text may hold more, such as the
        // file's path.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A failed fetch leaves nothing to activate, so this reports no change and the kept value
        // stays.
        EXPECT_FALSE(f.activate(*client));
        EXPECT_EQ(client->configValue("kept"), "yes");
    }
}

TEST(TemplateRemoteConfig, AnUnconfiguredClientAnswersNothingButFailsItsFetch) {
    Fetcher f;
    f.dir.write("t.json", R"({"parameters": {"a": {"defaultValue": {"value": "1"}}}})");
    // Built by hand because Fetcher's client() would enable it. The keys are then nullopt rather
    // than an empty list, and a fetch still calls its completion, with a failure; otherwise the
    // wait inside fetch would never end.
    TemplateRemoteConfig c(f.dir.path() / "rc", f.dir.path() / "t.json", FetchMode::normal,
                           facts_from_locale("en", "1"), f.queue);
    EXPECT_EQ(c.allKeys(), std::nullopt);
    EXPECT_EQ(f.fetch(c).first, RemoteConfigFetchStatus::failure);
    EXPECT_EQ(c.configValue("a"), "");
}

} // namespace
} // namespace trel::platform
