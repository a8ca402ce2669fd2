// The one guard at the C boundary: an exported function whose body throws logs one line
// with its own signature text and answers its neutral value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/common/guard.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Makes each C function in a table fail on purpose and checks what its caller and the log get. A
// Row holds a function's name, its signature text and a closure that calls it and judges the
// answer. The first test arms one throw, runs one closure and reads the captured log, row by row.
// The second holds the table against the API list in both directions, so a returning function
// added to the list needs a row here. The last calls the guard directly with bodies that throw or
// return.
const char kFailed[] = "failed: a failure that a test asked for";

// An argument of each kind: what a script would pass. The guard throws before a body's first
// step, so none is read unless a body runs unguarded (and then the test fails anyway).
const char *sample_text(api::Param kind) {
    switch (kind) {
    case api::Param::text:
        return "text";
    case api::Param::url:
        return "https://127.0.0.1/";
    case api::Param::header_block:
        return "Accept: text/plain\n";
    case api::Param::service_key:
        return "key";
    case api::Param::service_value:
        return "value";
    case api::Param::slot:
        return "slot_0";
    case api::Param::slot_list:
        return "slot_0,slot_1";
    case api::Param::slot_text:
        return "save";
    case api::Param::product:
        return "p1";
    case api::Param::product_list:
        return "p1;p2";
    case api::Param::amount:
        return "0.99";
    case api::Param::locale:
        return "en_US@currency=USD";
    case api::Param::achievement:
        return "achievement";
    case api::Param::leaderboard:
        return "board";
    case api::Param::ad_type:
        return "rewarded";
    case api::Param::geography:
        return "eea";
    case api::Param::test_device:
        return "device";
    case api::Param::event_name:
        return "level_up";
    case api::Param::event_key:
        return "level";
    case api::Param::event_value:
        return "3";
    case api::Param::config_key:
        return "key";
    case api::Param::dynamic_link:
        return "game://x?deep_link_id=https://example.com/";
    case api::Param::url_filter:
        return "trel";
    case api::Param::id:
    case api::Param::number:
    case api::Param::flag:
    case api::Param::buffer:
    case api::Param::capacity:
    case api::Param::length:
        break;
    }
    return nullptr;
}

constexpr size_t kLengthBefore = 77;

// One call's arguments, by parameter type and kind; a length pointer points at `length`.
template <class A> A sample(api::Param kind, size_t &length) {
    if constexpr (std::is_same_v<A, const char *>) {
        return sample_text(kind);
    } else if constexpr (std::is_same_v<A, int>) {
        return kind == api::Param::id ? 1 : 10;
    } else if constexpr (std::is_same_v<A, bool>) {
        return true;
    } else {
        static_assert(std::is_same_v<A, size_t *>, "a parameter type without a sample here");
        return &length;
    }
}

// The answer against the list's neutral answer, by its type: equal, and a text the same text
// (never null).
template <class R> AssertionResult same_answer(R answer, R neutral) {
    if constexpr (std::is_same_v<R, const char *> || std::is_same_v<R, const void *>) {
        const char *got = static_cast<const char *>(answer);
        const char *want = static_cast<const char *>(neutral);
        if (!got)
            return AssertionFailure() << "null, the list says \"" << want << '"';
        if (std::strcmp(got, want) != 0)
            return AssertionFailure() << '"' << got << "\", the list says \"" << want << '"';
        return AssertionSuccess();
    } else {
        if (answer == neutral)
            return AssertionSuccess();
        return AssertionFailure() << answer << ", the list says " << neutral;
    }
}

// The name and signature are not owned: they point at string literals and at the api::sig texts,
// which outlive the table.
struct Row {
    std::string_view name;
    const char *signature;
    std::function<AssertionResult()> callGivesNeutral;
};

// An out-buffer query: the neutral text copied out, every byte after it NUL, and its length.
Row out_buffer_row(std::string_view name, size_t (*fn)(char *, size_t) noexcept,
                   const api::Guarded<size_t(char *, size_t)> &guard) {
    return {name, guard.signature, [=]() -> AssertionResult {
                char buffer[8];
                std::fill(std::begin(buffer), std::end(buffer), '#');
                size_t n = fn(buffer, sizeof buffer);
                std::string_view want = guard.neutral;
                if (n != want.size())
                    return AssertionFailure()
                           << "length " << n << ", the list's text has " << want.size();
                if (std::string_view(buffer, n) != want)
                    return AssertionFailure() << "the buffer does not hold the list's text";
                for (size_t i = n; i < sizeof buffer; ++i)
                    if (buffer[i] != '\0')
                        return AssertionFailure() << "the buffer is not cleared after the text";
                return AssertionSuccess();
            }};
}

// A row that calls `fn` with an argument of each of its parameters' kinds and holds its answer
// to the list's neutral answer; a length it was given stays as it was.
template <class R, class... A, std::size_t N>
Row row(std::string_view name, R (*fn)(A...) noexcept, const api::Guarded<R(A...)> &guard,
        const std::array<api::Param, N> &kinds) {
    if constexpr (api::is_out_buffer<R(A...)>) {
        return out_buffer_row(name, fn, guard);
    } else {
        return {name, guard.signature, [=]() -> AssertionResult {
                    size_t length = kLengthBefore;
                    auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
                        return fn(sample<A>(kinds[I], length)...);
                    };
                    AssertionResult r = AssertionSuccess();
                    if constexpr (std::is_void_v<R>)
                        call(std::index_sequence_for<A...>{});
                    else
                        r = same_answer<R>(call(std::index_sequence_for<A...>{}), guard.neutral);
                    if (r && length != kLengthBefore)
                        return AssertionFailure() << "the length became " << length;
                    return r;
                }};
    }
}

// A row for every function of the API list that returns, in the list's order.
std::vector<Row> rows() {
    std::vector<Row> out;
#define TREL_API(R, name, P, outcome, neutral, kinds)                                              \
    if (api::Outcome::outcome == api::Outcome::returns)                                            \
        out.push_back(row(#name, &name, api::fn::name, api::params::name));
#include "api/trel_api.def"
#undef TREL_API
    return out;
}

TEST(Guard, EveryExportedFunctionLogsItsSignatureAndAnswersNeutrallyWhenItsBodyThrows) {
    for (const Row &r : rows()) {
        // A new capture for each row, so the counts below start at zero and a line from one row
        // can't be charged to the next.
        test::LogCapture logs;
        // Arms a single throw, so it belongs directly before the call; another guarded call in
        // between would use it up.
        guard_throw_next_for_testing();
        EXPECT_TRUE(r.callGivesNeutral()) << r.name;
        // Together with the next check this pins the log down: one line matches and one line
        // exists, so the matching line is the whole output.
        EXPECT_EQ(logs.count(r.signature, kFailed), 1) << r.name << "\n" << logs.text();
        EXPECT_EQ(logs.lines().size(), 1u) << r.name << "\n" << logs.text();
    }
}

// The rows are made from the list: one for every function that returns, none for one that ends
// the process (the crash tests run it in a process of its own), each under its own signature.
TEST(Guard, TheTableHoldsEveryFunctionThatReturns) {
    std::vector<Row> table = rows();
    std::set<std::string_view> inTable;
    for (const Row &r : table) {
        EXPECT_TRUE(inTable.insert(r.name).second) << r.name << " has two rows";
        auto listed = std::find_if(api::entries.begin(), api::entries.end(),
                                   [&](const api::Entry &e) { return e.name == r.name; });
        ASSERT_NE(listed, api::entries.end()) << r.name << " has a row but is not listed";
        EXPECT_EQ(listed->outcome, api::Outcome::returns) << r.name << " ends the process";
        EXPECT_EQ(std::string_view(r.signature), listed->signature) << r.name;
    }
    for (const api::Entry &e : api::entries) {
        if (e.outcome == api::Outcome::returns) {
            EXPECT_TRUE(inTable.count(e.name)) << e.name << " has no row";
        }
    }
}

// The list's neutral answers are the interface's: false, -1 in place of an id or a code (0
// for a status or a time that has its own "none"), the empty text (never null), 0.0 for a
// time; a function that ends the process has no answer.
TEST(Guard, TheListsNeutralAnswersAreTheInterfacesOwn) {
    const std::set<std::string_view> kInterfaces = {"false", "-1", "0", "0.0", "\"\"", "nothing"};
    for (const api::Entry &e : api::entries) {
        EXPECT_TRUE(kInterfaces.count(e.neutral)) << e.name << ": " << e.neutral;
        if (e.outcome == api::Outcome::ends_process) {
            EXPECT_EQ(e.neutral, "nothing") << e.name;
        }
    }
    // The few that answer 0, not -1: each says what 0 means in its own terms.
    std::set<std::string_view> zero;
    for (const api::Entry &e : api::entries)
        if (e.neutral == "0")
            zero.insert(e.name);
    EXPECT_EQ(zero, (std::set<std::string_view>{"gkw_get_status",                   // not signed in
                                                "qodeeplink_get_deep_link_epoch"})) // no link
        << "a new function answering 0 on a failure: say here why it is not -1";
}

TEST(Guard, TheLineNamesWhatWasThrown) {
    // A null message marks a body that returns normally.
    struct Case {
        std::function<int()> body;
        const char *message;
    } cases[] = {
        {[]() -> int { throw std::length_error("too long"); }, "failed: too long"},
        {[]() -> int { throw 42; }, "failed: an exception of unknown type"},
        {[] { return 7; }, nullptr},
    };
    for (const Case &c : cases) {
        test::LogCapture logs;
        // The fallback is -1 and the good body returns 7, so the answer alone tells which path was
        // taken.
        int answer = guarded("int f(void)", -1, c.body);
        if (c.message) {
            EXPECT_EQ(answer, -1);
            EXPECT_EQ(logs.count("int f(void)", c.message), 1) << logs.text();
        } else {
            EXPECT_EQ(answer, 7);
            // A body that succeeds passes its result through and logs nothing.
            EXPECT_TRUE(logs.lines().empty()) << logs.text();
        }
    }
}

} // namespace
} // namespace trel
