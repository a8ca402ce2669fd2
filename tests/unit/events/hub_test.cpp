// The event hub: every event kept in the run's journal, order and numbering, readers from the
// start or from a mark, the bounded journal that lets its oldest go and counts them, many
// readers and publishers at once, texts as JSON, and the log voice's events.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "support/test_support.hpp"

namespace trel::platform::events {
namespace {

// Splits a watcher's text into events, one JSON object per line. A malformed line makes parse
// throw, which fails the calling test.
std::vector<nlohmann::json> lines_of(const std::string &text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

// Empties the watcher and checks that the count it returns equals the lines it wrote, so every
// test using this helper also checks that count.
std::vector<nlohmann::json> take(Watcher &w) {
    std::string text;
    std::size_t n = w.take(text);
    std::vector<nlohmann::json> events = lines_of(text);
    EXPECT_EQ(n, events.size());
    return events;
}

TEST(EventHub, EveryEventIsBuiltNumberedAndKeptWhetherOrNotAnybodyWatches) {
    Hub hub;
    int built = 0;
    auto build = [&] {
        ++built;
        return nlohmann::json{{"event", "shown"}, {"n", built}};
    };
    hub.publish("screen", "application", build);
    EXPECT_FALSE(hub.watched());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(hub.published(), 1u);
    {
        auto live = hub.watch({}, {});
        EXPECT_TRUE(hub.watched());
        hub.publish("screen", "application", build);
        std::vector<nlohmann::json> got = take(*live);
        ASSERT_EQ(got.size(), 1u); // a live reader: only what came after it
        EXPECT_EQ(got[0]["seq"], 2);
    }
    EXPECT_FALSE(hub.watched());
    hub.publish("screen", "application", build);
    EXPECT_EQ(built, 3);
    EXPECT_EQ(hub.published(), 3u);
    // A reader that comes late gets the whole run, from the first event.
    auto late = hub.watch({}, {}, 0);
    std::vector<nlohmann::json> got = take(*late);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i]["seq"], i + 1);
        EXPECT_EQ(got[i]["n"], i + 1);
    }
    EXPECT_EQ(hub.journal().events, 3u);
    EXPECT_EQ(hub.journal().dropped, 0u);
}

TEST(EventHub, AReaderFromAMarkGetsTheEventsAfterIt) {
    struct Case {
        std::uint64_t after;
        std::vector<std::string> kinds;
        std::vector<int> seqs;
    };
    for (const Case &c : {Case{0, {}, {1, 2, 3, 4, 5}}, Case{2, {}, {3, 4, 5}}, Case{5, {}, {}},
                          Case{1, {"screen"}, {2, 4}}, Case{4, {"log"}, {5}}, Case{99, {}, {}}}) {
        SCOPED_TRACE(testing::Message() << "after " << c.after);
        Hub hub;
        for (int i = 1; i <= 5; ++i)
            hub.publish(i % 2 ? "log" : "screen", "core", [i] { return nlohmann::json{{"n", i}}; });
        auto w = hub.watch(c.kinds, {}, c.after);
        std::vector<int> seqs;
        for (const nlohmann::json &e : take(*w))
            seqs.push_back(e["seq"]);
        EXPECT_EQ(seqs, c.seqs);
        hub.publish("log", "core", [] { return nlohmann::json::object(); });
        hub.publish("screen", "core", [] { return nlohmann::json::object(); });
        std::vector<nlohmann::json> next = take(*w);
        // Then live, each kind as asked.
        EXPECT_EQ(next.size(), c.kinds.empty() ? 2u : 1u);
    }
}

TEST(EventHub, EventsCarrySeqTimeKindPieceAndFieldsInOrder) {
    Hub hub;
    auto all = hub.watch({}, {});
    // An empty set, as above, means every kind; this watcher gets only the two named. Numbers are
    // given by the hub and not per watcher, so it sees 2 and 3.
    auto screens = hub.watch({"screen", "link"}, {});
    double before = static_cast<double>(std::time(nullptr)) - 1;
    hub.publish("log", "core", [] { return nlohmann::json{{"line", "one"}}; });
    hub.publish("screen", "application", [] {
        return nlohmann::json{{"event", "shown"}, {"buttons", {"ok", "cancel"}}};
    });
    hub.publish("link", "deeplink", [] { return nlohmann::json::object(); });
    hub.publish("request", "requests", [] { return nlohmann::json{{"id", 7}}; });

    std::vector<nlohmann::json> got = take(*all);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["seq"], i + 1);
        EXPECT_GE(got[i]["time"].get<double>(), before);
    }
    // Comparing whole objects also proves that no other field is present. The time cannot be
    // predicted, so it is copied from the event itself.
    EXPECT_EQ(got[0], (nlohmann::json{{"seq", 1},
                                      {"time", got[0]["time"]},
                                      {"kind", "log"},
                                      {"piece", "core"},
                                      {"line", "one"}}));
    EXPECT_EQ(got[1]["buttons"], (nlohmann::json{"ok", "cancel"}));
    EXPECT_EQ(got[2],
              (nlohmann::json{
                  {"seq", 3}, {"time", got[2]["time"]}, {"kind", "link"}, {"piece", "deeplink"}}));
    EXPECT_EQ(got[3]["id"], 7);

    std::vector<nlohmann::json> only = take(*screens);
    ASSERT_EQ(only.size(), 2u);
    EXPECT_EQ(only[0]["seq"], 2);
    EXPECT_EQ(only[1]["seq"], 3);
    EXPECT_TRUE(take(*all).empty()); // taken once
}

// The journal keeps at most its bounds in events and in bytes, lets its oldest go first and
// counts them; a reader that comes after they went is told how many, and gets the newest in
// order.
TEST(EventHub, TheJournalLetsItsOldestGoAndAReaderIsToldHowMany) {
    struct Case {
        Limits limits;
        int published;
        std::size_t kept; // what the journal holds at the end
    };
    // Each event here is `"time":...,"kind":"log","piece":"core","n":N}`: 50 to 60 bytes, and
    // kRecordBytes for its keeping.
    const std::size_t each = 60 + kRecordBytes;
    for (Case c : {Case{{4, 1 << 20}, 10, 4}, Case{{1, 1 << 20}, 3, 1}, Case{{8, 1 << 20}, 8, 8},
                   Case{{1000, 3 * each}, 100, 3}, Case{{1000, 1}, 5, 1}}) {
        SCOPED_TRACE(testing::Message() << "limits " << c.limits.events << " events, "
                                        << c.limits.bytes << " bytes; " << c.published);
        Hub hub(c.limits);
        for (int i = 1; i <= c.published; ++i)
            hub.publish("log", "core", [i] { return nlohmann::json{{"n", i}}; });
        Hub::Journal j = hub.journal();
        EXPECT_EQ(j.events, c.kept);
        EXPECT_LE(j.bytes, std::max(c.limits.bytes, each));
        EXPECT_EQ(j.dropped, c.published - c.kept);
        EXPECT_EQ(j.last, std::uint64_t(c.published));
        EXPECT_EQ(j.first, c.published - c.kept + 1);

        auto w = hub.watch({}, {}, 0);
        std::vector<nlohmann::json> got = take(*w);
        const std::size_t lost = c.published - c.kept;
        std::size_t first = 0;
        if (lost > 0) {
            ASSERT_EQ(got.size(), c.kept + 1);
            EXPECT_EQ(got[0]["kind"], "dropped");
            EXPECT_EQ(got[0]["count"], lost);
            EXPECT_EQ(got[0]["seq"], lost + 1); // that of the first event kept
            first = 1;
        } else {
            ASSERT_EQ(got.size(), c.kept);
        }
        for (std::size_t i = first; i < got.size(); ++i)
            EXPECT_EQ(got[i]["n"], c.published - static_cast<int>(got.size() - i) + 1);
        // After the take, the count starts again.
        hub.publish("log", "core", [] { return nlohmann::json{{"n", 0}}; });
        std::vector<nlohmann::json> next = take(*w);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0]["seq"], c.published + 1);
    }
}

// A reader that falls behind while it reads loses what went from the journal meanwhile, told
// once; smaller bounds set later let the oldest go at once.
TEST(EventHub, AReaderThatFallsBehindTheJournalIsToldWhatItLost) {
    Hub hub(Limits{10, 1 << 20});
    auto w = hub.watch({}, {}, 0);
    for (int i = 1; i <= 5; ++i)
        hub.publish("log", "core", [i] { return nlohmann::json{{"n", i}}; });
    EXPECT_EQ(take(*w).size(), 5u);
    for (int i = 6; i <= 30; ++i)
        hub.publish("log", "core", [i] { return nlohmann::json{{"n", i}}; });
    std::vector<nlohmann::json> got = take(*w);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[0]["kind"], "dropped");
    EXPECT_EQ(got[0]["count"], 15); // 6 to 20
    EXPECT_EQ(got[1]["n"], 21);
    EXPECT_EQ(got.back()["n"], 30);

    hub.set_limits(Limits{3, 1 << 20});
    EXPECT_EQ(hub.journal().events, 3u);
    EXPECT_EQ(hub.journal().first, 28u);
    EXPECT_EQ(hub.journal().dropped, 27u);
}

// A take hands at most its batch; the next goes on where it stopped. A reader of one kind finds
// its event past a stretch of other kinds longer than one look under the lock.
TEST(EventHub, ATakeHandsABatchAndAReaderOfOneKindFindsItsEventFarAhead) {
    Hub hub;
    for (int i = 1; i <= 10; ++i)
        hub.publish("log", "core", [i] { return nlohmann::json{{"n", i}}; });
    auto w = hub.watch({}, {}, 0);
    std::string text;
    EXPECT_EQ(w->take(text, 4), 4u);
    EXPECT_EQ(w->take(text, 4), 4u);
    EXPECT_EQ(w->take(text, 4), 2u);
    EXPECT_EQ(w->take(text, 4), 0u);
    std::vector<nlohmann::json> got = lines_of(text);
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(got[i]["n"], i + 1);

    for (int i = 0; i < 20000; ++i)
        hub.publish("log", "core", [] { return nlohmann::json::object(); });
    hub.publish("store", "store", [] { return nlohmann::json{{"event", "transaction"}}; });
    auto store = hub.watch({"store"}, {}, 0);
    std::vector<nlohmann::json> found = take(*store);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["seq"], 20011);
    EXPECT_TRUE(take(*store).empty());
}

TEST(EventHub, WakesItsReaderOncePerTake) {
    Hub hub;
    int wakes = 0;
    // The callback has run by the time publish returns, so a plain counter is enough. It fires for
    // the first event into an empty queue and stays quiet for the next four, until a take empties
    // the queue and arms it again.
    auto w = hub.watch({}, [&] { ++wakes; });
    for (int i = 0; i < 5; ++i)
        hub.publish("log", "core", [] { return nlohmann::json::object(); });
    EXPECT_EQ(wakes, 1);
    std::string out;
    EXPECT_EQ(w->take(out), 5u);
    hub.publish("log", "core", [] { return nlohmann::json::object(); });
    EXPECT_EQ(wakes, 2);
}

// Publishers on several threads and watchers that read while they publish: each watcher
// sees increasing numbers, and what it saw plus what it was told it lost is all there was.
TEST(EventHub, ManyWatchersAndPublishersAtOnce) {
    for (std::size_t journal : {std::size_t(16), std::size_t(100000)}) {
        SCOPED_TRACE(testing::Message() << "a journal of " << journal << " events");
        Hub hub(Limits{journal, kJournalBytes});
        constexpr int kPublishers = 4;
        constexpr int kEach = 2000;
        struct Reader {
            std::unique_ptr<Watcher> watcher;
            std::uint64_t seen = 0, dropped = 0, last = 0;
            bool ordered = true;
            std::thread thread;
        };
        std::vector<Reader> readers(3);
        std::atomic<bool> done{false};
        for (std::size_t r = 0; r < readers.size(); ++r)
            readers[r].watcher = hub.watch({}, {});
        for (Reader &reader : readers)
            reader.thread = std::thread([&reader, &done] {
                auto drain = [&reader] {
                    std::string text;
                    std::size_t got = reader.watcher->take(text);
                    for (const nlohmann::json &e : lines_of(text)) {
                        std::uint64_t seq = e["seq"];
                        if (e["kind"] == "dropped") {
                            reader.dropped += e["count"].get<std::uint64_t>();
                            reader.ordered = reader.ordered && seq > reader.last;
                            continue;
                        }
                        reader.ordered = reader.ordered && seq > reader.last;
                        reader.last = seq;
                        ++reader.seen;
                    }
                    return got;
                };
                while (!done.load()) {
                    drain();
                    std::this_thread::yield();
                }
                while (drain() > 0) {
                }
            });
        std::vector<std::thread> publishers;
        for (int p = 0; p < kPublishers; ++p)
            publishers.emplace_back([&hub, p] {
                for (int i = 0; i < kEach; ++i)
                    hub.publish("log", "core", [&] { return nlohmann::json{{"p", p}, {"i", i}}; });
            });
        for (std::thread &t : publishers)
            t.join();
        done = true;
        for (Reader &reader : readers) {
            reader.thread.join();
            EXPECT_TRUE(reader.ordered);
            EXPECT_EQ(reader.seen + reader.dropped, std::uint64_t(kPublishers * kEach));
        }
        if (journal > std::size_t(kPublishers * kEach)) {
            for (Reader &reader : readers)
                EXPECT_EQ(reader.dropped, 0u); // room for everything: nothing lost
        }
        EXPECT_EQ(hub.published(), std::uint64_t(kPublishers * kEach));
    }
}

// A text written by a publisher itself is the JSON string nlohmann's writer makes of it, bytes
// that are not UTF-8 replaced.
TEST(EventHub, TextsAreWrittenAsJsonStrings) {
    const std::string cases[] = {
        "",
        "plain ascii 0123",
        "quote \" and backslash \\ and slash /",
        std::string("controls \n \t \r \x01 \x1f \0 \b \f end", 29),
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", // é, €, a four-byte one
        "cut \xe2\x82",                                    // a sequence cut short
        "cut \xf0\x9f\x8e in the middle",
        "\xff lone \x80 bytes \xc0\xaf overlong",
        "\xed\xa0\x80 a surrogate, \xf4\x90\x80\x80 past U+10FFFF",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(
            nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        std::string out;
        append_json_text(out, text);
        const std::string want =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(out, want);
        EXPECT_EQ(out.front(), '"');
    }
}

// The log voice: every line, service or plain, reaches the process's hub with its piece.
TEST(EventHub, EveryLogLineIsALogEvent) {
    test::LogCapture capture;
    // The watcher must exist before the lines are logged. This hub is shared by the whole process,
    // hence the filter on the one kind under test.
    auto w = Hub::shared().watch({"log"}, {});
    log_line("_Bool qodeeplink_initialize(void)", "qodeeplink initialized");
    log_plain("screen shown: %s", "test-screen");
    log_plain("something %d", 42);
    std::vector<nlohmann::json> got = take(*w);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> written = capture.lines();
    ASSERT_EQ(written.size(), 3u);
    // log_plain is given no piece, so it has to come from the text: "screen shown" belongs to the
    // application, and a line that matches nothing falls back to core. The first line gets its
    // piece from the service call it names.
    const char *pieces[] = {"deeplink", "application", "core"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i]["kind"], "log");
        EXPECT_EQ(got[i]["line"], written[i]);
        EXPECT_EQ(got[i]["piece"], pieces[i]);
    }
}

} // namespace
} // namespace trel::platform::events
