// System screens of the sandbox device: what a real device shows a person (a purchase sheet,
// a sign-in screen, a consent form, an ad, a permission prompt) and what the person answers.
//
// A sandbox piece makes a SystemScreen with its kind, a title and its buttons, each with what
// pressing it does, and presents it over the game's root view controller. Who answers comes
// from the profile's "screens" section:
//
//   "screens": {
//       "consent-form": {"button": "accept", "after_ms": 250},  // pressed after 250 ms
//       "purchase-sheet": {"button": "manual"}                   // waits for device control
//   }
//
// A kind that is absent there gets its default button (the one that lets the game go on) at
// the next frame. Buttons are pressed on the main queue; the screen is dismissed first, then
// the button's action runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/application/application.hpp"

namespace trel::platform {

class DeviceProfile;

struct ScreenButton {
    std::string name;
    std::function<void()> action; // may be empty
};

// A view controller as a virtual base: a platform's screen class (the game centre's) may be
// a system screen of the sandbox too.
class SystemScreen : public virtual ViewController {
  public:
    // `defaultButton` must name one of `buttons`. `detail` is what else the screen shows
    // (say, a leaderboard's identifier), listed by device control.
    SystemScreen(std::string kind, std::string title, std::vector<ScreenButton> buttons,
                 std::string defaultButton, std::string detail = {});

    const std::string &kind() const { return kind_; }
    const std::string &detail() const { return detail_; }
    const std::string &defaultButton() const { return defaultButton_; }
    std::vector<std::string> buttonNames() const;
    bool hasButton(const std::string &name) const;
    bool isShown() const { return presentingViewController() != nullptr; }

    // The person presses `button`: the screen closes and the button's action runs. False when
    // the screen is not shown or has no such button. `by` says who pressed it, for the
    // device's watchers: "control" (device control, a person) or "profile". Main thread.
    bool press(const std::string &button, const char *by = "control");

    nlohmann::json describe() const;

    // The question the screen asks was answered elsewhere (an ask-to-buy decided through
    // device control): the screen goes down without any button's action, or, still waiting its
    // turn, is never shown. Main thread.
    void withdraw();
    bool withdrawn() const { return withdrawn_; }

  protected:
    // For screens configured after they are made (the game-centre screen learns whether it
    // shows achievements or a leaderboard from its owner).
    void setKind(std::string kind) { kind_ = std::move(kind); }
    void setDetail(std::string detail) { detail_ = std::move(detail); }
    // A press leaves the screen up: the button's action is expected to close it (the
    // game-centre screen is closed by its delegate, as on the device).
    void setClosedByAction(bool closedByAction) { closedByAction_ = closedByAction; }

  private:
    bool closedByAction_ = false;
    bool withdrawn_ = false;
    std::string kind_;
    std::vector<ScreenButton> buttons_;
    std::string defaultButton_;
    std::string detail_;
};

// A kind of system screen as the piece that shows it registered it (trel_piece SCREENS): its
// buttons, "|" between them, or "..." when they vary (the test screen's).
struct ScreenKind {
    const char *kind;                             // "purchase-sheet"
    const char *buttons;                          // "buy|cancel"
    const char *piece;                            // "store"
    std::vector<std::string> buttonNames() const; // empty for "..."
    bool anyButton() const;
};
extern const ScreenKind kScreenKinds[];
extern const std::size_t kScreenKindCount;
// The registered kind of that name, or null.
const ScreenKind *find_screen_kind(const std::string &kind);

// How the profile answers one kind of screen.
struct ScreenAnswer {
    std::string button;                 // "manual": nobody presses; empty: the default
    std::chrono::milliseconds after{0}; // how long the screen stays up first
    bool manual() const { return button == "manual"; }
};

// The "screens" section of a profile. Entries of the wrong shape are said in `problem` and
// ignored. Copies share one table, so a change (device control's `screens answer`) reaches
// every piece that holds the answers, for the next screen it shows. Any thread.
class ScreenAnswers {
  public:
    ScreenAnswers();
    explicit ScreenAnswers(const nlohmann::json &section, std::string *problem = nullptr);

    ScreenAnswer answerFor(const std::string &kind) const;
    // The answer for the next screens of `kind`, in place of the profile's.
    void setAnswer(const std::string &kind, ScreenAnswer answer);

  private:
    struct Table {
        mutable std::mutex mutex;
        std::map<std::string, ScreenAnswer> answers;
    };
    std::shared_ptr<Table> table_;
};

// The device's own screen answers, read once from its profile, changed by device control.
ScreenAnswers &device_screen_answers();
// The profile's "screens" section checked as it is read: the application piece's PROFILE_CHECK.
void check_screens_profile(const DeviceProfile &profile, std::vector<std::string> &problems);

// Shows `screen` over the root view controller of the application's key window and arranges
// its answer. One screen at a time, as the platform allows: false (and a log line) when
// another screen is up or there is no window. Main thread.
bool present_system_screen(Application &app, std::shared_ptr<SystemScreen> screen,
                           const ScreenAnswers &answers = device_screen_answers());

// A system alert (a purchase sheet, a rating prompt) is not refused while another screen is
// up: the platform shows it when it can. It waits its turn and is shown, as above, once the
// screen before it has been dismissed (at the next drain of the main queue). Main thread.
void present_system_screen_when_free(Application &app, std::shared_ptr<SystemScreen> screen,
                                     const ScreenAnswers &answers = device_screen_answers());

// The system screens shown now, outermost first.
std::vector<std::shared_ptr<SystemScreen>> shown_system_screens(Application &app);

// The system screens waiting their turn (present_system_screen_when_free), oldest first.
// Main thread.
std::vector<std::shared_ptr<SystemScreen>> waiting_system_screens();

struct SettleReport;
// Settled: no profile answer due (its timers on the device clock); a screen answered by hand,
// and those waiting their turn behind it, wait for a person. Main thread.
void application_settled(SettleReport &report);

} // namespace trel::platform
