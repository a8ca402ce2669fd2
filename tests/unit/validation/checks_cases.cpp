// Each check's misuse, and the right use of the same functions.
#include "api/trel_api.h"
#include "checks_world.hpp"

namespace trel::test {

using validation::Check;

namespace {

const char *const kUrl = "https://127.0.0.1:9/";

// The form in which a misuse gives back an offending text. Quotes inside the text are not escaped.
std::string quoted(const std::string &text) {
    return "\"" + text + "\"";
}

} // namespace

// Builds the table of cases. Each entry has a check, a misuse that should set it off, and a right
// use that should not. The misuse returns the detail that goes with it: the argument in quotes,
// the request id as text, or an empty string when there is nothing to name. The lambdas capture
// nothing, so all state is in the World they are given. The last entries pass a request type to
// World, such as 201 for HTTPS requests.
std::vector<Case> cases() {
    return {
        {Check::https_before_init,
         [](World &w) {
             // The request is made even without initService, but its response would not be stored,
             // so the script would later find it done with nothing to read.
             w.https.createRequestHttps(kUrl, nullptr);
             return std::string();
         },
         [](World &w) {
             w.https.initService();
             w.https.createRequestHttps(kUrl, nullptr);
         }},
        {Check::https_header_without_colon,
         [](World &w) {
             w.https.initService();
             // The first line is well formed, so the detail must name the second line alone, whole
             // and without its line feed.
             w.https.createRequestHttps(kUrl, "Accept: */*\nAuthorization Bearer t0k3n\n");
             return quoted("Authorization Bearer t0k3n");
         },
         [](World &w) {
             w.https.initService();
             // Lines holding only blanks or a carriage return are not misuse, though they have no
             // colon, and neither is a missing blank after the colon.
             w.https.createRequestHttps(kUrl, "Authorization: Bearer t\r\n\r\n \t\nAccept:*/*\n");
         }},
        {Check::https_code_while_pending,
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             // The getter still gives its usual -1. The check adds to that answer and does not
             // change it.
             EXPECT_EQ(w.https.responseCode(id), -1);
             return std::to_string(id);
         },
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             // The newest transfer is the count less one. At least one must have been started, or
             // the subtraction would wrap round.
             w.session.respond(w.session.started() - 1, 204, {}, "");
             EXPECT_EQ(w.https.responseCode(id), 204);
             EXPECT_EQ(w.https.responseCode(123456), -1); // no such request: nothing pending
         }},
        {Check::https_headers_while_pending,
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             EXPECT_STREQ(w.https.responseHeaders(id), "");
             return std::to_string(id);
         },
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             // The response has to arrive before the getter is called, since the request is
             // pending until then.
             w.session.respond(w.session.started() - 1, 200, {{"A", "1"}}, "x");
             EXPECT_STREQ(w.https.responseHeaders(id), "A:1\n");
         }},
        {Check::https_data_while_pending,
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             std::size_t n = 5;
             w.https.responseData(id, &n);
             // The length stays 5 because a pending request has no body, so a caller that does not
             // preset it would read whatever was there.
             EXPECT_EQ(n, 5u);
             return std::to_string(id);
         },
         [](World &w) {
             w.https.initService();
             int id = w.https.createRequestHttps(kUrl, nullptr);
             w.session.fail(w.session.started() - 1, 7); // ended failed: nothing to read, said
             std::size_t n = 0;
             w.https.responseData(id, &n);
         }},
        {Check::qofb_param_unknown,
         [](World &w) {
             // The accepted name ends in "_on", as in the right use. The name has to match in
             // full: a close one is reported, not taken for the real one.
             w.firebase.setServiceParam("firebase_rc_debug", "true");
             return quoted("firebase_rc_debug");
         },
         [](World &w) {
             // Set before rcInitService, because the same call after it would set off
             // rc_param_after_init.
             w.firebase.setServiceParam("firebase_rc_debug_on", "true");
             w.firebase.rcInitService();
         }},
        {Check::collection_before_init,
         [](World &w) {
             w.firebase.crSetCollection(false);
             return std::string();
         },
         [](World &w) {
             // The same call with the same argument as in the misuse, so only the missing
             // initialize can account for a report.
             w.firebase.initialize();
             w.firebase.crSetCollection(false);
         }},
        {Check::analytics_before_init,
         [](World &w) {
             w.firebase.aLogAnalyticsEvent("level_up", nullptr, nullptr);
             return std::string();
         },
         [](World &w) {
             w.firebase.aInitService();
             w.firebase.aLogAnalyticsEvent("level_up", "level", "2");
         }},
        {Check::crash_before_init,
         [](World &w) {
             // The call throws with or without initialize. The throw is expected here so that the
             // lambda can go on to return its detail, and it says nothing about the misuse.
             EXPECT_ANY_THROW(w.firebase.aLogAndCrash("boom"));
             return std::string();
         },
         [](World &w) {
             w.firebase.initialize();
             EXPECT_ANY_THROW(w.firebase.aLogAndCrash("boom"));
         }},
        {Check::token_before_init,
         [](World &w) {
             w.firebase.mGetMessagingToken();
             return std::string();
         },
         [](World &w) {
             w.firebase.mInitService();
             w.firebase.mGetMessagingToken();
         }},
        {Check::rc_param_after_init,
         [](World &w) {
             // Both calls are correct on their own. Only their order is wrong, and the right use
             // is the same two lines swapped.
             w.firebase.rcInitService();
             w.firebase.setServiceParam("firebase_rc_debug_on", "1");
             return std::string();
         },
         [](World &w) {
             w.firebase.setServiceParam("firebase_rc_debug_on", "1");
             w.firebase.rcInitService();
         }},
        {Check::rc_sync_before_init,
         [](World &w) {
             int id = w.firebase.rcCreateRequestSyncRemoteConfig();
             // The sync gives an ordinary pending request even though the service was not started,
             // so its status does not show the mistake.
             EXPECT_EQ(w.registry.getRequestStatus(id), 1);
             return std::string();
         },
         [](World &w) {
             w.firebase.rcInitService();
             w.firebase.rcCreateRequestSyncRemoteConfig();
         }},
        {Check::rc_keys_during_activation,
         [](World &w) {
             w.firebase.rcInitService();
             // The sync is done but its activation is still running, so a read at this point can
             // give the old keys.
             int id = w.syncFetched();
             w.firebase.rcGetRemoteConfigKeys(); // in the frame the sync reads 0
             w.remote.endActivations();
             // The misuse is the lack of a second read: it counts once kFreshReadFrames frames
             // have passed after the activation ended. The detail is the id of the sync that was
             // read too early.
             World::frames(validation::kFreshReadFrames);
             return std::to_string(id);
         },
         [](World &w) {
             w.firebase.rcInitService();
             w.syncFetched();
             w.firebase.rcGetRemoteConfigKeys(); // too early, but read again below
             w.remote.endActivations();
             // One frame short of the limit, so the read that follows is the latest that still
             // makes up for the early one.
             World::frames(validation::kFreshReadFrames - 1);
             w.firebase.rcGetRemoteConfigKeys();
             // Goes past the limit, so that a report which was only delayed would still show up.
             World::frames(validation::kFreshReadFrames + 1);
             w.syncFetched(); // and a read only once the activation has ended
             w.remote.endActivations();
             // The second sync is read for the first time one frame after its activation ended, so
             // no early read needs making up for.
             World::frames(1);
             w.firebase.rcGetRemoteConfigKeys();
             World::frames(validation::kFreshReadFrames + 1);
         }},
        {Check::rc_value_during_activation,
         [](World &w) {
             w.firebase.rcInitService();
             int id = w.syncFetched();
             // Follows the same steps as the keys case, but reads one value, which has a check of
             // its own.
             w.firebase.rcGetRemoteConfigString("welcome");
             w.remote.endActivations();
             World::frames(validation::kFreshReadFrames);
             return std::to_string(id);
         },
         [](World &w) {
             w.firebase.rcInitService();
             w.syncFetched();
             w.firebase.rcGetRemoteConfigString("welcome");
             w.remote.endActivations();
             // Must stay below kFreshReadFrames, or the second read would come too late and this
             // right use would be reported.
             World::frames(3);
             w.firebase.rcGetRemoteConfigString("welcome");
             World::frames(validation::kFreshReadFrames + 1);
         }},
        {Check::dynamic_link_before_init,
         [](World &w) {
             w.firebase.dlCheckLink("demo://google/link/?deep_link_id=https%3A%2F%2Fa.b%2F");
             return std::string();
         },
         [](World &w) {
             w.firebase.dlInitService();
             w.firebase.dlCheckLink("demo://google/link/?deep_link_id=https%3A%2F%2Fa.b%2F");
         }},
        {Check::qoadmob_param_unknown,
         [](World &w) {
             // The accepted name is "admob_unitid", without the second underscore, as used further
             // down.
             w.admob.setServiceParam("admob_unit_id", "unit");
             return quoted("admob_unit_id");
         },
         [](World &w) { w.startAds(); }},
        {Check::underage_after_init,
         [](World &w) {
             w.admob.initService();
             // This parameter has to be in place before initService. Set afterwards it is
             // reported, although its name is a known one.
             w.admob.setServiceParam("underage", "true");
             return std::string();
         },
         [](World &w) {
             w.admob.setServiceParam("underage", "true");
             w.admob.initService();
         }},
        {Check::ads_cache_before_init,
         [](World &w) {
             w.admob.cacheVideoAd("rewarded");
             return std::string();
         },
         [](World &w) {
             w.admob.initService();
             w.admob.cacheVideoAd("rewarded"); // the start is under way: no game can know
             // The start ends in two steps, the tracking answer and then the SDK's own completion.
             // Caching after both is plain right use.
             w.tracking.answer(3);
             w.sdk.completeStart();
             // Unlike "underage", the unit id may be set after initService without a report.
             w.admob.setServiceParam("admob_unitid", "unit");
             w.admob.cacheVideoAd("rewarded");
         }},
        {Check::ad_type_unknown_cache,
         [](World &w) {
             w.startAds();
             // The missing letter is the point of the case: spelled correctly, this would be the
             // right use below. Ads are started first, so that the check for caching before the
             // start stays out of it.
             w.admob.cacheVideoAd("interstital");
             return quoted("interstital");
         },
         [](World &w) {
             w.startAds();
             w.admob.cacheVideoAd("interstitial");
             w.admob.cacheVideoAd("rewarded");
         }},
        {Check::ads_show_before_init,
         [](World &w) {
             // The result is -1 here and also in the right use, where nothing is cached, so a game
             // cannot learn from it that the start was missing.
             EXPECT_EQ(w.admob.createRequestShowVideoAd("rewarded"), -1);
             return std::string();
         },
         [](World &w) {
             w.startAds();
             EXPECT_EQ(w.admob.createRequestShowVideoAd("rewarded"), -1); // nothing cached
         }},
        {Check::ad_type_unknown_show,
         [](World &w) {
             w.startAds();
             // Types are compared with their case, so the capital letter makes this an unknown
             // type.
             w.admob.createRequestShowVideoAd("Interstitial");
             return quoted("Interstitial");
         },
         [](World &w) {
             w.startAds();
             w.admob.createRequestShowVideoAd("interstitial");
             w.admob.createRequestShowVideoAd("rewarded");
         }},
        {Check::ad_type_unknown_has,
         [](World &w) {
             w.startAds();
             // Reported only once ads are started: the same call with the same type before the
             // start, in the right use, is not.
             w.admob.hasVideoAd("video");
             return quoted("video");
         },
         [](World &w) {
             w.admob.hasVideoAd("video"); // before the start: false, whatever the type
             w.startAds();
             w.admob.hasVideoAd("interstitial");
             w.admob.hasVideoAd("rewarded");
         }},
        {Check::deep_link_before_init,
         [](World &w) {
             w.deeplink->getDeepLink();
             return std::string();
         },
         [](World &w) {
             w.deeplink->initialize();
             w.deeplink->getDeepLink();
         }},
        {Check::deep_link_epoch_before_init,
         [](World &) {
             // The function takes no object, so this misuse does not touch its World. The right
             // use still initializes through w.deeplink, and that must be what the function sees.
             qodeeplink_get_deep_link_epoch();
             return std::string();
         },
         [](World &w) {
             w.deeplink->initialize();
             qodeeplink_get_deep_link_epoch();
         }},
        {Check::qogump_param_unread,
         [](World &w) {
             w.gump.setServiceParam("tag_for_under_age", "true");
             return quoted("tag_for_under_age");
         },
         [](World &w) { w.gump.initService(); }},
        {Check::consent_reset_before_init,
         [](World &w) {
             w.gump.resetConsentStatus();
             // The early reset is not kept for later: nothing reaches the consent side, so the
             // call is simply lost.
             EXPECT_EQ(w.consent.resets, 0);
             return std::string();
         },
         [](World &w) {
             w.gump.initService();
             w.gump.resetConsentStatus();
         }},
        {Check::consent_device_before_init,
         [](World &w) {
             w.gump.addConsentTestDevice("ABC-123");
             return std::string();
         },
         [](World &w) {
             w.gump.initService();
             // The device name is the same as in the misuse, so only the order of the two calls
             // differs.
             w.gump.addConsentTestDevice("ABC-123");
         }},
        {Check::consent_geography_before_init,
         [](World &w) {
             w.gump.addConsentTestGeography("eea");
             return std::string();
         },
         [](World &w) {
             w.gump.initService();
             w.gump.addConsentTestGeography("eea");
         }},
        {Check::consent_geography_unknown,
         [](World &w) {
             // Initialized first, so that only the spelling is wrong and
             // consent_geography_before_init does not apply.
             w.gump.initService();
             w.gump.addConsentTestGeography("EEA");
             return quoted("EEA");
         },
         [](World &w) {
             w.gump.initService();
             // All four of these are accepted. As "eea" is among them and "EEA" is reported, the
             // comparison keeps to the case of the letters.
             for (const char *g : {"eea", "not_eea", "disabled", ""})
                 w.gump.addConsentTestGeography(g);
         }},
        {Check::skw_param_unread,
         [](World &w) {
             w.store.setServiceParam("sandbox", "1");
             return quoted("sandbox");
         },
         [](World &w) { w.store.initialize(); }},
        {Check::purchase_before_init,
         [](World &w) {
             // The products are synced so that "p1" is known. The purchase then gets a valid id
             // even without initialize, and only the check tells of the missing call.
             w.syncProducts();
             EXPECT_GT(w.store.createRequestPurchaseProduct("p1"), 0);
             return std::string();
         },
         [](World &w) {
             // Comes before the product sync as well as before the purchase.
             w.store.initialize();
             w.syncProducts();
             w.store.createRequestPurchaseProduct("p1");
             // An unknown product is a different mistake with its own answer, and it must not set
             // off this check.
             w.store.createRequestPurchaseProduct("nope"); // -1, and said so in the log
         }},
        {Check::restore_before_init,
         [](World &w) {
             // The id is not used: the detail is empty, because the mistake lies in the missing
             // initialize and not in one request.
             w.store.createRequestRestorePurchases();
             return std::string();
         },
         [](World &w) {
             w.store.initialize();
             w.store.createRequestRestorePurchases();
         }},
        {Check::gkw_not_deleted, [](World &w) { return std::to_string(w.leaked(101)); },
         [](World &w) { w.deletedInTime(101); }},
        {Check::qohttps_not_deleted, [](World &w) { return std::to_string(w.leaked(201)); },
         [](World &w) { w.deletedInTime(201); }},
        {Check::qocloud_not_deleted, [](World &w) { return std::to_string(w.leaked(302)); },
         [](World &w) { w.deletedInTime(301); }},
        {Check::qofb_not_deleted, [](World &w) { return std::to_string(w.leaked(401)); },
         [](World &w) { w.deletedInTime(401); }},
        {Check::skw_not_deleted, [](World &w) { return std::to_string(w.leaked(608)); },
         [](World &w) { w.deletedInTime(602); }},
        {Check::qoadmob_not_deleted, [](World &w) { return std::to_string(w.leaked(701)); },
         [](World &w) { w.deletedInTime(702); }},
        {Check::qogump_not_deleted, [](World &w) { return std::to_string(w.leaked(803)); },
         [](World &w) { w.deletedInTime(801); }},
    };
}

} // namespace trel::test
