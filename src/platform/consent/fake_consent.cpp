/*
 * Each request is noted in the public vectors and its completion parked in a queue of its own
 * kind, so nothing finishes until complete() is called. The two forms share presentedFrom but wait
 * in separate queues.
 */
#include "platform/consent/fake_consent.hpp"

#include <utility>

namespace trel::platform {

void FakeConsentSdk::requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                              ConsentCompletion completion) {
    updates.push_back(std::move(parameters));
    updates_.push_back(std::move(completion));
}

void FakeConsentSdk::loadAndPresentIfRequired(std::shared_ptr<ViewController> from,
                                              ConsentCompletion completion) {
    presentedFrom.push_back(std::move(from));
    forms_.push_back(std::move(completion));
}

void FakeConsentSdk::presentPrivacyOptionsForm(std::shared_ptr<ViewController> from,
                                               ConsentCompletion completion) {
    presentedFrom.push_back(std::move(from));
    options_.push_back(std::move(completion));
}

std::deque<ConsentCompletion> &FakeConsentSdk::queueOf(Op op) {
    switch (op) {
    case Op::Update:
        return updates_;
    case Op::ConsentForm:
        return forms_;
    case Op::PrivacyOptions:
        break;
    }
    return options_;
}

// The completion leaves the queue before it runs, so it may start another operation or call
// complete() again without being fired twice. An empty completion still counts as one that waited:
// it is removed and the result is true.
bool FakeConsentSdk::complete(Op op, std::optional<ConsentError> error) {
    std::deque<ConsentCompletion> &q = queueOf(op);
    if (q.empty())
        return false;
    ConsentCompletion completion = std::move(q.front());
    q.pop_front();
    if (completion)
        completion(std::move(error));
    return true;
}

std::size_t FakeConsentSdk::waiting(Op op) const {
    return const_cast<FakeConsentSdk *>(this)->queueOf(op).size();
}

} // namespace trel::platform
