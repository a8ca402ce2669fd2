// What `trelctl wait` takes (a registered kind, its fields, FIELD=VALUE words) and how it
// matches an event: each field by its dotted name, equal as text.
#include <gtest/gtest.h>

#include "tools/trelctl/event_commands.hpp"

namespace trelctl {
namespace {

// Checks the two halves of waiting for an event separately, with tables of cases and no device.
// parse_match turns the command's words into an EventMatch, or into a refusal with a status and a
// reason; event_matches then decides whether an event's JSON fits such a match. The second test
// builds its EventMatch values directly, so its results don't depend on parsing.
TEST(Wait, TheWordsAreReadAgainstTheRegisteredKindsAndFields) {
    struct Case {
        std::vector<std::string> words;
        // Refusals come in two sorts: 2 for words of the wrong shape, such as "state" without "=",
        // and 1 for well-formed words that name an unknown kind or field.
        int status;       // 0: taken
        std::string said; // the match's text, or part of the refusal
    };
    // The event in KIND.EVENT turns into an ordinary field placed first, so "store.transaction"
    // reads event=transaction. A word splits at its first "=", so "text=a=b" has the value "a=b",
    // and an empty value is allowed. Of a dotted name the first part must be registered:
    // "parameters.level" is taken, while "stat.x" is refused for "stat".
    const Case cases[] = {
        {{"store.transaction", "state=purchased", "product=com.example.gems"},
         0,
         "store event with event=transaction state=purchased product=com.example.gems"},
        {{"print", "text=granted 100 gems"}, 0, "print event with text=granted 100 gems"},
        {{"print", "text="}, 0, "print event with text="},
        {{"print", "text=a=b"}, 0, "print event with text=a=b"},
        {{"backend.logged", "parameters.level=3"},
         0,
         "backend event with event=logged "
         "parameters.level=3"},
        {{"log"}, 0, "log event"},
        {{"request", "seq=4", "piece=requests"}, 0, "request event with seq=4 piece=requests"},
        {{}, 2, "needs the KIND"},
        {{"stor"}, 1, "unknown kind \"stor\": no piece publishes it (kinds: ads, backend"},
        {{"print.said"}, 1, "the print events have no event field"},
        {{"store."}, 2, "\"store.\" is not KIND or KIND.EVENT"},
        {{"store", "state"}, 2, "\"state\" is not FIELD=VALUE"},
        {{"store", "=x"}, 2, "\"=x\" is not FIELD=VALUE"},
        {{"store", "a..b=x"}, 2, "\"a..b=x\" is not FIELD=VALUE"},
        {{"store", ".state=x"}, 2, "is not FIELD=VALUE"},
        {{"store", "stat=purchased"}, 1, "the store events have no field \"stat\" (fields: seq, "},
        {{"store", "stat.x=1"}, 1, "no field \"stat\""},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words)
            words += w + " ";
        SCOPED_TRACE(words);
        std::string why;
        int status = 0;
        std::optional<EventMatch> match = parse_match(c.words, why, status);
        if (c.status == 0) {
            // Stops here on an unexpected refusal, since the next line dereferences the optional.
            ASSERT_TRUE(match) << why;
            EXPECT_EQ(match->text(), c.said);
        } else {
            EXPECT_FALSE(match);
            EXPECT_EQ(status, c.status);
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
        }
    }
}

TEST(Wait, AnEventMatchesByEachFieldAsText) {
    // The value types matter to the cases: seq is an integer, date a fraction, id a string of
    // digits, and finished and error are a boolean and a null.
    const nlohmann::json event = nlohmann::json::parse(R"({
        "seq": 12, "time": 1765753677.123, "kind": "store", "piece": "store",
        "event": "transaction", "id": "1000000001", "product": "com.example.gems",
        "state": "purchased", "finished": false, "error": null, "date": 1765753677.5,
        "waiting": [{"product": "com.example.gems", "list": "purchased"}],
        "products": ["a", "b"], "nested": {"deeper": {"count": 3}}
    })");
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        bool matches;
    };
    // Strings compare by their bare content and other values by their compact JSON text, so 12
    // equals "12" but not "12.0", and false equals "false" but not "0". A numeric part of a name
    // indexes an array: waiting.0 exists, while waiting.1 is past the end and waiting.x is no
    // index. A missing field does not equal empty text, and one failing field is enough to reject
    // the event.
    const Case cases[] = {
        {{}, true},
        {{{"event", "transaction"}, {"state", "purchased"}}, true},
        {{{"state", "deferred"}}, false},
        {{{"seq", "12"}}, true},
        {{{"seq", "12.0"}}, false},
        {{{"finished", "false"}}, true},
        {{{"finished", "0"}}, false},
        {{{"error", "null"}}, true},
        {{{"date", "1765753677.5"}}, true},
        {{{"id", "1000000001"}}, true},
        {{{"waiting.0.product", "com.example.gems"}}, true},
        {{{"waiting.1.product", "com.example.gems"}}, false},
        {{{"waiting.x.product", "com.example.gems"}}, false},
        {{{"products.1", "b"}}, true},
        {{{"products", R"(["a","b"])"}}, true},
        {{{"nested.deeper.count", "3"}}, true},
        {{{"nested.deeper", R"({"count":3})"}}, true},
        {{{"nested.deeper.count.more", "3"}}, false},
        {{{"missing", ""}}, false},
        {{{"product", "com.example.gems"}, {"state", "failed"}}, false},
    };
    for (const Case &c : cases) {
        EventMatch match{"store", c.fields};
        SCOPED_TRACE(match.text());
        EXPECT_EQ(event_matches(match, event), c.matches);
    }
    EventMatch other{"ads", {}};
    EXPECT_FALSE(event_matches(other, event)); // another kind
    // An event that is not an object is no match, even when no fields are asked for.
    EXPECT_FALSE(event_matches(EventMatch{"store", {}}, nlohmann::json::array()));
}

} // namespace
} // namespace trelctl
