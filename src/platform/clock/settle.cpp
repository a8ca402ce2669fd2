/*
 * Gathers what the registered pieces report about themselves and turns it into one verdict on the
 * device. The list of parts is shared state for the process: set_settle_answers fills it once and
 * also hands finish_step to the device clock, so the same answers serve the settle verb and each
 * step of a stopped clock's advance. A look asks the parts first and then goes through the clock's
 * own timers, using ids to keep a timer from being counted twice.
 */
#include "platform/clock/settle.hpp"

#include <cmath>
#include <set>

#include "platform/core/dispatch.hpp"
#include "platform/core/log.hpp"

namespace trel::platform {

namespace {

// Allocated once and never freed, so the list can still be read while other static objects are
// destroyed at exit.
std::vector<SettlePart> &parts_list() {
    static auto *parts = new std::vector<SettlePart>();
    return *parts;
}

std::string in_ms(double seconds) {
    return std::to_string(static_cast<long long>(std::llround(seconds * 1000))) + " ms";
}

// After each timer of a stopped clock's advance: the main queue drained, then, while a piece
// has work in flight (a disk write, the cloud's exchange, a transfer), drained again as that
// work comes back, until nothing is in flight or the advance's time for it is spent.
void finish_step(std::chrono::steady_clock::time_point until) {
    // The deadline last warned about. All steps of one advance share `until`, so a piece that
    // stays busy is logged once for the advance and not once for each timer.
    static std::chrono::steady_clock::time_point warned{};
    for (;;) {
        // A drained task may queue another, so the pieces are asked only after a drain that ran
        // nothing.
        while (main_queue().drain() > 0) {
        }
        std::vector<std::string> busy = busy_work(parts_list());
        if (busy.empty())
            return;
        // Tested after the drain and the look, so a step that starts past the deadline still runs
        // what is ready; it only stops waiting.
        if (std::chrono::steady_clock::now() >= until) {
            if (warned != until) {
                warned = until;
                std::string names;
                for (const std::string &b : busy)
                    names += (names.empty() ? "" : "; ") + b;
                log_plain("clock: the advance goes on without waiting longer for: %s",
                          names.c_str());
            }
            return;
        }
        // A piece may finish without queueing anything, so the wait is kept short and the pieces
        // are asked again.
        main_queue().wait_ready(std::chrono::milliseconds(1));
    }
}

} // namespace

void set_settle_answers(std::vector<SettlePart> parts) {
    parts_list() = std::move(parts);
    device_clock().setFinish(finish_step);
}

const std::vector<SettlePart> &settle_answers() {
    return parts_list();
}

std::vector<std::string> busy_work(const std::vector<SettlePart> &parts) {
    std::vector<std::string> out;
    for (const SettlePart &part : parts) {
        SettleReport report;
        part.answer(report);
        // Waiting lines and timers are left out on purpose: with the clock stopped, a later timer
        // cannot come due here, and waiting for it would only use up the deadline.
        for (std::string &line : report.busy)
            out.push_back(std::string(part.piece) + ": " + line);
    }
    return out;
}

SettleLook look_settled(DeviceClock &clock, const std::vector<SettlePart> &parts) {
    SettleLook look;
    look.stopped = clock.stopped();
    // Read once, so that every timer is judged against the same instant. With now at 1000 on a
    // running clock, a timer at 1000.04 is due ("due in 40 ms") and one at 1000.2 can only be
    // `next`; on a stopped clock both can only be `next`.
    const double now = clock.now();
    // A timer's time is kept to the microsecond: one within that of now is due now.
    const double dueBy = (look.stopped ? now : now + kSettleDueWithin) + 1e-6;
    std::set<std::uint64_t> answered;
    auto take_timer = [&](const std::string &piece, std::uint64_t id, double due,
                          const std::string &owner, const std::string &what) {
        // A timer that is not due replaces `next` only when strictly earlier, so of two with the
        // same time the first one seen stays.
        if (due <= dueBy) {
            look.due.push_back(
                piece + ": " + (what.empty() ? "a timer" : what) +
                (due <= now + 1e-6 ? " (due now)" : " (due in " + in_ms(due - now) + ")"));
        } else if (!look.next || due < look.next->due) {
            look.next = ClockTimer{id, due, owner.empty() ? piece : owner, what};
        }
    };
    for (const SettlePart &part : parts) {
        SettleReport report;
        part.answer(report);
        for (std::string &line : report.busy)
            look.busy.push_back(std::string(part.piece) + ": " + line);
        for (std::string &line : report.waiting)
            look.waiting.push_back(std::string(part.piece) + ": " + line);
        for (const SettleReport::Timer &t : report.timers) {
            // Remembered so that the pass over the clock's list below skips this timer.
            answered.insert(t.id);
            take_timer(part.piece, t.id, t.due, part.piece, t.what);
        }
    }
    for (const ClockTimer &t : clock.timers())
        if (!answered.count(t.id))
            take_timer(t.owner.empty() ? "clock" : t.owner, t.id, t.due, t.owner, t.what);
    look.settled = look.busy.empty() && look.due.empty();
    return look;
}

nlohmann::json SettleLook::json() const {
    nlohmann::json out = {{"settled", settled},
                          {"clock", stopped ? "stopped" : "running"},
                          {"busy", busy},
                          {"due", due},
                          {"waiting", waiting}};
    if (next)
        out["next_timer"] = {
            {"at", format_iso8601(next->due)}, {"owner", next->owner}, {"what", next->what}};
    return out;
}

void report_timers(const std::string &owner, SettleReport &report) {
    // An empty owner would select every timer, which is why clock_settled filters the full list
    // itself.
    for (const ClockTimer &t : device_clock().timers(owner))
        report.timers.push_back({t.id, t.due, t.what});
}

void clock_settled(SettleReport &report) {
    for (const ClockTimer &t : device_clock().timers())
        if (t.owner.empty())
            report.timers.push_back({t.id, t.due, t.what});
}

control::Verb settle_verb() {
    return {"settle",
            "whether the device has settled: no work in flight, no timer due, and what waits for "
            "a person (trelctl settle asks until it has, or the time-out)",
            {{"", {"[--timeout SECONDS]"}, "", [](const control::Args &args) -> nlohmann::json {
                  if (!args.empty())
                      throw control::ControlError(
                          "settle takes no arguments here; the time-out is trelctl's: trelctl "
                          "settle --timeout SECONDS");
                  return look_settled(device_clock(), settle_answers()).json();
              }}}};
}

} // namespace trel::platform
