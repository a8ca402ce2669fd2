/*
 * Answers game-centre calls from memory: a request stores what it was given or raises a count,
 * queues its completion handler and returns without calling it. Each kind of operation has its own
 * queue, so a test may finish kinds in any order, but within one the oldest goes first. Handlers
 * run with mutex_ released, so one may make a new request or read the records.
 */
#include "platform/gamecenter/fake_game_center.hpp"

#include <thread>

#include "platform/core/utf8.hpp"
#include "platform/gamecenter/game_center_screen.hpp"

namespace trel::platform::gamecenter {

namespace {

// Runs `work` on a thread of its own and waits for it.
template <class Work> void on_other_thread(Work &&work) {
    // The callers' lambdas capture by reference, so join() must come before they return. The work
    // must not throw: an exception that leaves a std::thread ends the process.
    std::thread thread(std::forward<Work>(work));
    thread.join();
}

template <class Handler> std::optional<Handler> take(std::mutex &mutex, std::deque<Handler> &q) {
    std::lock_guard lock(mutex);
    if (q.empty())
        return std::nullopt;
    Handler h = std::move(q.front());
    q.pop_front();
    return h;
}

} // namespace

// refused_ is why this takes the lock. The checks run left to right, so the identifier is read
// only once it is known to be there. An accepted one starts with its banner on, unlike a default
// Achievement.
std::optional<Achievement>
FakeGameCenter::achievementWithIdentifier(const std::optional<std::string> &identifier) {
    std::lock_guard lock(mutex_);
    if (!identifier || identifier->empty() || !is_valid_utf8(*identifier) ||
        refused_.count(*identifier))
        return std::nullopt;
    return Achievement{*identifier, 0.0, true};
}

// Nothing is refused here: an absent or empty identifier is kept as given.
Score FakeGameCenter::scoreForLeaderboard(const std::optional<std::string> &identifier) {
    Score score;
    score.leaderboardIdentifier = identifier;
    return score;
}

// Record and handler go in under one lock, so no other thread gets in between the two. Finishing a
// report removes only its handler; the record stays.
void FakeGameCenter::reportAchievements(std::vector<Achievement> achievements,
                                        ErrorHandler handler) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(achievements));
    waitingReports_.push_back(std::move(handler));
}

void FakeGameCenter::loadAchievements(LoadHandler handler) {
    std::lock_guard lock(mutex_);
    ++loads_;
    waitingLoads_.push_back(std::move(handler));
}

void FakeGameCenter::resetAchievements(ErrorHandler handler) {
    std::lock_guard lock(mutex_);
    ++resets_;
    waitingResets_.push_back(std::move(handler));
}

void FakeGameCenter::reportScores(std::vector<Score> scores, ErrorHandler handler) {
    std::lock_guard lock(mutex_);
    scores_.push_back(std::move(scores));
    waitingScores_.push_back(std::move(handler));
}

std::shared_ptr<GameCenterViewController> FakeGameCenter::makeViewController() {
    if (!givesViewControllers_.load())
        return nullptr;
    return std::make_shared<SandboxGameCenterScreen>();
}

void FakeGameCenter::setAuthenticateHandler(AuthenticateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++handlerInstalls_;
}

void FakeGameCenter::refuseIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(identifier));
}

int FakeGameCenter::handlerInstalls() const {
    std::lock_guard lock(mutex_);
    return handlerInstalls_;
}

bool FakeGameCenter::callHandler(std::shared_ptr<ViewController> screen, const MaybeError &error) {
    AuthenticateHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the call happens unlocked: std::mutex is not recursive, and a handler
        // that installs another one would otherwise deadlock.
        handler = handler_;
    }
    if (!handler)
        return false;
    handler(std::move(screen), error);
    return true;
}

std::vector<std::vector<Achievement>> FakeGameCenter::reportedAchievements() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<std::vector<Score>> FakeGameCenter::reportedScores() const {
    std::lock_guard lock(mutex_);
    return scores_;
}

int FakeGameCenter::loadCount() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

int FakeGameCenter::resetCount() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

// With two reports waiting, three calls return true, true, false.
bool FakeGameCenter::finishReport(const MaybeError &error) {
    auto handler = take(mutex_, waitingReports_);
    if (handler)
        on_other_thread([&] { (*handler)(error); });
    return handler.has_value();
}

bool FakeGameCenter::finishScore(const MaybeError &error) {
    auto handler = take(mutex_, waitingScores_);
    if (handler)
        on_other_thread([&] { (*handler)(error); });
    return handler.has_value();
}

bool FakeGameCenter::finishReset(const MaybeError &error) {
    auto handler = take(mutex_, waitingResets_);
    if (handler)
        on_other_thread([&] { (*handler)(error); });
    return handler.has_value();
}

bool FakeGameCenter::finishLoad(const std::optional<std::vector<Achievement>> &achievements,
                                const MaybeError &error) {
    auto handler = take(mutex_, waitingLoads_);
    if (handler)
        on_other_thread([&] { (*handler)(achievements, error); });
    return handler.has_value();
}

// An operation whose handler is running has already left its queue and is not counted.
std::size_t FakeGameCenter::waiting() const {
    std::lock_guard lock(mutex_);
    return waitingReports_.size() + waitingScores_.size() + waitingResets_.size() +
           waitingLoads_.size();
}

} // namespace trel::platform::gamecenter
