// The verb registry's sub-verb tables: the argument counts it checks, the usage and help it
// makes, and what a handler gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/control/verbs.hpp"

namespace trel::platform::control {
namespace {

// Each handler answers with its own name and the arguments it was given.
Handler echo(const std::string &who) {
    // The name is captured by value because the handler outlives the string passed in. For store
    // approve t1 it returns {"ran": "approve", "args": ["t1"]}, which the tests find under
    // "result" in the reply.
    return [who](const Args &args) { return nlohmann::json{{"ran", who}, {"args", args}}; };
}

// A new fixture is built for each test, so no test sees verbs another one added. Each row below
// gives a sub-verb's name, argument names, help text, handler and, where it has them, aliases. An
// empty name stands for the verb used without a sub-verb word.
struct VerbTable : ::testing::Test {
    Verbs verbs;

    void SetUp() override {
        // A verb of named sub-verbs, one with an alias, one taking any number of arguments.
        verbs.add({"store",
                   "the store",
                   {{"state", {}, "everything", echo("state"), {"status"}},
                    {"approve", {"ID"}, "approves", echo("approve")},
                    {"signin", {"ALIAS", "ID"}, "signs in", echo("signin")},
                    {"tag", {"NAME", "[MORE...]"}, "tags", echo("tag")}}});
        // A verb that shows itself alone and has sub-verbs too (`clock`, `network`).
        verbs.add({"clock",
                   "the clock",
                   {{"", {}, "shows it", echo("show"), {"state"}},
                    {"advance", {"DURATION"}, "moves it", echo("advance")}}});
        // A verb whose arguments come right after it, and one sub-verb word (`push`).
        verbs.add({"push",
                   "delivers",
                   {{"", {"PAYLOAD"}, "in the foreground", echo("foreground")},
                    {"--tap", {"PAYLOAD"}, "as a tap", echo("tap")}}});
        // A plain verb.
        verbs.add({"tap", "presses", {{"", {"KIND", "BUTTON"}, "", echo("tap")}}});
        verbs.add({"screens", "shows", {{"", {}, "", echo("screens")}}});
        verbs.add({"test-screen", "tries", {{"", {"[BUTTON...]"}, "", echo("test-screen")}}});
    }

    // Sends the request through handle as a JSON object, so choosing the sub-verb, checking the
    // counts and wrapping the reply are all exercised, not just the handler.
    nlohmann::json ask(const std::string &verb, const Args &args) {
        return verbs.handle({{"verb", verb}, {"args", args}});
    }
};

// The sub-verb word is taken off before the handler runs: store tag a b c gives it a, b and c. A
// named row wins over the unnamed one, so push --tap {} runs "tap" with {} alone, while push {}
// has no such word and keeps its argument. An alias runs the same handler as the name.
TEST_F(VerbTable, EachRequestReachesTheSubVerbItNamesWithTheArgumentsAfterIt) {
    struct Case {
        std::string verb;
        Args args;
        std::string ran;
        Args given;
    } cases[] = {
        {"store", {"state"}, "state", {}},
        {"store", {"status"}, "state", {}}, // the alias
        {"store", {"approve", "t1"}, "approve", {"t1"}},
        {"store", {"signin", "Ann", "p1"}, "signin", {"Ann", "p1"}},
        {"store", {"tag", "a"}, "tag", {"a"}},
        {"store", {"tag", "a", "b", "c"}, "tag", {"a", "b", "c"}},
        {"clock", {}, "show", {}},
        {"clock", {"state"}, "show", {}},
        {"clock", {"advance", "1d"}, "advance", {"1d"}},
        {"push", {"{}"}, "foreground", {"{}"}},
        {"push", {"--tap", "{}"}, "tap", {"{}"}},
        {"tap", {"consent-form", "accept"}, "tap", {"consent-form", "accept"}},
        {"screens", {}, "screens", {}},
        {"test-screen", {}, "test-screen", {}},
        {"test-screen", {"a", "b", "c"}, "test-screen", {"a", "b", "c"}},
    };
    for (const Case &c : cases) {
        nlohmann::json reply = ask(c.verb, c.args);
        std::string shown = c.verb + " " + nlohmann::json(c.args).dump();
        ASSERT_EQ(reply["ok"], true) << shown << ": " << reply.dump();
        EXPECT_EQ(reply["result"]["ran"], c.ran) << shown;
        // Converting the vector turns an empty list into an empty JSON array, which is what the
        // handler returns; a bare {} would be null and not equal.
        EXPECT_EQ(reply["result"]["args"], nlohmann::json(c.given)) << shown;
        EXPECT_TRUE(verbs.serves(c.verb, c.args)) << shown;
    }
}

// Three outcomes are told apart. A known sub-verb with a wrong count gets its own usage alone, a
// missing word gets the usage of the whole verb, and an unknown word is quoted ahead of that
// usage. The quoted word is escaped, so a line break in it shows as \n and the message stays one
// line.
TEST_F(VerbTable, BadCountsAndUnknownSubVerbsGetOneLineWithTheUsage) {
    // The rows appear in the order they were added, each with the verb in front; the alias
    // "status" is left out.
    const std::string store_usage =
        "usage: store state | store approve ID | store signin ALIAS ID | store tag NAME [MORE...]";
    struct Case {
        std::string verb;
        Args args;
        std::string error;
    } cases[] = {
        {"store", {}, store_usage},
        {"store", {"state", "x"}, "usage: store state"},
        {"store", {"approve"}, "usage: store approve ID"},
        {"store", {"approve", "a", "b"}, "usage: store approve ID"},
        {"store", {"signin", "Ann"}, "usage: store signin ALIAS ID"},
        {"store", {"tag"}, "usage: store tag NAME [MORE...]"},
        {"store", {"frobnicate"}, "store: unknown sub-verb \"frobnicate\"; " + store_usage},
        {"store", {"two\nlines"}, "store: unknown sub-verb \"two\\nlines\"; " + store_usage},
        {"clock",
         {"soon"},
         "clock: unknown sub-verb \"soon\"; usage: clock | clock advance DURATION"},
        {"clock", {"advance"}, "usage: clock advance DURATION"},
        {"push", {}, "usage: push PAYLOAD | push --tap PAYLOAD"},
        {"push",
         {"--later", "{}"},
         "push: unknown sub-verb \"--later\"; usage: push PAYLOAD | push --tap PAYLOAD"},
        {"push", {"--tap"}, "usage: push --tap PAYLOAD"},
        {"tap", {"consent-form"}, "usage: tap KIND BUTTON"},
        {"tap", {"a", "b", "c"}, "usage: tap KIND BUTTON"},
        {"screens", {"x"}, "usage: screens"},
    };
    for (const Case &c : cases) {
        nlohmann::json reply = ask(c.verb, c.args);
        std::string shown = c.verb + " " + nlohmann::json(c.args).dump();
        ASSERT_EQ(reply["ok"], false) << shown;
        EXPECT_EQ(reply["error"], c.error) << shown;
        EXPECT_TRUE(verbs.serves(c.verb, c.args)) << shown << ": it refuses it itself";
    }
    // A long word is cut in the message, which stays one line.
    std::string error = ask("store", {std::string(5000, 'x')})["error"];
    // The fixed text and the usage take 116 characters in the form checked above, so the 5000
    // letters must be cut to fewer than 284 for this to hold.
    EXPECT_LT(error.size(), 400u);
}

// Here the usage leaves out the verb's own name. For clock the unnamed row takes no arguments, so
// the sub-verb is shown as optional, in brackets; for push the unnamed row needs PAYLOAD, so the
// two forms stand side by side.
TEST_F(VerbTable, TheUsageAndTheHelpComeFromTheTable) {
    struct Case {
        std::string verb;
        std::string usage;
    } cases[] = {
        {"store", "state | approve ID | signin ALIAS ID | tag NAME [MORE...]"},
        {"clock", "[advance DURATION]"},
        {"push", "PAYLOAD | --tap PAYLOAD"},
        {"tap", "KIND BUTTON"},
        {"screens", ""},
        {"test-screen", "[BUTTON...]"},
    };
    for (const Case &c : cases) {
        nlohmann::json help = ask("help", {c.verb});
        ASSERT_EQ(help["ok"], true) << c.verb;
        EXPECT_EQ(help["result"]["usage"], c.usage) << c.verb;
    }
    nlohmann::json store = ask("help", {"store"})["result"];
    EXPECT_EQ(store["summary"], "the store");
    // Four rows, not five: the alias is listed within "state" and is no entry of its own.
    ASSERT_EQ(store["subverbs"].size(), 4u);
    EXPECT_EQ(store["subverbs"][0], (nlohmann::json{{"name", "state"},
                                                    {"args", nlohmann::json::array()},
                                                    {"help", "everything"},
                                                    {"aliases", {"status"}}}));
    EXPECT_EQ(store["subverbs"][2]["args"], (nlohmann::json{"ALIAS", "ID"}));
    // The list has every verb with its usage.
    nlohmann::json all = ask("help", {})["result"];
    // These are the six verbs of SetUp. "help" answers without being added there and is not
    // counted, so adding a verb to the fixture means changing this number.
    ASSERT_EQ(all.size(), 6u);
    // "store" was added first, yet "clock" leads the list: its order is not the order of adding.
    EXPECT_EQ(all[0]["verb"], "clock");
    EXPECT_EQ(all[0]["usage"], "[advance DURATION]");
}

// A plain name needs one argument, brackets make it optional, and dots lift the upper limit. Words
// inside brackets count one by one: KIND, BUTTON and [--after MS] need 2 at least and allow 2 + 2
// = 4 at most.
TEST(SubVerb, CountsComeFromTheArgumentNames) {
    struct Case {
        std::vector<std::string> args;
        std::size_t least, most;
    } cases[] = {
        {{}, 0, 0},
        {{"ID"}, 1, 1},
        {{"DEVICE", "SLOT", "TEXT"}, 3, 3},
        {{"NAME", "[VALUE]"}, 1, 2},
        {{"[BUTTON...]"}, 0, SubVerb::kAnyCount},
        {{"KIND", "BUTTON..."}, 2, SubVerb::kAnyCount},
        {{"KIND", "BUTTON", "[--after MS]"}, 2, 4},
    };
    for (const Case &c : cases) {
        // Only the constructor is under test, since it derives both counts from the names; the
        // handler is never run.
        SubVerb sub("x", c.args, "", echo("x"));
        EXPECT_EQ(sub.least, c.least) << nlohmann::json(c.args).dump();
        EXPECT_EQ(sub.most, c.most) << nlohmann::json(c.args).dump();
    }
}

TEST(FolderVerbs, AVerbOfSomeSubVerbsLeavesTheOthersToTrel) {
    Verbs verbs;
    Verb partial{"store", "the store", {{"state", {}, "the folder's", echo("state")}}};
    // With this flag, serves says yes only to requests that fit a row of the table; the verb added
    // next has the same row without the flag, for contrast.
    partial.others_need_trel = true;
    verbs.add(partial);
    verbs.add({"cloudstore", "the cloud", {{"state", {}, "the folder's", echo("state")}}});
    EXPECT_TRUE(verbs.serves("store", {"state"}));
    EXPECT_FALSE(verbs.serves("store", {"approve", "t1"}));
    // The sub-verb is known but the count is wrong, and that too is left to trel. Without the flag
    // the verb would claim the request and answer with its usage.
    EXPECT_FALSE(verbs.serves("store", {"state", "extra"}));
    // A verb that was never added is not served, whatever its arguments.
    EXPECT_FALSE(verbs.serves("clock", {}));
    // A whole verb answers a bad request itself, with its usage.
    EXPECT_TRUE(verbs.serves("cloudstore", {"frobnicate"}));
    EXPECT_EQ(verbs.handle({{"verb", "cloudstore"}, {"args", {"frobnicate"}}})["error"],
              "cloudstore: unknown sub-verb \"frobnicate\"; usage: cloudstore state");
}

} // namespace
} // namespace trel::platform::control
