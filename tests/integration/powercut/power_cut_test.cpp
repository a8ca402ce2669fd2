// Power cuts at random points of each store's work that reports something done: after each cut
// nothing reported done is lost and what is read back is whole. The simulator (power_cut.hpp)
// keeps only what was synced; each store is cut TREL_POWER_CUTS times (a smaller count by
// default, for the test command).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/application/application.hpp"
#include "platform/application/sandbox_application.hpp"
#include "platform/application/system_screen.hpp"
#include "platform/backend/analytics.hpp"
#include "platform/backend/crash_reporter.hpp"
#include "platform/backend/remote_config.hpp"
#include "platform/clock/device_clock.hpp"
#include "platform/cloudkv/cloud_account.hpp"
#include "platform/cloudkv/sqlite_cloud_kv.hpp"
#include "platform/consent/sandbox_consent.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/user_defaults.hpp"
#include "platform/gamecenter/sandbox_game_center.hpp"
#include "platform/store/sqlite_purchase_journal.hpp"
#include "power_cut_runs.hpp"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace test::powercut;

// "add N": transaction tN kept; "take N": every identifier up to skuN taken.
TEST_F(PowerCut, PurchaseJournalKeepsWhatItReportedKeptAndTaken) {
    // Adds sku0 to sku23 and takes everything after rounds 4, 9, 14 and 19, so a whole run ends
    // with sku20 to sku23 still waiting. The add comes before the take in a round, which is why
    // "take 4" covers sku4 too.
    auto workload = [](const fs::path &folder, const Report &report) {
        std::string why;
        auto journal = platform::store::SqlitePurchaseJournal::open(folder, &why);
        if (!journal)
            _exit(4);
        for (int i = 0; i < 24; ++i) {
            auto added = journal->add("t" + std::to_string(i), platform::store::SkuList::Purchased,
                                      "sku" + std::to_string(i));
            // Only an add the journal calls new is reported; any other answer makes no promise to
            // check.
            if (added == platform::store::PurchaseJournal::Added::New)
                report("add " + std::to_string(i));
            if (i % 5 == 4 && journal->takeAll())
                report("take " + std::to_string(i));
        }
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        std::string why;
        auto journal = platform::store::SqlitePurchaseJournal::open(folder, &why);
        if (!journal)
            return "does not open: " + why;
        std::set<std::string> waiting;
        for (const auto &entry : journal->waiting())
            waiting.insert(entry.sku);
        // With no take reported, -1 puts every added number above the mark, so all of them have to
        // be waiting.
        int takenUpTo = -1;
        std::vector<int> added;
        for (const std::string &line : reported) {
            // Picks the place the number is stored in: the mark for a take, a new element of added
            // otherwise. Only the chosen side of the conditional is evaluated, so a take adds no
            // element. Takes are reported in rising order, so the last one stored is the highest.
            auto parts = split(line, ' ');
            (parts[0] == "take" ? takenUpTo : added.emplace_back()) = std::stoi(parts[1]);
        }
        for (int i : added) {
            std::string sku = "sku" + std::to_string(i);
            // The mark splits the adds in two. After "take 9", a reported sku10 has to be waiting,
            // while sku9 must not come back.
            if (i > takenUpTo && !waiting.count(sku))
                return sku + " was reported kept and is lost";
            if (i <= takenUpTo && waiting.count(sku))
                return sku + " was reported taken and waits again";
        }
        return std::string();
    };
    cut_many("purchases", workload, check);
}

// The device's copy of the cloud and its account, both in FOLDER; no watching of the account.
std::unique_ptr<platform::SqliteCloudKeyValueStore> open_cloud(const fs::path &folder,
                                                               std::string *why) {
    platform::SqliteCloudOptions options;
    options.watch = false;
    return platform::SqliteCloudKeyValueStore::open(folder / "account", folder / "cloud", options,
                                                    why);
}

// "K V": the synchronisation after writing V to key K reported success.
TEST_F(PowerCut, CloudValuesASyncReportedSurvive) {
    // Writes 1 to 18 over four keys in turn and synchronises after every third write. A successful
    // synchronisation reports the latest accepted value of each key, not just the three new ones:
    // after write 6 the lines are slot0 4, slot1 5, slot2 6 and slot3 3.
    auto workload = [&](const fs::path &folder, const Report &report) {
        std::string why;
        auto store = open_cloud(folder, &why);
        if (!store)
            _exit(4);
        std::map<std::string, int> written;
        for (int i = 1; i <= 18; ++i) {
            std::string key = "slot" + std::to_string(i % 4);
            // A refused write is left out, so no later report promises it.
            if (store->setString(key, std::to_string(i)))
                written[key] = i;
            if (i % 3 == 0 && store->synchronize())
                for (const auto &[k, v] : written)
                    report(k + " " + std::to_string(v));
        }
    };
    // Looks in both places a synchronised value should be, the device's copy and the account,
    // after testing that each is whole. The values are numbers that only rise for a key, so age
    // can be judged by size.
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        std::string why;
        auto store = open_cloud(folder, &why);
        if (!store)
            return "does not open: " + why;
        if (!store->integrityOk())
            return std::string("the device's copy fails its integrity check");
        auto account = platform::CloudAccount::open(folder / "account", &why);
        if (!account || !account->integrityOk())
            return "the account does not open whole: " + why;
        for (const std::string &line : reported) {
            auto parts = split(line, ' ');
            int synced = std::stoi(parts[1]);
            std::optional<std::string> local = store->stringForKey(parts[0]);
            // Newer is fine, older is not. After the report "slot1 5" the device may read 9, a
            // later write that also survived, but reading 1 means the synchronised value was lost.
            if (!local || std::stoi(*local) < synced)
                return line + " was reported synchronised; the device reads " +
                       local.value_or("nothing");
            // The call's success, the row and the row's value are tested in turn before the bytes
            // are read, since each of the last two is an optional that may be empty.
            std::optional<platform::CloudAccountEntry> row;
            if (!account->row(parts[0], row) || !row || !row->value ||
                std::stoi(row->value->bytes) < synced)
                return line + " was reported synchronised and the account lost it";
        }
        return std::string();
    };
    cut_many("cloud values a sync reported", workload, check);
}

// A synchronisation commits the account before the device's copy. Cut at every changing call of
// a run (between the two commits among them), then synchronised once more as the next launch
// does: every value the device then reads is in the account too. A write the device took as
// sent while the account lost it would stay on this device alone for ever.
TEST_F(PowerCut, AfterACutAndAnotherSyncTheAccountHoldsWhatTheDeviceReads) {
    // Kept short, six writes over three keys with a synchronisation after every second one,
    // because the loop below repeats it once for each call it makes.
    auto workload = [&](const fs::path &folder, const Report &report) {
        std::string why;
        auto store = open_cloud(folder, &why);
        if (!store)
            _exit(4);
        for (int i = 1; i <= 6; ++i) {
            store->setString("slot" + std::to_string(i % 3), std::to_string(i));
            if (i % 2 == 0 && store->synchronize())
                report("synchronised " + std::to_string(i));
        }
    };
    test::TempDir dir;
    const fs::path folder = dir.path() / "device";
    // Starts from an empty folder each time. Without that, values left by the run before could
    // hide what this cut lost.
    auto once = [&](std::uint64_t at) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        return test::powercut::run(
            folder, at, [] {}, [&](const Report &report) { workload(folder, report); });
    };
    // The whole run gives the range for the loop. With no calls counted the loop would not run and
    // the test would pass without a single cut.
    const test::powercut::Run whole = once(0);
    ASSERT_EQ(whole.failure, "");
    ASSERT_GT(whole.calls, 0u);
    int cuts = 0;
    // Goes through the calls in order instead of drawing them at random, so the narrow stretch
    // between the two commits is certain to be met.
    for (std::uint64_t at = 1; at <= whole.calls; ++at) {
        const test::powercut::Run run = once(at);
        ASSERT_EQ(run.failure, "") << "cut at call " << at;
        cuts += run.cut;
        std::string why;
        auto store = open_cloud(folder, &why);
        ASSERT_TRUE(store) << "cut at call " << at << ": " << why;
        // This second synchronisation is the point of the test: it has to send whatever the device
        // still holds as unsent. The account is opened only after it, to read what the
        // synchronisation left there.
        ASSERT_TRUE(store->synchronize()) << "cut at call " << at;
        auto account = platform::CloudAccount::open(folder / "account", &why);
        ASSERT_TRUE(account) << why;
        for (int slot = 0; slot < 3; ++slot) {
            const std::string key = "slot" + std::to_string(slot);
            std::optional<std::string> local = store->stringForKey(key);
            // The cut may come before this key was first written or kept. A key the device does
            // not read asks nothing of the account.
            if (!local)
                continue;
            std::optional<platform::CloudAccountEntry> row;
            ASSERT_TRUE(account->row(key, row));
            // Asks for equal values, where the test above accepts newer ones: no write is left
            // waiting after the synchronisation, so the two sides have no reason to differ.
            EXPECT_TRUE(row && row->value && row->value->bytes == *local)
                << "cut at call " << at << " of " << whole.calls << ": the device reads " << key
                << " = " << *local << ", the account holds "
                << (row && row->value ? row->value->bytes : std::string("nothing"));
            // Ends at the first cut that shows a difference, so the output names that call and is
            // not filled by the ones after it.
            if (HasFailure())
                return;
        }
    }
    std::printf("[ power cut ] cloud, then another sync: cut at each of %llu calls (%d cuts)\n",
                static_cast<unsigned long long>(whole.calls), cuts);
}

// "a ID P": achievement ID reported at P percent; "s V": score V reported.
TEST_F(PowerCut, GameCentreProgressSurvives) {
    // Works three achievements in turn, so each is reported again with a higher percentage: ach1
    // goes 5, 20, 35 and on, in steps of 15. Every second round adds a score, 102 up to 120. Only
    // what the store accepted is reported.
    auto workload = [](const fs::path &folder, const Report &report) {
        platform::gamecenter::ProgressStore store(folder);
        std::string why;
        for (int i = 1; i <= 20; ++i) {
            std::string id = "ach" + std::to_string(i % 3);
            if (store.reportAchievement("G:1", {id, 5.0 * i, false}, 1000 + i, &why))
                report("a " + id + " " + std::to_string(5 * i));
            platform::gamecenter::Score score{"board", 100 + i, 0};
            if (i % 2 == 0 && store.reportScore("G:1", "board", score, 1000 + i, &why))
                report("s " + std::to_string(100 + i));
        }
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        platform::gamecenter::ProgressStore store(folder);
        std::string why;
        auto achievements = store.achievements("G:1", &why);
        auto scores = store.scores("G:1", "board", false, &why);
        if (!achievements || !scores)
            return "does not read back: " + why;
        for (const std::string &line : reported) {
            auto parts = split(line, ' ');
            if (parts[0] == "a") {
                bool kept = false;
                // A higher percentage counts as kept, since the next report for the same
                // achievement may be stored before it is announced. After "a ach1 20", 35 passes
                // and 5 is a loss.
                for (const auto &a : *achievements)
                    kept |= a.identifier == parts[1] && a.percentComplete >= std::stod(parts[2]);
                if (!kept)
                    return "achievement " + parts[1] + " at " + parts[2] + "% is lost";
            } else {
                bool kept = false;
                // Scores are matched exactly, as each is an entry of its own. A better score does
                // not stand in for an earlier one: with 102 and 104 reported, both have to be
                // listed.
                for (const auto &s : *scores)
                    kept |= s.value == std::stoll(parts[1]);
                if (!kept)
                    return "score " + parts[1] + " is lost";
            }
        }
        return std::string();
    };
    cut_many("game-centre progress", workload, check);
}

// "G": values of generation G activated (the template's every value is G).
TEST_F(PowerCut, ActivatedRemoteValuesSurvive) {
    test::TempDir templateDir("trel-template"); // outside the device folder: not cut
    const fs::path templates = templateDir.path();
    // Builds the client the same way for the workload and the check, so both use the same folder
    // and settings. It keeps references to the caller's queue and time, so the callers declare
    // those first and they outlive it.
    auto client = [&templates](const fs::path &folder, InlineQueue &queue, double &now) {
        auto made = std::make_unique<platform::TemplateRemoteConfig>(
            folder / "remote_config", templates / "template.json", platform::FetchMode::normal,
            platform::facts_from_locale("en_US", "1.0"), queue, [&now] { return now; });
        made->setConfigSettings(platform::RemoteConfigSettings{0.0});
        made->enable();
        return made;
    };
    auto workload = [&](const fs::path &folder, const Report &report) {
        InlineQueue queue;
        double now = 1000;
        auto config = client(folder, queue, now);
        for (int gen = 1; gen <= 6; ++gen) {
            // Both parameters get the same generation number. Values mixed from two generations
            // then show up as a difference between a and b, with no need to know which generation
            // was expected.
            templateDir.write(
                "template.json",
                R"({"parameters": {"a": {"defaultValue": {"value": ")" + std::to_string(gen) +
                    R"("}}, "b": {"defaultValue": {"value": ")" + std::to_string(gen) + R"("}}}})");
            // The client reads this variable through the lambda it was given, so the step is seen
            // by the next fetch.
            now += 1;
            bool fetched = false;
            // The inline queue runs its tasks at once, so the flag can be read as soon as fetch
            // returns. A generation that was not fetched is skipped, since activating then could
            // report a number that never arrived.
            config->fetch([&](platform::RemoteConfigFetchStatus status, const std::string &) {
                fetched = status == platform::RemoteConfigFetchStatus::success;
            });
            if (!fetched)
                continue;
            // Goes by the error text and not by the flag passed with it: an activation with no
            // error is what gets reported.
            config->activate([&](bool, const std::string &error) {
                if (error.empty())
                    report(std::to_string(gen));
            });
        }
    };
    // Makes no fetch, so the values it reads are those the cut folder holds and not the template,
    // which lies outside that folder and may be at another generation.
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        InlineQueue queue;
        double now = 5000;
        auto config = client(folder, queue, now);
        std::string a = config->configValue("a"), b = config->configValue("b");
        // Two empty values are equal and pass here, as when the cut came before the first
        // activation. If something was reported, the next test catches them.
        if (a != b)
            return "the activated values are torn: a=" + a + ", b=" + b;
        // The empty test comes first because std::stoi throws on text without a number. A newer
        // generation passes: with 3 reported last, 4 is fine and 2 is not.
        if (!reported.empty() && (a.empty() || std::stoi(a) < std::stoi(reported.back())))
            return "generation " + reported.back() + " was reported activated; reads \"" + a + "\"";
        return std::string();
    };
    cut_many("activated remote values", workload, check);
}

// "N": event N logged and its line written.
TEST_F(PowerCut, AnalyticsLinesWrittenSurvive) {
    // Numbers its events 0 to 29, so that each line of the file can be matched to one report, and
    // a line that is missing or doubled can be named.
    auto workload = [](const fs::path &folder, const Report &report) {
        InlineQueue queue;
        platform::JsonLinesAnalytics analytics(folder / "analytics.jsonl", queue);
        analytics.enable();
        for (int i = 0; i < 30; ++i) {
            analytics.logEvent("level_end",
                               std::map<std::string, std::string>{{"n", std::to_string(i)}});
            report(std::to_string(i)); // the inline queue has written it
        }
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        std::set<std::string> read;
        for (const auto &event : platform::read_analytics_events(folder / "analytics.jsonl")) {
            // Tested before the number is taken out, so a damaged event is reported with its
            // content instead of failing on the missing key.
            if (!event.contains("parameters") || !event["parameters"].contains("n"))
                return "a line read back without its parameters: " + event.dump();
            std::string n = event["parameters"]["n"].get<std::string>();
            // insert gives false in second when the number is already there, which means one event
            // has two lines in the file.
            if (!read.insert(n).second)
                return "event " + n + " read back twice";
        }
        // Checked in one direction only. An event in the file without a report is no fault, as the
        // cut can fall between the write and the report.
        for (const std::string &n : reported)
            if (!read.count(n))
                return "event " + n + " was written and is lost";
        return std::string();
    };
    cut_many("analytics lines", workload, check);
}

// "N": step N of the plan below completed (its completion ran, or the reset returned).
TEST_F(PowerCutOnDevice, TheConsentDecisionSurvives) {
    using Decision = platform::SandboxConsent::Decision;
    // The kinds of step the workload can take. The first three end in a completion handler, while
    // Reset has none and is done when its call returns.
    enum class Step { Update, Form, Options, Reset };
    struct Planned {
        Step step;
        Decision decision; // what the device holds once the step completed
        int status;
    };
    // Each entry describes the device after its step, given that those before it ran, so the order
    // matters. Neighbouring entries differ in decision or status, which lets the check tell a step
    // from the next: steps 2 and 3 share a status but go from refused to consented, and steps 4
    // and 5 share a decision but not a status.
    static const Planned kPlan[] = {
        {Step::Update, Decision::None, platform::kConsentRequired},
        {Step::Form, Decision::Consented, platform::kConsentObtained},
        {Step::Options, Decision::Refused, platform::kConsentObtained},
        {Step::Options, Decision::Consented, platform::kConsentObtained},
        {Step::Reset, Decision::None, platform::kConsentUnknown},
        {Step::Update, Decision::None, platform::kConsentRequired},
        {Step::Form, Decision::Consented, platform::kConsentObtained},
        {Step::Options, Decision::Refused, platform::kConsentObtained},
    };
    constexpr int kSteps = static_cast<int>(std::size(kPlan));
    auto defaults_file = [](const fs::path &folder) {
        return folder / "Library" / "Preferences" / "trel.plist";
    };
    platform::ConsentConfig config;
    config.geography = platform::ConsentGeography::EEA;
    // The answers to the two screens. "change" is the same answer both times the options are
    // shown, yet the plan expects refused after the first and consented after the second: it turns
    // round what was decided before.
    const platform::ScreenAnswers answers(nlohmann::json{
        {"consent-form", {{"button", "consent"}}}, {"privacy-options", {{"button", "change"}}}});
    // The game's own saved defaults are there before the consent's keys join them.
    auto seed = [&](const fs::path &folder) {
        platform::FileUserDefaults defaults(defaults_file(folder));
        platform::Plist save(plist_new_string("save"));
        defaults.setObject("slot_0", save.get());
    };
    // Takes the plan's steps one at a time and reports a step only when it has completed and the
    // decision is the planned one. The SDK and the defaults live through all the steps, as in one
    // launch of a game.
    auto workload = [&](const fs::path &folder, const Report &report) {
        platform::FileUserDefaults defaults(defaults_file(folder));
        platform::SandboxApplication app;
        platform::SandboxConsent sdk(config, folder / "consent", defaults, app,
                                     platform::main_queue(), answers);
        for (int i = 0; i < kSteps; ++i) {
            // A reset has no completion to wait for, so it counts as done from the start.
            bool done = kPlan[i].step == Step::Reset;
            // Holds a reference to this round's flag. That is sound because the round does not go
            // on until the flag is set; if it never is, the process exits.
            auto completion = [&done](std::optional<platform::ConsentError> error) {
                done = !error;
            };
            auto from = app.keyWindow()->rootViewController;
            switch (kPlan[i].step) {
            case Step::Update:
                sdk.requestConsentInfoUpdate(std::nullopt, completion);
                break;
            case Step::Form:
                sdk.loadAndPresentIfRequired(from, completion);
                break;
            case Step::Options:
                sdk.presentPrivacyOptionsForm(from, completion);
                break;
            case Step::Reset:
                sdk.reset();
                break;
            }
            // Alternates between the main queue and the SDK's writes, since one can be waiting for
            // the other: a task may start a write, and a finished write may queue the completion.
            // A hundred rounds is the limit, so a completion that never comes ends in the exit
            // below and not in a hang.
            for (int round = 0; round < 100 && !done; ++round) {
                drain_main_queue();
                sdk.waitForWrites();
            }
            // Runs what the completion itself queued. For a reset, which skips the loop, this is
            // the only drain.
            drain_main_queue();
            // A step that went another way than planned ends the run with its own exit status, so
            // no report is made for a state the check could not recognise.
            if (!done || sdk.decision() != kPlan[i].decision)
                _exit(5);
            report(std::to_string(i));
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        platform::FileUserDefaults defaults(defaults_file(folder));
        // The next start reads no store when the mark vouches for the keys: then they must be
        // those of the stored decision as the cut left them.
        const fs::path consent = folder / "consent";
        // Has to come before the SDK is made below. That puts the keys right, and a mark that
        // vouched for wrong keys would no longer show.
        if (platform::ConsentStore::keysMarkedAgreeing(consent) &&
            !platform::ConsentStore::storedKeysAgree(consent / "consent.db", defaults))
            return std::string("the mark says the keys agree with the stored decision; they do "
                               "not");
        // What the next start reads, after it has put the keys right.
        platform::SandboxApplication app;
        platform::SandboxConsent sdk(config, folder / "consent", defaults, app,
                                     platform::main_queue(), answers);
        // An empty optional is unequal to any value, so a missing key and a changed one both fail
        // the comparison that follows.
        std::optional<std::string> slot =
            platform::plist_string_text(defaults.objectForKey("slot_0").get());
        if (slot != "save")
            return std::string("the game's saved defaults are gone: the defaults file was read "
                               "back torn");
        // Steps are reported in order, so the last line stands for all before it; -1 means that
        // none was reported.
        int last = reported.empty() ? -1 : std::stoi(reported.back());
        // The step reported last, or the one after it, which may have reached the disk.
        bool found = false;
        // Covers two steps, held inside the plan. With step 3 reported last, 3 and 4 are accepted;
        // with step 7, only 7, as there is no step 8. With nothing reported the range is step 0
        // alone, and the untouched state is added below.
        for (int i = std::max(last, 0); i <= std::min(last + 1, kSteps - 1); ++i)
            found |= sdk.decision() == kPlan[i].decision && sdk.consentStatus() == kPlan[i].status;
        if (last < 0)
            found |= sdk.decision() == Decision::None &&
                     sdk.consentStatus() == platform::kConsentUnknown;
        if (!found)
            return "step " + std::to_string(last) + " was reported done; the device reads " +
                   sdk.describe().dump();
        // The keys the game reads have to tell the same story as the stored decision: ten ones
        // after a consent, ten zeros after a refusal. A purposes key that is absent is read as the
        // default given here, so the lookup does not throw.
        nlohmann::json keys = sdk.describe()["keys"];
        std::string purposes = keys.value(platform::kPurposeConsentsKey, "");
        std::string want = sdk.decision() == Decision::Consented ? "1111111111"
                           : sdk.decision() == Decision::Refused ? "0000000000"
                                                                 : "";
        if (purposes != want)
            return "the consent keys do not follow the decision: " + keys.dump();
        return std::string();
    };
    // Passing the seed puts slot_0 into the folder before each run, the whole one included, so the
    // check can ask for it wherever the cut falls.
    cut_many("the consent decision", workload, check, seed);
}

// "crash PID N": launch N (process PID) crashed with its report written; "sent FILE": a launch
// logged the report FILE sent.
TEST_F(PowerCutOnDevice, CrashReportsWrittenAndSentSurvive) {
    constexpr int kLaunches = 5;
    // Plays five launches in a row over the same crash folder, each in a process of its own
    // because each one ends by crashing. What launch 2 finds unsent is the report launch 1 left
    // behind, so writing and sending are both exposed to the cut.
    auto workload = [](const fs::path &folder, const Report &report) {
        for (int n = 1; n <= kLaunches; ++n) {
            int pid = 0;
            int status = test::powercut::launch(
                [&] {
                    // Sending is known only through the reporter's log line, so the sink turns
                    // that line into a report. The prefix has to match the reporter's wording
                    // exactly, here and in the check; with another wording no "sent" line would be
                    // made and that half would go untested.
                    set_log_sink([&report](std::string_view line) {
                        constexpr std::string_view kSent = "Crash reporter: sent ";
                        if (line.starts_with(kSent))
                            report("sent " + std::string(line.substr(kSent.size())));
                    });
                    platform::SandboxCrashReporter reporter(folder / "crash");
                    reporter.enable();
                    reporter.sendUnsentReports();
                    // Leaves a line naming the launch, which the check expects to find last in the
                    // log of that launch's report.
                    reporter.log("launch " + std::to_string(n));
                    // The scripts' log-and-crash: an exception nobody catches.
                    try {
                        // Thrown and caught on the spot so that terminate is called while the
                        // exception is still current, when a terminate handler can get at it
                        // through std::current_exception. The reason carries the launch number, as
                        // in "crash 3".
                        throw platform::RaisedException("QoFBALogAndCrash",
                                                        "crash " + std::to_string(n));
                    } catch (...) {
                        std::terminate();
                    }
                },
                &pid);
            // terminate ends in abort, so SIGABRT is the one ending that fits a crash by that
            // route. A launch that ended otherwise is not reported as crashed.
            if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT)
                _exit(5);
            // Reported by the parent once the child is gone, as the crashed process can no longer
            // speak for itself. The process ID links the line to the report's file.
            report("crash " + std::to_string(pid) + " " + std::to_string(n));
        }
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        const fs::path crash = folder / "crash";
        // Every report there is whole; by the process that wrote it.
        std::map<std::string, nlohmann::json> byPid;
        std::map<std::string, std::string> where; // file -> "unsent" or "sent"
        for (const char *place : {"unsent", "sent"}) {
            std::error_code ec;
            // With the error code passed, a folder that does not exist gives an empty range and no
            // exception, as when the cut came before it was made.
            for (const auto &entry : fs::directory_iterator(crash / place, ec)) {
                std::string name = entry.path().filename().string();
                if (entry.path().extension() != ".json")
                    continue;
                std::ifstream in(entry.path());
                // The last argument turns exceptions off: broken text gives a discarded value,
                // which is not an object and so fails the next test as torn.
                nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
                if (!parsed.is_object() || !parsed.contains("exception"))
                    return std::string(place) + "/" + name + " is read back torn";
                std::string stem = entry.path().stem().string();
                // The process ID is what follows the last dash of the name, so a stem ending in
                // "-4242" is stored under 4242. A file found in both folders ends up in where as
                // "unsent and sent", which is not accepted as sent.
                byPid[stem.substr(stem.rfind('-') + 1)] = parsed;
                where[name] += where[name].empty() ? place : std::string(" and ") + place;
            }
        }
        for (const std::string &line : reported) {
            auto parts = split(line, ' ');
            if (parts[0] == "crash") {
                auto it = byPid.find(parts[1]);
                if (it == byPid.end())
                    return "the report of " + line + " is lost";
                const nlohmann::json &r = it->second;
                // The reason and the last log line both have to name the launch, so a whole report
                // that belongs to another launch does not pass. The log is tested for being empty
                // before back() is called on it.
                if (r["exception"]["reason"] != "crash " + parts[2] || r["log"].empty() ||
                    r["log"].back() != "launch " + parts[2])
                    return "the report of " + line + " reads " + r.dump();
            } else if (where[parts[1]] != "sent") {
                // Looking up a file name that was seen in neither folder gives an empty string,
                // which is worded here as such.
                return parts[1] + " was sent and is in " +
                       (where[parts[1]].empty() ? std::string("neither folder") : where[parts[1]]);
            }
        }
        // The next launch sends none of the sent reports again.
        std::set<std::string> sentAgain;
        // Replaces the test's silent sink for a while and keeps it to put back. The new sink
        // refers to the local set, so it must be gone before this function returns.
        LogSink quiet = set_log_sink([&sentAgain](std::string_view line) {
            constexpr std::string_view kSent = "Crash reporter: sent ";
            if (line.starts_with(kSent))
                sentAgain.insert(std::string(line.substr(kSent.size())));
        });
        // This reporter stands for the next launch but lives in the test's own process, so it is
        // enabled without handlers.
        platform::SandboxCrashReporter next(crash);
        next.enableWithoutHandlers();
        next.sendUnsentReports();
        set_log_sink(std::move(quiet));
        // Only files reported as sent are held to this, with substr(5) taking off "sent ". One
        // whose sending was cut short before its report may be sent again.
        for (const std::string &line : reported)
            if (line.starts_with("sent ") && sentAgain.count(line.substr(5)))
                return line.substr(5) + " was sent again by the next launch";
        return std::string();
    };
    cut_many("crash reports", workload, check);
}

// "O": the clock was moved and reported its new offset O (seconds).
TEST_F(PowerCut, TheDeviceClockKeepsWhatWasSet) {
    // Moves the clock an hour at a time, so the offsets reported run from 3600 to 43200. Only a
    // move the clock accepted is reported, with the offset read back from the clock and not worked
    // out here.
    auto workload = [](const fs::path &folder, const Report &report) {
        platform::DeviceClock clock(folder / "clock.json", nullptr);
        std::string why;
        for (int i = 1; i <= 12; ++i)
            if (clock.advance(3600, &why))
                report(std::to_string(static_cast<long long>(clock.offset())));
    };
    auto check = [](const fs::path &folder, const std::vector<std::string> &reported) {
        std::string problem;
        // The clock gives its reading trouble through the last argument, so a damaged file is told
        // apart from an offset that is merely too small.
        platform::DeviceClock clock(folder / "clock.json", nullptr, nullptr, &problem);
        if (!problem.empty())
            return "the clock is read back torn: " + problem;
        // A larger offset passes, since the next move can be on disk before it is reported: after
        // 7200, reading 10800 is fine and 3600 means a reported move was lost.
        if (!reported.empty() && clock.offset() < std::stod(reported.back()))
            return "the clock was set " + reported.back() + " s ahead and reads " +
                   std::to_string(clock.offset());
        return std::string();
    };
    cut_many("the device clock", workload, check);
}

// "N": keys k0..kN were stored and synchronized. Values written after the last synchronize may
// be lost; those before it may not, and the file is never read back torn.
TEST_F(PowerCut, SynchronizedUserDefaultsSurvive) {
    auto file = [](const fs::path &folder) { return folder / "Preferences" / "trel.plist"; };
    // Stores k0 to k11 and synchronises after k2, k5, k8 and k11, so a cut can fall with up to
    // three values not yet promised.
    auto workload = [&](const fs::path &folder, const Report &report) {
        platform::FileUserDefaults defaults(file(folder));
        for (int i = 0; i < 12; ++i) {
            platform::Plist value(plist_new_uint(static_cast<std::uint64_t>(i)));
            if (!defaults.setObject("k" + std::to_string(i), value.get()))
                _exit(4);
            if (i % 3 == 2 && defaults.synchronize())
                report(std::to_string(i));
        }
    };
    auto check = [&](const fs::path &folder, const std::vector<std::string> &reported) {
        // Looks at the file's own bytes before FileUserDefaults is opened on it. A missing file is
        // not torn and passes here; if anything was reported, the loop below finds its keys gone.
        if (torn_plist_file(file(folder)))
            return std::string("the defaults file is read back torn");
        platform::FileUserDefaults defaults(file(folder));
        // The numbers reported rise, so the last one covers the earlier ones: "5" asks for k0 to
        // k5. With no report, -1 keeps the loop from running.
        int last = reported.empty() ? -1 : std::stoi(reported.back());
        for (int i = 0; i <= last; ++i)
            if (!defaults.objectForKey("k" + std::to_string(i)))
                return "k" + std::to_string(i) + " was synchronized and is gone";
        return std::string();
    };
    cut_many("synchronized user defaults", workload, check);
}

} // namespace
} // namespace trel
