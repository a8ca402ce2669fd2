// What the tests of every check share: every service the checks concern over fakes, and each
// check's misuse beside the right use of the same functions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ads/fake_ads.hpp"
#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/backend/fake_backend.hpp"
#include "platform/consent/fake_consent.hpp"
#include "platform/notifications/fake_notifications.hpp"
#include "platform/store/fake_store_kit.hpp"
#include "platform/store/memory_purchase_journal.hpp"
#include "platform/urlloading/fake_url_session.hpp"
#include "platform/validation/validation_layer.hpp"
#include "services/qoadmob/QoAdMob.hpp"
#include "services/qodeeplink/QoDeepLink.hpp"
#include "services/qofirebase/QoFirebase.hpp"
#include "services/qogump/QoGump.hpp"
#include "services/qohttps/Qohttps.hpp"
#include "services/qostore/QoStore.hpp"

namespace trel::test {

namespace validation = platform::validation;

// A remote-configuration client whose activations end when the test says so.
class HeldActivations final : public platform::RemoteConfigClient {
  public:
    explicit HeldActivations(platform::FakeBackend &backend) : backend_(backend) {}
    void setConfigSettings(const platform::RemoteConfigSettings &s) override {
        backend_.setConfigSettings(s);
    }
    platform::RemoteConfigSettings configSettings() const override {
        return backend_.configSettings();
    }
    void fetch(FetchCompletion completion) override { backend_.fetch(std::move(completion)); }
    void activate(ActivateCompletion completion) override {
        held_.push_back(std::move(completion));
    }
    std::optional<std::vector<std::string>> allKeys() const override { return backend_.allKeys(); }
    std::string configValue(std::string_view key) const override {
        return backend_.configValue(key);
    }
    void endActivations() {
        std::vector<ActivateCompletion> held;
        held.swap(held_);
        for (ActivateCompletion &c : held)
            if (c)
                c(true, {});
    }

  private:
    platform::FakeBackend &backend_;
    std::vector<ActivateCompletion> held_;
};

// Every service the checks concern, over fakes, made fresh for each run.
struct World {
    QoRequestManager registry;
    platform::FakeUrlSession session;
    Qohttps https{session, registry};
    platform::FakeBackend backend;
    HeldActivations remote{backend};
    platform::SandboxApplication app;
    platform::FakeNotificationCenter notifications;
    QoFirebase firebase{
        {backend, backend, backend, remote, backend, backend}, notifications, registry, app};
    platform::ads::FakeMobileAds sdk;
    platform::ads::FakeTrackingManager tracking;
    QoAdMob admob{sdk, tracking, app, [] { return true; }, registry};
    platform::FakeConsentSdk consent;
    QoGump gump{consent, app, registry};
    platform::store::FakeStoreKit kit;
    platform::store::MemoryPurchaseJournal journal;
    QoStore store{kit, journal, registry};
    std::shared_ptr<QoDeepLink> deeplink = QoDeepLink::make(app);

    // The ads' SDK started on the under-age path, with a unit.
    void startAds() {
        if (admob.inited())
            return;
        admob.setServiceParam("admob_unitid", "unit");
        admob.setServiceParam("underage", "true");
        admob.initService();
        sdk.completeStart();
    }
    // A sync whose fetch has succeeded: its activation is held.
    int syncFetched() {
        int id = firebase.rcCreateRequestSyncRemoteConfig();
        backend.completeFetch(platform::RemoteConfigFetchStatus::success);
        EXPECT_EQ(registry.getRequestStatus(id), 0);
        return id;
    }
    void syncProducts() {
        store.createRequestSyncProducts("p1");
        kit.respond(kit.productsRequests().size() - 1,
                    {{{"p1", "P1", "one", "0.99", "en_US@currency=USD",
                       platform::store::ProductKind::Consumable, ""}},
                     {}});
    }
    static void frames(std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            validation::frame();
    }
    // A request of `type` that ends in the first frame and is never deleted.
    int leaked(int type) {
        frames(1);
        auto request = registry.createRequestWithType(type);
        request->setDone();
        frames(validation::kLeakFrames);
        return request->mId();
    }
    int deletedInTime(int type) {
        frames(1);
        auto request = registry.createRequestWithType(type);
        request->setDone();
        frames(validation::kLeakFrames - 1);
        registry.deleteRequest(request->mId());
        frames(2);
        return request->mId();
    }
};

struct Case {
    validation::Check check;
    // Makes the misuse once; returns the detail its line carries ("" for none).
    std::function<std::string(World &)> misuse;
    // The right use of the same functions.
    std::function<void(World &)> right;
};

// Every check's case, one each.
std::vector<Case> cases();

} // namespace trel::test
