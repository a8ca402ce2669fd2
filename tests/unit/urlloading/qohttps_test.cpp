// Qohttps over the fake URL session: what is sent, what is stored, what the getters give.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/trel_api_list.hpp"
#include "platform/core/log.hpp"
#include "platform/events/events.hpp"
#include "platform/urlloading/fake_url_session.hpp"
#include "services/qohttps/Qohttps.hpp"
#include "support/test_support.hpp"

namespace trel {
namespace {

using platform::HeaderFields;

// Declared in this order so that the session's leftover handlers find the registry alive
// and their log lines go to the capture.
struct QohttpsTest : ::testing::Test {
    test::LogCapture log;
    QoRequestManager registry;
    platform::FakeUrlSession session;
    Qohttps https{session, registry};

    // Reads a stored body as a string, zeros included, because the length decides where it ends.
    // Use it only for an id that has a response: otherwise the getter leaves the length as the
    // caller set it, and the copy would run past the empty string it returns.
    std::string body(int id, size_t *length) {
        // This call has to come before the length is read, since it is what fills it in.
        const void *p = https.responseData(id, length);
        return std::string(static_cast<const char *>(p), *length);
    }
};

// Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 and 256 share no factor, each run
// of 256 bytes holds every value once, which covers zeros and bytes above 127.
std::string binary_body(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7) % 256); // every 256th byte is a zero
    return out;
}

// A line is cut at its first colon, so "12:30:00" stays whole, and blanks around name and value
// go, Unicode ones included, while inner blanks stay. A carriage return is not a blank here and
// remains in the value. A later line of the same name in another case replaces both the spelling
// and the value, and bytes that are not valid UTF-8 pass through unchanged.
TEST(HeaderBlock, EachLineWithAColonSetsOneField) {
    struct Case {
        const char *block;
        HeaderFields fields;
    } cases[] = {
        {"Accept: text/plain", {{"Accept", "text/plain"}}},
        {" \tX-Name \t:\t value with  inner  spaces \t", {{"X-Name", "value with  inner  spaces"}}},
        {"X-Time: 12:30:00", {{"X-Time", "12:30:00"}}},
        {"no colon here\n\nX-A: 1\n", {{"X-A", "1"}}},
        {"X-A: 1\nX-B: 2\nx-a: 3", {{"x-a", "3"}, {"X-B", "2"}}},
        {"X-A: 1\r\nX-B:2\r\n", {{"X-A", "1\r"}, {"X-B", "2\r"}}},
        {"X-Empty:", {{"X-Empty", ""}}},
        {"\xC2\xA0X-U\xE3\x80\x80:\xE2\x80\x80v\xE2\x80\xAF\xC2\xA0", {{"X-U", "v"}}},
        {"X-Bytes: \xFF\xC2", {{"X-Bytes", "\xFF\xC2"}}},
        {"", {}},
    };
    for (const Case &c : cases) {
        // A fresh request for each case, because the block is added to whatever fields the request
        // already has.
        platform::UrlRequest request("https://127.0.0.1/");
        Qohttps::applyHeaderBlock(c.block, request);
        EXPECT_EQ(request.headers(), c.fields) << testing::PrintToString(c.block);
    }
}

TEST(HeaderBlock, AMegabyteBlockIsReadInOnePass) {
    std::string block;
    // The names all differ, so no line replaces another and the field count equals the line count.
    // The block comes to 1,088,890 bytes: six fixed characters a line plus the digits of the
    // number.
    for (int i = 0; i < 100000; ++i)
        block += "X-" + std::to_string(i) + ": v\n";
    platform::UrlRequest request("https://127.0.0.1/");
    Qohttps::applyHeaderBlock(block, request);
    EXPECT_EQ(request.headers().size(), 100000u);
}

// Creation needs no initService: the request is registered and its transfer started all the same.
TEST_F(QohttpsTest, CreateSendsTheUrlAndFieldsAndReturnsAPendingId) {
    int id = https.createRequestHttps("https://127.0.0.1:1/a?b=c", "X-A: 1\nX-B: 2");
    ASSERT_GT(id, 0);
    // Status 1 is a request still pending, 0 one that is done, and -1 an id the registry does not
    // hold.
    EXPECT_EQ(registry.getRequestStatus(id), 1);
    EXPECT_EQ(registry.find(id)->mType(), 201);
    ASSERT_EQ(session.started(), 1u);
    EXPECT_EQ(session.request(0).url(), "https://127.0.0.1:1/a?b=c");
    EXPECT_EQ(session.request(0).headers(), (HeaderFields{{"X-A", "1"}, {"X-B", "2"}}));

    // A null header block is allowed and simply sends no fields.
    int second = https.createRequestHttps("https://127.0.0.1:1/", nullptr);
    EXPECT_EQ(second, id + 1);
    EXPECT_TRUE(session.request(1).headers().empty());
}

// The URL is checked before anything is registered, so the refusal leaves no request to poll or
// delete, only the -1 and one log line.
TEST_F(QohttpsTest, ANullUrlMakesNoRequest) {
    EXPECT_EQ(https.createRequestHttps(nullptr, "X-A: 1"), -1);
    EXPECT_EQ(session.started(), 0u);
    EXPECT_EQ(registry.size(), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("no URL"), std::string::npos);
}

TEST_F(QohttpsTest, ADoneRequestHasItsResponseStoredBeforeItIsDone) {
    https.initService();
    int id = https.createRequestHttps("https://127.0.0.1/", "");
    const std::string bytes = binary_body(4096);
    // With a zero as its first byte, the body would come out empty if any step treated it as a C
    // string.
    ASSERT_EQ(bytes[0], '\0');
    // The first argument counts transfers in the order they were started, from 0. It is not the
    // request id.
    ASSERT_TRUE(session.respond(0, 200, {{"Content-Type", "application/octet-stream"}, {"X-A", ""}},
                                bytes));
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_EQ(https.responseCode(id), 200);
    // The text has one "name:value" line per field, with no blank after the colon, and a field
    // with an empty value still gets its line.
    EXPECT_STREQ(https.responseHeaders(id), "Content-Type:application/octet-stream\nX-A:\n");
    size_t length = 0;
    EXPECT_EQ(body(id, &length), bytes);
    EXPECT_EQ(length, 4096u);
    // The pointer is into the stored bytes: the same each time, nothing copied.
    EXPECT_EQ(https.responseData(id, &length), https.responseData(id, &length));
}

// At the very moment the request is marked done (its "ended" event, published on the completing
// thread by the mark itself), its status, headers and body are already stored: a poll that sees
// done finds them, whatever the threads' timing.
TEST_F(QohttpsTest, AtTheMomentARequestIsMarkedDoneItsResponseIsStored) {
    https.initService();
    int id = https.createRequestHttps("https://127.0.0.1/", "");
    struct Seen {
        bool woken = false;
        // The value -2 is neither a status nor a code that the getters give in these tests, so a
        // field left unset cannot pass for a real reading.
        int status = -2, code = -2;
        std::size_t length = 0;
        std::thread::id thread;
    } seen;
    // The callback reads through the same getters a script would use, while the completing thread
    // is still inside the mark. If the response were stored after the mark, the code would read -1
    // and the length would stay 0.
    auto watcher = platform::events::Hub::shared().watch({"request"}, [&] {
        // Only the first event counts, so a later one cannot overwrite what was seen at the moment
        // of the mark.
        if (seen.woken)
            return;
        seen.woken = true;
        seen.thread = std::this_thread::get_id();
        seen.status = registry.getRequestStatus(id);
        seen.code = https.responseCode(id);
        https.responseData(id, &seen.length);
    });
    std::string taken;
    watcher->take(taken); // what came before: the next event wakes the watcher
    ASSERT_TRUE(session.respond(0, 200, {{"X-A", "1"}}, binary_body(300)));
    ASSERT_TRUE(seen.woken) << "the mark published no event";
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << "the completing thread";
    EXPECT_EQ(seen.status, 0) << "woken by the mark itself";
    EXPECT_EQ(seen.code, 200);
    EXPECT_EQ(seen.length, 300u);
}

// The HTTP status never makes the request fail: a 404 or a 500 is a finished transfer with a
// stored response, and the script has to look at the code itself.
TEST_F(QohttpsTest, AnyHttpStatusIsADoneRequest) {
    https.initService();
    struct Case {
        int status;
        std::string body;
    } cases[] = {{404, "not here"}, {500, ""}, {204, ""}, {301, "moved"}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        int id = https.createRequestHttps("https://127.0.0.1/", "");
        // One request is created per round, so the case index is also the index of its transfer.
        session.respond(i, cases[i].status, {}, cases[i].body);
        EXPECT_EQ(registry.getRequestStatus(id), 0) << cases[i].status;
        EXPECT_EQ(https.responseCode(id), cases[i].status);
        EXPECT_STREQ(https.responseHeaders(id), "");
        // The 99 has to be overwritten even for an empty body: a stored body of no bytes sets the
        // length to 0, while a missing response would leave it alone.
        size_t length = 99;
        EXPECT_EQ(body(id, &length), cases[i].body);
        EXPECT_EQ(length, cases[i].body.size());
    }
}

TEST_F(QohttpsTest, ATransportErrorFailsWith9201ThenLogsItWithTheSessionsReason) {
    struct Case {
        std::string description;
        std::string logged; // the message of the "HTTPS error" line
    } cases[] = {
        {"Failed to connect",
         "HTTPS error: code:7 url:https://127.0.0.1:9/x%20y (Failed to connect)"},
        {"", "HTTPS error: code:7 url:https://127.0.0.1:9/x%20y"},
    };
    https.initService();
    for (size_t i = 0; i < std::size(cases); ++i) {
        int id = https.createRequestHttps("https://127.0.0.1:9/x%20y", "");
        // What a poll would have read when the line was written.
        int statusWhenLogged = 0;
        LogSink capture;
        // Installing the new sink returns the old one, which the lambda then calls through the
        // reference, so each line still reaches the fixture's capture after the status is read.
        capture = set_log_sink([&](std::string_view line) {
            statusWhenLogged = registry.getRequestStatus(id);
            capture(line);
        });
        session.fail(i, 7, cases[i].description);
        // The old sink goes back before the round ends, because the lambda refers to locals of
        // this round.
        set_log_sink(std::move(capture));
        EXPECT_EQ(statusWhenLogged, 9201) << "the request fails before the line is written";
        EXPECT_EQ(registry.getRequestStatus(id), 9201);
        ASSERT_NE(registry.find(id)->mErrorMsg(), nullptr);
        // The request's own message has the code and the URL only. The session's description
        // appears in the log line alone, in brackets, and the brackets are left out when it is
        // empty.
        EXPECT_EQ(*registry.find(id)->mErrorMsg(), "code:7 url:https://127.0.0.1:9/x%20y");
        EXPECT_EQ(https.responseCode(id), -1);
        EXPECT_EQ(log.count(api::sig::qohttps_create_request_https.c_str(), cases[i].logged, true),
                  1)
            << log.text();
    }
    EXPECT_EQ(https.storedCount(), 0u);
    EXPECT_EQ(log.lines().size(), std::size(cases));
}

// A refused start still gives a valid id. The failure shows when the request is polled, unlike a
// null URL, which gives -1 at once.
TEST_F(QohttpsTest, ATransferTheSessionCannotStartEndsFailedWith9201) {
    https.initService();
    session.refuseStarts();
    int id = https.createRequestHttps("https://127.0.0.1/", "X-A: 1");
    ASSERT_GT(id, 0);
    EXPECT_EQ(registry.getRequestStatus(id), 9201);
    // A refused transfer is not counted as started, so the next one that is accepted takes index
    // 0.
    EXPECT_EQ(session.started(), 0u);
    EXPECT_EQ(log.count(api::sig::qohttps_create_request_https.c_str(),
                        "could not start the request's work: the session refused the transfer"),
              1)
        << log.text();
    EXPECT_EQ(log.lines().size(), 1u);

    session.refuseStarts(false);
    int next = https.createRequestHttps("https://127.0.0.1/", "");
    EXPECT_EQ(registry.getRequestStatus(next), 1);
    EXPECT_EQ(session.started(), 1u);
}

// Without initService the request still runs to done, but its response is dropped, so status 0
// alone does not promise a response.
TEST_F(QohttpsTest, NothingIsStoredBeforeInitService) {
    int id = https.createRequestHttps("https://127.0.0.1/", "");
    session.respond(0, 200, {{"A", "1"}}, "body");
    EXPECT_EQ(registry.getRequestStatus(id), 0);
    EXPECT_EQ(https.responseCode(id), -1);
    EXPECT_STREQ(https.responseHeaders(id), "");
    size_t length = 1234;
    // The pointer is never null for a missing response: it leads to an empty string that can be
    // read.
    const void *p = https.responseData(id, &length);
    EXPECT_EQ(length, 1234u) << "the length is left untouched";
    EXPECT_STREQ(static_cast<const char *>(p), "");
}

TEST_F(QohttpsTest, GettersForAnIdWithoutAResponse) {
    https.initService();
    int pending = https.createRequestHttps("https://127.0.0.1/", "");
    // A pending request, two numbers that are never given out as ids, and one not yet given out
    // all get the same answers, so the getters alone do not tell pending from unknown.
    for (int id : {pending, 0, -1, pending + 100}) {
        EXPECT_EQ(https.responseCode(id), -1);
        EXPECT_STREQ(https.responseHeaders(id), "");
        size_t length = 77;
        EXPECT_STREQ(static_cast<const char *>(https.responseData(id, &length)), "");
        EXPECT_EQ(length, 77u);
        // The length pointer may be null.
        EXPECT_STREQ(static_cast<const char *>(https.responseData(id, nullptr)), "");
    }
}

TEST_F(QohttpsTest, ForgetAndDelete) {
    https.initService();
    int kept = https.createRequestHttps("https://127.0.0.1/", "");
    int deleted = https.createRequestHttps("https://127.0.0.1/", "");
    session.respond(0, 200, {{"A", "1"}}, "one");
    session.respond(1, 200, {{"A", "2"}}, "two");

    // Drops the stored response only. The request stays in the registry as done, and from then on
    // its code reads -1.
    https.deleteResponse(kept);
    EXPECT_EQ(registry.getRequestStatus(kept), 0) << "forgetting leaves the request";
    EXPECT_EQ(https.responseCode(kept), -1);
    EXPECT_STREQ(https.responseHeaders(kept), "");

    // Drops the request and its response together, so no separate deleteResponse is needed.
    https.deleteRequest(deleted);
    EXPECT_EQ(registry.getRequestStatus(deleted), -1);
    EXPECT_EQ(https.responseCode(deleted), -1);
    EXPECT_STREQ(https.responseHeaders(deleted), "");
    EXPECT_EQ(https.storedCount(), 0u);
}

TEST_F(QohttpsTest, ARequestDeletedWhileInFlightStoresNothing) {
    https.initService();
    int id = https.createRequestHttps("https://127.0.0.1/", "");
    // Deleting does not take the transfer out of the session, which still answers below. The
    // completion has to find the request gone and store nothing, or the response would stay with
    // no request left to delete it by.
    https.deleteRequest(id);
    session.respond(0, 200, {{"A", "1"}}, "late");
    EXPECT_EQ(registry.getRequestStatus(id), -1);
    EXPECT_EQ(https.responseCode(id), -1);
    EXPECT_EQ(https.storedCount(), 0u);
}

TEST_F(QohttpsTest, ASecondInitForgetsAllAndRequestsInFlightStoreIntoTheNewTables) {
    https.initService();
    int before = https.createRequestHttps("https://127.0.0.1/", "");
    int inFlight = https.createRequestHttps("https://127.0.0.1/", "");
    session.respond(0, 200, {}, "before");
    EXPECT_EQ(https.responseCode(before), 200);

    // A repeated init succeeds and empties the response tables, but leaves the registry alone: the
    // earlier request still reads done, now without a response.
    EXPECT_TRUE(https.initService());
    EXPECT_EQ(https.responseCode(before), -1);
    EXPECT_EQ(registry.getRequestStatus(before), 0);

    // This transfer was started before the second init. Its completion must store into the tables
    // that exist now, not into ones remembered from when it started.
    session.respond(1, 201, {}, "after");
    EXPECT_EQ(https.responseCode(inFlight), 201);
    size_t length = 0;
    EXPECT_EQ(body(inFlight, &length), "after");
}

TEST_F(QohttpsTest, TheHeaderTextStaysUntilTheNextCall) {
    https.initService();
    int a = https.createRequestHttps("https://127.0.0.1/", "");
    int b = https.createRequestHttps("https://127.0.0.1/", "");
    session.respond(0, 200, {{"A", "1"}}, "");
    session.respond(1, 200, {{"B", "2"}, {"C", "3, 4"}}, "");
    // The text belongs to the service, so it is compared before the next responseHeaders call,
    // after which this pointer must not be read.
    const char *first = https.responseHeaders(a);
    EXPECT_STREQ(first, "A:1\n");
    EXPECT_STREQ(https.responseHeaders(b), "B:2\nC:3, 4\n");
    size_t length = 5;
    EXPECT_EQ(body(b, &length), "");
    EXPECT_EQ(length, 0u);
}

// Handlers run on another thread while the scripts' thread polls: a request that reads done
// always has its response.
TEST_F(QohttpsTest, APollThatSeesDoneFindsTheResponse) {
    https.initService();
    constexpr int kCount = 200;
    std::vector<int> ids;
    // Every transfer is started before the thread begins, so the index i the thread answers
    // belongs to ids[i].
    for (int i = 0; i < kCount; ++i)
        ids.push_back(https.createRequestHttps("https://127.0.0.1/", ""));
    std::thread network([&] {
        for (int i = 0; i < kCount; ++i)
            session.respond(static_cast<size_t>(i), 200 + i % 3, {{"N", std::to_string(i)}},
                            std::string(static_cast<size_t>(i), 'x'));
    });
    int seen = 0;
    std::vector<bool> checked(kCount, false);
    // The loop polls without sleeping and ends only when each id has been seen done once, so a
    // request that never completed would hang the test rather than fail it.
    while (seen < kCount) {
        for (int i = 0; i < kCount; ++i) {
            if (checked[i] || registry.getRequestStatus(ids[i]) != 0)
                continue;
            checked[i] = true;
            ++seen;
            // Code and body length both depend on i, so a response filed under the wrong id shows:
            // request 4 must have code 201 and 4 bytes.
            EXPECT_EQ(https.responseCode(ids[i]), 200 + i % 3);
            size_t length = 0;
            https.responseData(ids[i], &length);
            EXPECT_EQ(length, static_cast<size_t>(i));
        }
    }
    network.join();
}

// The header texts of earlier requests are read (and made, on the first ask) while many more
// requests complete on the network thread: each text is its own response's, and the text last
// returned stays readable until the next call.
TEST_F(QohttpsTest, HeaderTextsOfEarlierIdsHoldWhileOthersComplete) {
    https.initService();
    constexpr int kEarlier = 16;
    constexpr int kCount = 400;
    std::vector<int> ids;
    for (int i = 0; i < kCount; ++i)
        ids.push_back(https.createRequestHttps("https://127.0.0.1/", ""));
    auto fields = [](int i) {
        return HeaderFields{{"N", std::to_string(i)}, {"X-Pad", std::string(i % 50, 'p')}};
    };
    // Has to match what responseHeaders makes of the fields above. For i = 57 that is "N:57", then
    // "X-Pad:" with 7 letters, as 57 % 50 is 7.
    auto text = [](int i) {
        return "N:" + std::to_string(i) + "\nX-Pad:" + std::string(i % 50, 'p') + "\n";
    };
    // The first 16 are completed before the thread starts, so the loop below may read them at once
    // without checking their status.
    for (int i = 0; i < kEarlier; ++i)
        session.respond(static_cast<size_t>(i), 200, fields(i), "");

    std::atomic<bool> finished{false};
    std::thread network([&] {
        for (int i = kEarlier; i < kCount; ++i)
            session.respond(static_cast<size_t>(i), 200, fields(i), std::string(64, 'b'));
        finished = true;
    });
    int reads = 0;
    // Runs for as long as the other thread completes requests, and for at least 64 reads, so each
    // of the 16 ids is read four times even if that thread finishes first.
    while (!finished.load() || reads < 4 * kEarlier) {
        int i = reads++ % kEarlier;
        const char *headers = https.responseHeaders(ids[i]);
        size_t length = 0;
        https.responseData(ids[i], &length); // other getters leave the text alone
        EXPECT_EQ(length, 0u);
        // Compared only after the responseData call, while other responses are being stored, so a
        // text that either of them moved or changed would be caught.
        ASSERT_STREQ(headers, text(i).c_str()) << "id " << ids[i];
    }
    network.join();
    // After the join everything is complete, and these texts are asked for here for the first
    // time.
    for (int i = kEarlier; i < kCount; ++i)
        ASSERT_EQ(std::string(https.responseHeaders(ids[i])), text(i)) << "id " << ids[i];
}

} // namespace
} // namespace trel
