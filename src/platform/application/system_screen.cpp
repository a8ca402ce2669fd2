/*
 * Shows system screens over the game one at a time, answers them and queues those that must wait.
 * present_system_screen puts a screen on top of the presented chain, looks up its kind in a
 * ScreenAnswers table, and either leaves it for a tap or sets a device-clock timer that calls
 * press. press closes the screen and runs the button's action; the dismissal reaches an observer,
 * which posts show_next_waiting to the main queue. The queue is process-wide and belongs to the
 * main thread, while the answer table has its own lock.
 */
#include "platform/application/system_screen.hpp"

#include <algorithm>
#include <string_view>

#include "platform/clock/device_clock.hpp"
#include "platform/clock/settle.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"
#include "platform/device/device.hpp"
#include "platform/device/profile_problems.hpp"
#include "platform/events/events.hpp"

namespace trel::platform {

namespace {
std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}
// A screen event for the device's watchers: shown, waiting or answered.
void publish_screen(const char *event, const SystemScreen &screen, const std::string &button = {},
                    const char *by = nullptr) {
    events::publish("screen", "application", [&] {
        nlohmann::json fields = {{"event", event},
                                 {"screen", screen.kind()},
                                 {"title", screen.title()},
                                 {"detail", screen.detail()},
                                 {"buttons", screen.buttonNames()}};
        if (by) {
            fields["button"] = button;
            fields["by"] = by;
        }
        return fields;
    });
}

// A screen waiting its turn, with where and how it is to be shown.
struct Waiting {
    std::shared_ptr<SystemScreen> screen;
    // A plain pointer: the application must outlive the wait.
    Application *app;
    ScreenAnswers answers;
};

// Screens waiting their turn, oldest first; main thread.
std::vector<Waiting> &waiting() {
    static auto *screens = new std::vector<Waiting>();
    return *screens;
}

bool forget_waiting(const std::shared_ptr<SystemScreen> &screen) {
    return std::erase_if(waiting(), [&](const Waiting &w) { return w.screen == screen; }) > 0;
}
} // namespace

// `defaultButton` has to be one of `buttons`. It is the last resort when no usable answer is set,
// and press refuses a name the screen does not have.
SystemScreen::SystemScreen(std::string kind, std::string title, std::vector<ScreenButton> buttons,
                           std::string defaultButton, std::string detail)
    : ViewController(std::move(title)), kind_(std::move(kind)), buttons_(std::move(buttons)),
      defaultButton_(std::move(defaultButton)), detail_(std::move(detail)) {}

std::vector<std::string> SystemScreen::buttonNames() const {
    std::vector<std::string> names;
    for (const ScreenButton &b : buttons_)
        names.push_back(b.name);
    return names;
}

bool SystemScreen::hasButton(const std::string &name) const {
    return std::any_of(buttons_.begin(), buttons_.end(),
                       [&](const ScreenButton &b) { return b.name == name; });
}

bool SystemScreen::press(const std::string &button, const char *by) {
    auto it = std::find_if(buttons_.begin(), buttons_.end(),
                           [&](const ScreenButton &b) { return b.name == button; });
    // A screen that is no longer shown cannot be pressed, so a timer that fires after a tap has
    // answered it does nothing.
    if (it == buttons_.end() || !isShown())
        return false;
    // Keep this screen and the action alive through the dismissal.
    std::shared_ptr<SystemScreen> self(shared_from_this(), this);
    std::function<void()> action = it->action;
    // Closing comes before the action, so the action can present a screen of its own in the freed
    // place. With closedByAction_ set the screen is still up when the action runs, and closing it
    // is left to that action.
    if (!closedByAction_)
        dismissViewControllerAnimated(true, {});
    log_plain("screen answered: %s: %s", kind_.c_str(), button.c_str());
    publish_screen("answered", *this, button, by ? by : "control");
    if (action)
        action();
    return true;
}

void SystemScreen::withdraw() {
    if (withdrawn_)
        return;
    // Set even when the screen is neither shown nor queued, because
    // present_system_screen_when_free turns a withdrawn screen away if it is handed over later.
    withdrawn_ = true;
    std::shared_ptr<SystemScreen> self(shared_from_this(), this);
    const bool wasWaiting = forget_waiting(self);
    if (!isShown() && !wasWaiting)
        return;
    if (isShown())
        dismissViewControllerAnimated(true, {});
    log_plain("screen withdrawn: %s: answered elsewhere", kind_.c_str());
    publish_screen("withdrawn", *this);
}

nlohmann::json SystemScreen::describe() const {
    nlohmann::json out = {{"kind", kind_}, {"title", title()}, {"buttons", buttonNames()}};
    if (!detail_.empty())
        out["detail"] = detail_;
    return out;
}

std::vector<std::string> ScreenKind::buttonNames() const {
    std::vector<std::string> out;
    if (anyButton())
        return out;
    // "ok|cancel" gives bar = 2, takes "ok" and drops 3 characters. In "cancel" no bar is found,
    // so bar becomes the length 6, the whole rest is taken and min(7, 6) empties it. The two min
    // calls keep npos and the step past the end out of substr and remove_prefix.
    std::string_view rest = buttons;
    while (!rest.empty()) {
        const std::size_t bar = std::min(rest.find('|'), rest.size());
        out.emplace_back(rest.substr(0, bar));
        rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
    return out;
}

bool ScreenKind::anyButton() const {
    return std::string_view(buttons) == "...";
}

const ScreenKind *find_screen_kind(const std::string &kind) {
    for (std::size_t i = 0; i < kScreenKindCount; ++i)
        if (kind == kScreenKinds[i].kind)
            return &kScreenKinds[i];
    return nullptr;
}

ScreenAnswers::ScreenAnswers() : table_(std::make_shared<Table>()) {}

// Starts from the default constructor so that table_ exists whatever the section holds. An absent
// section arrives as null and passes silently; any other non-object is reported.
ScreenAnswers::ScreenAnswers(const nlohmann::json &section, std::string *problem)
    : ScreenAnswers() {
    if (!section.is_object()) {
        if (!section.is_null())
            note_profile_problem(problem, "\"screens\" is not an object; every screen gets its "
                                          "default answer");
        return;
    }
    for (const auto &[kind, entry] : section.items()) {
        ScreenAnswer answer;
        const nlohmann::json *button =
            entry.is_object() && entry.contains("button") ? &entry["button"] : nullptr;
        const nlohmann::json *after =
            entry.is_object() && entry.contains("after_ms") ? &entry["after_ms"] : nullptr;
        // Absent and null both mean "not set" for either field. A delay must lie between 0 and
        // 24.0 * 3600 * 1000 = 86400000 ms, so -1 or the text "500" makes the entire entry
        // unusable, its button included.
        bool usable = entry.is_object() && (!button || button->is_string() || button->is_null()) &&
                      (!after || after->is_null() ||
                       (after->is_number() && after->get<double>() >= 0 &&
                        after->get<double>() <= 24.0 * 3600 * 1000));
        if (!usable) {
            note_profile_problem(problem, "screens." + kind +
                                              " is not {\"button\": text, \"after_ms\": "
                                              "milliseconds}; it gets its default answer");
            continue;
        }
        if (button && button->is_string())
            answer.button = button->get<std::string>();
        // Said at start rather than when the screen comes up: a kind no piece shows, or a
        // button its screen does not have (the screen then takes its default answer).
        if (const ScreenKind *known = find_screen_kind(kind); !known) {
            std::vector<std::string> kinds;
            for (std::size_t i = 0; i < kScreenKindCount; ++i)
                kinds.push_back(kScreenKinds[i].kind);
            note_profile_problem(problem, "screens." + kind + ": no screen is of that kind (" +
                                              joined(kinds) + ")");
        } else if (!answer.button.empty() && !answer.manual() && !known->anyButton()) {
            const std::vector<std::string> buttons = known->buttonNames();
            if (std::find(buttons.begin(), buttons.end(), answer.button) == buttons.end())
                note_profile_problem(problem, "screens." + kind + ".button \"" + answer.button +
                                                  "\" is not a button of this screen (" +
                                                  joined(buttons) +
                                                  "); it gets its default answer");
        }
        // Fractions are cut off: 1500.7 becomes 1500 ms.
        if (after && after->is_number())
            answer.after = std::chrono::milliseconds(static_cast<long long>(after->get<double>()));
        // Stored even when the kind or button was reported above. With a button the screen lacks,
        // present_system_screen still waits the given delay and then presses the default button.
        table_->answers[kind] = answer;
    }
}

namespace {
const nlohmann::json &screens_section(const DeviceProfile &profile) {
    static const nlohmann::json none;
    auto it = profile.json().find("screens");
    return it == profile.json().end() ? none : *it;
}
} // namespace

ScreenAnswers &device_screen_answers() {
    // A bad entry is said at start (check_screens_profile).
    static ScreenAnswers *answers = new ScreenAnswers(screens_section(device_profile()), nullptr);
    return *answers;
}

void check_screens_profile(const DeviceProfile &profile, std::vector<std::string> &problems) {
    // The table built here is thrown away; only the message counts. There is one string for it, so
    // a profile adds at most one entry to `problems`.
    std::string problem;
    (void)ScreenAnswers(screens_section(profile), &problem);
    if (!problem.empty())
        problems.push_back(std::move(problem));
}

ScreenAnswer ScreenAnswers::answerFor(const std::string &kind) const {
    // A kind with no entry gets a default ScreenAnswer, whose empty button stands for the screen's
    // own default. The copy is made under the lock.
    std::lock_guard lock(table_->mutex);
    auto it = table_->answers.find(kind);
    return it == table_->answers.end() ? ScreenAnswer{} : it->second;
}

void ScreenAnswers::setAnswer(const std::string &kind, ScreenAnswer answer) {
    std::lock_guard lock(table_->mutex);
    table_->answers[kind] = std::move(answer);
}

bool present_system_screen(Application &app, std::shared_ptr<SystemScreen> screen,
                           const ScreenAnswers &answers) {
    if (!screen)
        return false;
    std::shared_ptr<Window> window = app.keyWindow();
    std::shared_ptr<ViewController> root = window ? window->rootViewController : nullptr;
    if (!root) {
        log_plain("screen not shown: %s: no window to show it in", screen->kind().c_str());
        return false;
    }
    // Over whatever is shown already, as the platform presents from the topmost screen; but
    // a second system screen waits for nobody: it is refused.
    if (!shown_system_screens(app).empty()) {
        log_plain("screen not shown: %s: another screen is up (%s)", screen->kind().c_str(),
                  shown_system_screens(app).front()->kind().c_str());
        return false;
    }
    std::shared_ptr<ViewController> top = root;
    // An ordinary screen, such as a service's own, may already be up; presenting from the root
    // itself would then be refused by presentViewController.
    while (top->presentedViewController())
        top = top->presentedViewController();
    top->presentViewController(screen, true, {});
    // presentViewController reports nothing on refusal, so the outcome is read from the screen.
    if (!screen->isShown())
        return false;
    log_plain("screen shown: %s: \"%s\" [%s]", screen->kind().c_str(), screen->title().c_str(),
              joined(screen->buttonNames()).c_str());
    publish_screen("shown", *screen);

    ScreenAnswer answer = answers.answerFor(screen->kind());
    // True means shown, not answered. A manual screen gets no timer and stays up for a tap.
    if (answer.manual())
        return true;
    std::string button = answer.button.empty() ? screen->defaultButton() : answer.button;
    if (!screen->hasButton(button)) {
        log_plain("device profile: screens.%s.button \"%s\" is not a button of this screen "
                  "(%s); pressing \"%s\"",
                  screen->kind().c_str(), button.c_str(), joined(screen->buttonNames()).c_str(),
                  screen->defaultButton().c_str());
        button = screen->defaultButton();
    }
    // The press waits on the device clock, as a person's pause would be simulated: a stopped
    // clock holds it until `clock advance` passes it.
    std::weak_ptr<SystemScreen> weak = screen;
    // The clock takes seconds: 1500 ms becomes 1.5. The timer holds only a weak pointer, so it
    // does not keep a closed screen alive.
    const double seconds = std::chrono::duration<double>(answer.after).count();
    device_clock().after(
        seconds,
        [weak, button] {
            if (auto shown = weak.lock())
                shown->press(button, "profile"); // nothing when control answered it already
        },
        "application", "the " + button + " answer of the " + screen->kind() + " screen");
    return true;
}

namespace {
// The oldest screen waiting its turn comes up once no system screen is: at the drain after a
// dismissal, so that what the dismissal's button does (which may show a screen of its own)
// comes first.
void show_next_waiting() {
    // One that cannot be shown (no window) is dropped, and the next one tried.
    while (!waiting().empty() && shown_system_screens(*waiting().front().app).empty()) {
        // Taken off the queue before it is presented, so a refused screen is not tried again. Each
        // pass removes one entry, and a screen that does come up ends the loop.
        Waiting next = std::move(waiting().front());
        waiting().erase(waiting().begin());
        present_system_screen(*next.app, std::move(next.screen), next.answers);
    }
}

void watch_dismissals() {
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    // Runs inside the dismissal, hence the post to the queue instead of a direct call. It fires
    // for ordinary screens too; show_next_waiting checks again when it runs, so an extra post does
    // nothing.
    set_dismissal_observer([] {
        if (!waiting().empty())
            main_queue().async(show_next_waiting);
    });
}
} // namespace

void present_system_screen_when_free(Application &app, std::shared_ptr<SystemScreen> screen,
                                     const ScreenAnswers &answers) {
    if (!screen || screen->withdrawn())
        return;
    std::vector<std::shared_ptr<SystemScreen>> shown = shown_system_screens(app);
    // The queue must be empty as well: between a dismissal and the posted drain nothing is shown,
    // and a newcomer would otherwise overtake older screens. With A up, B and C queue; closing A
    // brings up B, and C waits for B.
    if (shown.empty() && waiting().empty()) {
        present_system_screen(app, std::move(screen), answers);
        return;
    }
    watch_dismissals();
    log_plain("screen waiting: %s: another screen is up (%s)", screen->kind().c_str(),
              shown.empty() ? waiting().front().screen->kind().c_str()
                            : shown.front()->kind().c_str());
    waiting().push_back({screen, &app, answers});
    publish_screen("waiting", *screen);
    // Nothing is up although others wait, so there is no system screen whose dismissal would move
    // the queue; the post does it.
    if (shown.empty())
        main_queue().async(show_next_waiting);
}

std::vector<std::shared_ptr<SystemScreen>> waiting_system_screens() {
    std::vector<std::shared_ptr<SystemScreen>> out;
    for (const Waiting &w : waiting())
        out.push_back(w.screen);
    return out;
}

void application_settled(SettleReport &report) {
    // The presses that present_system_screen schedules carry the same "application" tag, which is
    // why the loop below looks only for manual screens.
    report_timers("application", report);
    bool byHand = false;
    for (const auto &screen : shown_system_screens(device_application()))
        if (device_screen_answers().answerFor(screen->kind()).manual()) {
            byHand = true;
            report.waiting.push_back("the " + screen->kind() +
                                     " screen, answered by hand (trelctl tap " + screen->kind() +
                                     " BUTTON)");
        }
    // Queued screens are listed only behind one that needs a hand; behind a timed answer they come
    // up without help.
    if (byHand)
        for (const Waiting &w : waiting())
            report.waiting.push_back("the " + w.screen->kind() + " screen, waiting its turn");
}

std::vector<std::shared_ptr<SystemScreen>> shown_system_screens(Application &app) {
    std::vector<std::shared_ptr<SystemScreen>> shown;
    std::shared_ptr<Window> window = app.keyWindow();
    std::shared_ptr<ViewController> vc = window ? window->rootViewController : nullptr;
    // Starts above the root, which is not counted, and walks through ordinary screens without
    // listing them. The result runs from the root upwards, so front() is the lowest system screen.
    while (vc && (vc = vc->presentedViewController()))
        if (auto screen = std::dynamic_pointer_cast<SystemScreen>(vc))
            shown.push_back(screen);
    return shown;
}

} // namespace trel::platform
