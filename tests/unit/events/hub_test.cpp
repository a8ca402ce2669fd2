// The event hub: nothing built with nobody watching, order and numbering, the bounded queue
// that drops its oldest, many watchers and publishers at once, and the log voice's events.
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

TEST(EventHub, NothingIsBuiltWhileNobodyWatches) {
    Hub hub;
    int built = 0;
    auto build = [&] {
        ++built;
        return nlohmann::json{{"event", "shown"}};
    };
    hub.publish("screen", "application", build);
    EXPECT_FALSE(hub.watched());
    EXPECT_EQ(built, 0);
    EXPECT_EQ(hub.published(), 0u);
    {
        // The returned object is the subscription: watching lasts until it is destroyed at the end
        // of this block.
        auto w = hub.watch({}, {});
        EXPECT_TRUE(hub.watched());
        hub.publish("screen", "application", build);
        EXPECT_EQ(built, 1);
    }
    // The watcher left: nothing is built again.
    EXPECT_FALSE(hub.watched());
    hub.publish("screen", "application", build);
    EXPECT_EQ(built, 1);
    // Numbering skips what nobody watched: of three publish calls, only the one made inside the
    // block counts.
    EXPECT_EQ(hub.published(), 1u);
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

TEST(EventHub, AWatcherThatFallsBehindLosesItsOldestAndIsToldHowMany) {
    struct Case {
        std::size_t capacity;
        int published;
    };
    // With capacity 4 and 10 published, 6 are lost and 7 to 10 are kept, so the take gives five
    // lines: a "dropped" notice with count 6 and seq 7, then the four events. Capacity 8 with 8
    // published is the edge where the queue is full but nothing is lost.
    for (Case c : {Case{4, 10}, Case{1, 3}, Case{8, 8}, Case{3, 100}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.published);
        Hub hub;
        auto w = hub.watch({}, {}, c.capacity);
        for (int i = 1; i <= c.published; ++i)
            hub.publish("log", "core", [i] { return nlohmann::json{{"n", i}}; });
        std::vector<nlohmann::json> got = take(*w);
        int lost = c.published - static_cast<int>(c.capacity);
        std::size_t first = 0;
        if (lost > 0) {
            // The notice comes on top of the capacity and takes no place from a kept event.
            ASSERT_EQ(got.size(), c.capacity + 1);
            EXPECT_EQ(got[0]["kind"], "dropped");
            EXPECT_EQ(got[0]["count"], lost);
            EXPECT_EQ(got[0]["seq"], lost + 1); // that of the first event kept
            first = 1;
        } else {
            ASSERT_EQ(got.size(), static_cast<std::size_t>(c.published));
        }
        // What is kept is the newest, in order.
        for (std::size_t i = first; i < got.size(); ++i)
            EXPECT_EQ(got[i]["n"], c.published - static_cast<int>(got.size() - i) + 1);
        // After the take, the count starts again.
        hub.publish("log", "core", [] { return nlohmann::json{{"n", 0}}; });
        std::vector<nlohmann::json> next = take(*w);
        ASSERT_EQ(next.size(), 1u);
        // The notice used up no number of its own, so the next event follows the last published
        // one: 11 after 10.
        EXPECT_EQ(next[0]["seq"], c.published + 1);
    }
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
    Hub hub;
    constexpr int kPublishers = 4;
    constexpr int kEach = 2000;
    // The counters need no lock: only the reader's own thread writes them, and the test reads them
    // after joining it.
    struct Reader {
        std::unique_ptr<Watcher> watcher;
        std::uint64_t seen = 0, dropped = 0, last = 0;
        bool ordered = true;
        std::thread thread;
    };
    // Sized once and never grown, because each thread holds a reference to its element and a
    // reallocation would leave it dangling.
    std::vector<Reader> readers(3);
    std::atomic<bool> done{false};
    // All watchers exist before the first publish, so each is owed all 8000 events. The first,
    // with room for 16, may lose some; the others have room for all of them.
    for (std::size_t r = 0; r < readers.size(); ++r)
        readers[r].watcher = hub.watch({}, {}, r == 0 ? 16 : 100000);
    for (Reader &reader : readers)
        reader.thread = std::thread([&reader, &done] {
            auto drain = [&reader] {
                std::string text;
                reader.watcher->take(text);
                for (const nlohmann::json &e : lines_of(text)) {
                    std::uint64_t seq = e["seq"];
                    if (e["kind"] == "dropped") {
                        reader.dropped += e["count"].get<std::uint64_t>();
                        // The notice carries the number of the first event kept, so last must not
                        // move here. If a notice with seq 7 set it to 7, the event 7 that follows
                        // would fail the strict comparison.
                        reader.ordered = reader.ordered && seq > reader.last;
                        continue;
                    }
                    reader.ordered = reader.ordered && seq > reader.last;
                    reader.last = seq;
                    ++reader.seen;
                }
            };
            while (!done.load()) {
                drain();
                std::this_thread::yield();
            }
            // One more drain after done is seen, for events published between the last pass of the
            // loop and the flag. Without it the totals could fall short.
            drain();
        });
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p)
        publishers.emplace_back([&hub, p] {
            for (int i = 0; i < kEach; ++i)
                hub.publish("log", "core", [&] { return nlohmann::json{{"p", p}, {"i", i}}; });
        });
    for (std::thread &t : publishers)
        t.join();
    // Set only after every publisher has been joined, so a reader that sees it knows that no
    // further event can come.
    done = true;
    for (Reader &reader : readers) {
        reader.thread.join();
        EXPECT_TRUE(reader.ordered);
        EXPECT_EQ(reader.seen + reader.dropped, std::uint64_t(kPublishers * kEach));
    }
    EXPECT_EQ(readers[1].dropped, 0u); // room for everything: nothing lost
    EXPECT_EQ(hub.published(), std::uint64_t(kPublishers * kEach));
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
