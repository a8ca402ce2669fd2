// The one guard at the C boundary: an exported function whose body throws logs one line
// with its own signature text and answers its neutral value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

// The neutral answers of the interface: false, -1 in place of an id or a code, the empty
// text (never null), 0 for a time.
AssertionResult neutral(bool r) {
    return r ? AssertionFailure() << "true" : AssertionSuccess();
}
// Overload resolution on the result type picks the check. An int function whose neutral answer is
// 0 can't use this one and needs a handwritten row.
AssertionResult neutral(int r) {
    return r == -1 ? AssertionSuccess() : AssertionFailure() << r;
}
AssertionResult neutral(double r) {
    return r == 0.0 ? AssertionSuccess() : AssertionFailure() << r;
}
AssertionResult neutral(const char *r) {
    // Null has to be ruled out before the dereference below, and it counts as a wrong answer, not
    // as an empty text.
    if (!r)
        return AssertionFailure() << "null";
    return *r ? AssertionFailure() << '"' << r << '"' : AssertionSuccess();
}

// The name and signature are not owned: they point at string literals and at the api::sig texts,
// which outlive the table.
struct Row {
    std::string_view name;
    const char *signature;
    std::function<AssertionResult()> callGivesNeutral;
};

// A row that calls `fn` with `args` and checks its answer by its result type.
template <class R, class... P, class... A>
Row row(std::string_view name, const char *signature, R (*fn)(P...) noexcept, A... args) {
    // Captures by value, because the closure runs long after this function has returned and its
    // parameters are gone.
    return {name, signature, [=]() -> AssertionResult {
                // A void function has no answer to judge, so its row passes here and the log
                // checks of the test do the work.
                if constexpr (std::is_void_v<R>) {
                    fn(args...);
                    return AssertionSuccess();
                } else {
                    return neutral(fn(args...));
                }
            }};
}

// An out-buffer query: the empty text, so every byte NUL and the length 0.
Row out_buffer_row(std::string_view name, const char *signature, size_t (*fn)(char *, size_t)) {
    return {name, signature, [=]() -> AssertionResult {
                char buffer[8];
                // Filled with a visible byte first, so that a function which leaves the buffer
                // untouched fails instead of passing by luck.
                std::fill(std::begin(buffer), std::end(buffer), '#');
                size_t n = fn(buffer, sizeof buffer);
                if (n != 0)
                    return AssertionFailure() << "length " << n;
                // Looks at all 8 bytes, not just the first: a lone terminator in front of leftover
                // '#' bytes is a failure.
                for (char c : buffer)
                    if (c != '\0')
                        return AssertionFailure() << "the buffer is not cleared";
                return AssertionSuccess();
            }};
}

// One identifier gives the name text, the signature constant and the function pointer, so the
// three can't drift apart. The ## drops the comma when a function takes no arguments.
#define ROW(name, ...) row(#name, api::sig::name.c_str(), &name, ##__VA_ARGS__)
#define OUT_BUFFER_ROW(name) out_buffer_row(#name, api::sig::name.c_str(), &name)
// Expands to two rows of the table. With qofb it names qofb_get_request_status and
// qofb_delete_request, each called with id 1.
#define REQUEST_ROWS(prefix) ROW(prefix##_get_request_status, 1), ROW(prefix##_delete_request, 1)

// Builds a new table on each call. The arguments are merely plausible: the armed throw is expected
// to strike before they matter.
std::vector<Row> rows() {
    return {
        ROW(trel_init_ios),
        OUT_BUFFER_ROW(trel_get_current_locale),
        OUT_BUFFER_ROW(trel_get_device_model),
        OUT_BUFFER_ROW(trel_get_nsuserdefaults_data),

        ROW(qohttps_init_service), // false: a failure it swallowed is not a success
        ROW(qohttps_create_request_https, "", "https://127.0.0.1/", ""),
        ROW(qohttps_get_https_response_code, 1),
        ROW(qohttps_get_https_response_headers, 1),
        {"qohttps_get_https_response_data", api::sig::qohttps_get_https_response_data.c_str(),
         []() -> AssertionResult {
             // A marker value: the failing call must leave the caller's length alone, so 77 has to
             // come back unchanged.
             size_t length = 77;
             // The cast selects the text check, which wants a pointer that is not null and leads
             // to an empty text.
             AssertionResult r =
                 neutral(static_cast<const char *>(qohttps_get_https_response_data(1, &length)));
             // A failed text check is returned as it is; the length is looked at only when the
             // text was right.
             if (r && length != 77)
                 return AssertionFailure() << "the length became " << length;
             return r;
         }},
        ROW(qohttps_delete_https_response, 1),
        REQUEST_ROWS(qohttps),

        ROW(qocloud_initialize),
        ROW(qocloud_shutdown),
        ROW(qocloud_get_status),
        ROW(qocloud_do_signin),
        ROW(qocloud_do_signout),
        ROW(qocloud_get_cached_file, "slot_0"),
        ROW(qocloud_create_request_delete_file, "slot_0"),
        ROW(qocloud_create_request_push_slot, "slot_0", 0, "text", false),
        ROW(qocloud_create_request_sync_slots, "slot_0", ""),
        ROW(qocloud_get_last_sync),
        REQUEST_ROWS(qocloud),

        ROW(qodeeplink_initialize),
        ROW(qodeeplink_shutdown),
        ROW(qodeeplink_get_status),
        ROW(qodeeplink_set_url_filter, "trel"),
        ROW(qodeeplink_get_deep_link),
        {"qodeeplink_get_deep_link_epoch", api::sig::qodeeplink_get_deep_link_epoch.c_str(),
         []() -> AssertionResult { // 0, as before any link
             // Written by hand because ROW would demand -1 from a function that returns int.
             int epoch = qodeeplink_get_deep_link_epoch();
             return epoch == 0 ? AssertionSuccess() : AssertionFailure() << epoch;
         }},

        ROW(gkw_initialize),
        ROW(gkw_shutdown),
        {"gkw_get_status", api::sig::gkw_get_status.c_str(),
         []() -> AssertionResult { // 0: not signed in
             // Also by hand: the neutral status here is 0, where the int check would want -1.
             int status = gkw_get_status();
             return status == 0 ? AssertionSuccess() : AssertionFailure() << status;
         }},
        ROW(gkw_ach_unlock, "achievement"),
        ROW(gkw_ach_reset_all),
        ROW(gkw_ach_get_cached),
        ROW(gkw_create_request_ach_sync),
        ROW(gkw_ach_show),
        ROW(gkw_lb_submit_score, "board", 10),
        ROW(gkw_lb_show_board, "board"),

        ROW(qofb_initialize),
        ROW(qofb_set_service_param, "firebase_rc_debug_on", "true"),
        ROW(qofb_cr_set_collection, true),
        ROW(qofb_a_init_service),
        ROW(qofb_a_log_analytics_event, "level_up", "level", "3"),
        ROW(qofb_m_init_service),
        ROW(qofb_m_get_messaging_token),
        ROW(qofb_rc_init_service),
        ROW(qofb_rc_create_request_sync_remote_config),
        ROW(qofb_rc_get_remote_config_keys),
        ROW(qofb_rc_get_remote_config_string, "key"),
        ROW(qofb_dl_init_service),
        ROW(qofb_dl_get_deep_link),
        ROW(qofb_dl_check_link, "game://x?deep_link_id=https://example.com/"),

        REQUEST_ROWS(gkw),
        REQUEST_ROWS(qofb),
        ROW(qoadmob_set_service_param, "admob_unitid", "ca-app-pub-1/2"),
        ROW(qoadmob_init_service), // false: a failure it swallowed is not a start
        ROW(qoadmob_cache_video_ad, "rewarded"),
        ROW(qoadmob_has_video_ad, "interstitial"),
        ROW(qoadmob_create_request_show_video_ad, "rewarded"),
        REQUEST_ROWS(qoadmob),
        ROW(qogump_set_service_param, "key", "value"),
        ROW(qogump_init_service), // false: a failure it swallowed is not a success
        ROW(qogump_get_consent_status),
        ROW(qogump_create_request_sync_consent_status),
        ROW(qogump_create_request_show_consent_form),
        ROW(qogump_create_request_show_consent_options),
        ROW(qogump_reset_consent_status),
        ROW(qogump_add_consent_test_device, "device"),
        ROW(qogump_add_consent_test_geography, "eea"),
        REQUEST_ROWS(qogump),
        ROW(skw_set_service_param, "key", "value"),
        ROW(skw_initialize),
        ROW(skw_shutdown),
        ROW(skw_get_status),
        ROW(skw_can_make_payments),
        ROW(skw_create_request_sync_products, "p1;p2"),
        ROW(skw_create_request_purchase_product, "p1"),
        ROW(skw_create_request_restore_purchases),
        ROW(skw_get_formatted_currency, "0.99", "en_US@currency=USD"),
        ROW(skw_get_cached_products),
        ROW(skw_pop_purchased_skus),
        ROW(skw_request_review),
        REQUEST_ROWS(skw),
    };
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

// A function that ends the process has no neutral answer to check here (the crash tests run
// it in a process of its own); every other function of the list has its row.
TEST(Guard, TheTableHoldsEveryFunctionThatReturns) {
    // The views stay valid after the temporary table is destroyed, since they refer to string
    // literals and not to the rows.
    std::set<std::string_view> inTable;
    for (const Row &r : rows())
        inTable.insert(r.name);
    std::set<std::string_view> returning;
    for (const api::Entry &e : api::entries)
        if (e.outcome == api::Outcome::returns)
            returning.insert(e.name);
    // This direction finds a listed function without a row; the loop after it finds a row whose
    // function left the list or no longer returns.
    for (std::string_view name : returning)
        EXPECT_TRUE(inTable.count(name)) << name << " has no row";
    for (std::string_view name : inTable)
        EXPECT_TRUE(returning.count(name))
            << name << " has a row but is not a function that returns";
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
