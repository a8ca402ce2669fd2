// A consent SDK for unit tests: the status is what the test sets, every call is recorded, and
// completions wait until the test fires them.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/consent/consent.hpp"

namespace trel::platform {

class FakeConsentSdk : public ConsentSdk {
  public:
    enum class Op { Update, ConsentForm, PrivacyOptions };

    void requestConsentInfoUpdate(std::optional<ConsentRequestParameters> parameters,
                                  ConsentCompletion completion) override;
    int consentStatus() override { return status; }
    void reset() override { ++resets; }
    void loadAndPresentIfRequired(std::shared_ptr<ViewController> from,
                                  ConsentCompletion completion) override;
    void presentPrivacyOptionsForm(std::shared_ptr<ViewController> from,
                                   ConsentCompletion completion) override;

    // Fires the oldest waiting completion of `op`, with `error` or none. False when none waits.
    bool complete(Op op, std::optional<ConsentError> error = std::nullopt);
    std::size_t waiting(Op op) const;

    int status = kConsentUnknown;
    int resets = 0;
    // The parameters of each update, in order.
    std::vector<std::optional<ConsentRequestParameters>> updates;
    // The view controllers the forms were asked to present from, in order.
    std::vector<std::shared_ptr<ViewController>> presentedFrom;

  private:
    std::deque<ConsentCompletion> &queueOf(Op op);
    std::deque<ConsentCompletion> updates_, forms_, options_;
};

} // namespace trel::platform
