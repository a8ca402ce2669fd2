/*
 * Runs HTTPS transfers and keeps their responses by request id. createRequestHttps registers a
 * request and starts the transfer; the completion handler stores status, headers and body, and
 * only then ends the request, so a script that sees it finished can read them at once. The tables
 * sit in a store shared with the handlers, under one lock, and exist only after initService. Reads
 * hand out pointers into kept memory, so a body pointer lasts until its response is deleted or the
 * tables are replaced.
 */
#include "services/qohttps/Qohttps.hpp"

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"
#include "platform/core/log.hpp"
#include "platform/validation/validation.hpp"
#include "services/common/guard.hpp"

namespace trel {

// Its request types and error codes, from the one list of them.
using namespace codes::qohttps;

namespace validation = platform::validation;

namespace {

// The cast matters where char is signed: there the byte 0xC2 reads as -62 and would never equal
// 194.
bool byte_is(std::string_view s, std::size_t i, unsigned char value) {
    return static_cast<unsigned char>(s[i]) == value;
}

// The length of the space separator that starts `s` at `i` (space, tab, or a Unicode Zs
// character in UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // The longer forms below are tried only when enough bytes are left, so a character cut off at
    // the end gives 0 instead of a read past the view.
    std::size_t left = s.size() - i;
    if (left == 0)
        return 0;
    if (s[i] == ' ' || s[i] == '\t')
        return 1;
    if (left >= 2 && byte_is(s, i, 0xC2) && byte_is(s, i + 1, 0xA0)) // U+00A0
        return 2;
    if (left >= 3) {
        auto b1 = static_cast<unsigned char>(s[i + 1]);
        auto b2 = static_cast<unsigned char>(s[i + 2]);
        if (byte_is(s, i, 0xE1) && b1 == 0x9A && b2 == 0x80) // U+1680
            return 3;
        // For example E2 80 83 (U+2003) matches, while E2 80 8B (U+200B, zero width) lies just
        // past the range and is kept.
        if (byte_is(s, i, 0xE2) && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF))
            return 3;                                        // U+2000..U+200A, U+202F
        if (byte_is(s, i, 0xE2) && b1 == 0x81 && b2 == 0x9F) // U+205F
            return 3;
        if (byte_is(s, i, 0xE3) && b1 == 0x80 && b2 == 0x80) // U+3000
            return 3;
    }
    return 0;
}

std::string_view trim_spaces(std::string_view s) {
    // Ends on an empty view too, as space_at then returns 0.
    while (std::size_t n = space_at(s, 0))
        s.remove_prefix(n);
    for (;;) {
        std::size_t n = 0;
        // Looks for a separator that ends exactly at the end of the view, trying lengths 1 to 3.
        // For "a" followed by C2 A0, k=1 sees a lone A0 and fails, k=2 sees the whole character
        // and removes both bytes. Testing for equality with k keeps a shorter match from cutting
        // into the text.
        for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k)
            if (space_at(s, s.size() - k) == k) {
                n = k;
                break;
            }
        if (n == 0)
            break;
        s.remove_suffix(n);
    }
    return s;
}

// A piece of a header block that says nothing (an empty line, a CR left by a CRLF ending).
bool blank_piece(std::string_view piece) {
    for (;;) {
        piece = trim_spaces(piece);
        // Spaces and CRs may alternate, so each removed CR is followed by another trim: " \r"
        // becomes "\r", then empty, and counts as blank.
        if (piece.empty() || piece.back() != '\r')
            return piece.empty();
        piece.remove_suffix(1);
    }
}

// A response read while its request still runs gets nothing yet.
void check_read_while_pending(const QoRequestManager &registry, int id, validation::Check check) {
    // Status 1 means still pending; a finished, failed or unknown id is not reported.
    if (validation::on() && registry.getRequestStatus(id) == 1)
        validation::misuse(check, std::to_string(id));
}

} // namespace

Qohttps &Qohttps::shared() {
    static Qohttps *instance =
        new Qohttps(platform::device_url_session(), QoRequestManager::shared());
    return *instance;
}

Qohttps::Qohttps(platform::UrlSession &session, QoRequestManager &registry)
    : session_(session), registry_(registry), store_(std::make_shared<Store>()) {}

bool Qohttps::initService() {
    std::optional<Tables> old;
    {
        std::lock_guard lock(store_->lock);
        // A moved-from optional still holds a value, so emplace is what guarantees fresh, empty
        // tables. Transfers still running share the store and will put their responses into the
        // new ones.
        old = std::move(store_->tables);
        store_->tables.emplace();
    }
    return true; // the old bodies are freed here, outside the lock
}

void Qohttps::applyHeaderBlock(std::string_view block, platform::UrlRequest &request) {
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view piece = block.substr(0, end);
        // Without a further line break the rest becomes empty and the loop ends; a trailing "\n"
        // therefore adds no extra piece.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            if (validation::on() && !blank_piece(piece))
                validation::misuse_with_text(validation::Check::https_header_without_colon, piece);
            continue;
        }
        // Only the first colon splits: "Host: a:80" gives the name "Host" and the value "a:80".
        request.set_header(std::string(trim_spaces(piece.substr(0, colon))),
                           std::string(trim_spaces(piece.substr(colon + 1))));
    }
}

int Qohttps::createRequestHttps(const char *url, const char *headerBlock) {
    std::optional<std::string> urlText = bytes_arg(url);
    if (!urlText) {
        log_line(api::sig::qohttps_create_request_https, "%s", "no URL given; no request made");
        return -1;
    }
    // Only a report: the request is made either way, and its response is kept if tables exist by
    // the time the transfer ends.
    if (validation::on()) {
        std::lock_guard lock(store_->lock);
        if (!store_->tables)
            validation::misuse(validation::Check::https_before_init);
    }
    QoRequestManager::Request request = registry_.createRequestWithType(kRequestType);
    start_request_work(api::sig::qohttps_create_request_https, *request, kErrorCode, [&] {
        platform::UrlRequest urlRequest(*urlText);
        if (headerBlock)
            applyHeaderBlock(headerBlock, urlRequest);
        // The URL text is moved only here, after urlRequest was built from it; the handler needs
        // it for its error message.
        session_.start(std::move(urlRequest), completionHandler(request, std::move(*urlText)));
    });
    return request->mId();
}

platform::UrlCompletion Qohttps::completionHandler(QoRequestManager::Request request,
                                                   std::string url) {
    // Captures the store and the registry but not the service, so the handler can run after the
    // service is gone. The store is shared; the registry is a plain pointer and must still exist.
    auto handler = [store = store_, registry = &registry_, request = std::move(request),
                    url = std::move(url)](const platform::UrlError *error,
                                          platform::UrlResponse &&response) {
        run_request_work(api::sig::qohttps_create_request_https, *request, kErrorCode, [&] {
            if (error) {
                std::string text = "code:" + std::to_string(error->code) + " url:" + url;
                // Copies the text, so the reason appended below reaches the log but not the
                // request's message, which stays in the form "code:-5 url:" plus the URL. This
                // call also ends the request, so the early return skips no step.
                request->setErrorCode(kErrorCode, std::make_shared<const std::string>(text));
                // The line carries the session's own reason after the message.
                if (!error->description.empty())
                    text += " (" + error->description + ")";
                log_block(api::sig::qohttps_create_request_https, "HTTPS error: %s", text.c_str());
                return;
            }
            {
                // The registry check and the store happen under one lock, which deleteResponse
                // takes too, so a delete cannot slip in between and leave a response behind.
                std::lock_guard lock(store->lock);
                // A request the scripts deleted while it ran stores nothing: no one could
                // forget its response any more.
                if (store->tables && registry->getRequestStatus(request->mId()) != -1) {
                    int key = request->mId();
                    store->tables->dResponses[key] = {response.statusCode,
                                                      std::move(response.headerLines), nullptr};
                    store->tables->dData[key] = std::move(response.body);
                }
            }
            // Must follow the storing: it takes pending from 1 to 0, and from then on scripts may
            // read the response.
            request->decPending();
        });
    };
    return handler;
}

int Qohttps::responseCode(int id) const {
    int code = -1;
    {
        std::lock_guard lock(store_->lock);
        if (store_->tables)
            if (auto it = store_->tables->dResponses.find(id);
                it != store_->tables->dResponses.end())
                code = it->second.statusCode;
    }
    // Outside the lock, as the check asks the registry and may report.
    if (code == -1)
        check_read_while_pending(registry_, id, validation::Check::https_code_while_pending);
    return code;
}

const char *Qohttps::responseHeaders(int id) {
    std::unique_lock lock(store_->lock);
    // Drops the text returned last time, which is why an earlier pointer is valid only until this
    // call, even when the new id has no response.
    headersText_.reset();
    auto none = [&] {
        // Releases the lock before the registry is asked; the lambda is used only to return, so
        // nothing touches the tables afterwards.
        lock.unlock();
        check_read_while_pending(registry_, id, validation::Check::https_headers_while_pending);
        return "";
    };
    if (!store_->tables)
        return none();
    auto it = store_->tables->dResponses.find(id);
    if (it == store_->tables->dResponses.end())
        return none();
    Response &response = it->second;
    // The text is built once and reused by later calls. Fields A=1 and B=2 become "A:1\nB:2\n".
    if (!response.headerText) {
        std::string text;
        for (const auto &[name, value] : platform::header_fields(response.headerLines)) {
            text.append(name);
            text.push_back(':');
            text.append(value);
            text.push_back('\n');
        }
        response.headerText = std::make_shared<const std::string>(std::move(text));
        response.headerLines = std::string(); // the text stands for them now
    }
    // A second owner of the text: deleteResponse may drop the response while the caller still
    // reads the pointer.
    headersText_ = response.headerText;
    return headersText_->c_str();
}

const void *Qohttps::responseData(int id, std::size_t *length) const {
    static const char kEmpty[] = "";
    std::unique_lock lock(store_->lock);
    auto none = [&] {
        lock.unlock();
        check_read_while_pending(registry_, id, validation::Check::https_data_while_pending);
        return kEmpty;
    };
    if (!store_->tables)
        return none();
    auto it = store_->tables->dData.find(id);
    if (it == store_->tables->dData.end())
        return none();
    if (length)
        *length = it->second.size();
    // Points into the stored string. Adding other responses does not move it, since the map's
    // elements stay in place when it grows; deleting this one or calling initService frees it.
    return it->second.data();
}

void Qohttps::deleteResponse(int id) {
    std::string body; // freed outside the lock
    // Has to be declared after `body`: locals are destroyed in reverse order, so the lock is
    // released before the body is freed.
    std::lock_guard lock(store_->lock);
    if (!store_->tables)
        return;
    store_->tables->dResponses.erase(id);
    auto it = store_->tables->dData.find(id);
    if (it != store_->tables->dData.end()) {
        body = std::move(it->second);
        store_->tables->dData.erase(it);
    }
}

void Qohttps::deleteRequest(int id) {
    // The registry goes first. A handler that finishes later finds the id gone and stores nothing,
    // and one that stored just before is cleaned up by the next line. In the opposite order a
    // response could be stored after its delete and stay.
    registry_.deleteRequest(id);
    deleteResponse(id);
}

std::size_t Qohttps::storedCount() const {
    std::lock_guard lock(store_->lock);
    return store_->tables ? store_->tables->dData.size() : 0;
}

} // namespace trel
