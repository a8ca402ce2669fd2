#include "tools/trelctl/event_commands.hpp"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/control/client.hpp"
#include "platform/core/text_escape.hpp"
#include "platform/events/event_kinds.hpp"

namespace trelctl {

namespace {

namespace fs = std::filesystem;
namespace control = trel::platform::control;
namespace events = trel::platform::events;
using Next = control::WatchStream::Next;

constexpr const char *kWatchUsage =
    "usage: trelctl [--device DIR] watch [--kind KIND]... [--from-start | --since SEQ]";
constexpr const char *kWaitUsage = "usage: trelctl [--device DIR] wait [--since SEQ] "
                                   "[--timeout SECONDS] KIND[.EVENT] [FIELD=VALUE]...";
constexpr double kDefaultWaitSeconds = 10;
constexpr double kMostWaitSeconds = 24 * 3600;
// The events of the kind a time-out names, the newest.
constexpr std::size_t kLastShown = 3;

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

// No SA_RESTART: a wait in poll() returns at once on Ctrl-C.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// A whole event number, as `trelctl seq` prints it.
std::optional<std::uint64_t> event_number(const std::string &text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::optional<double> seconds_of(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != text.npos)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    double s = std::strtod(text.c_str(), &end);
    if (errno != 0 || !end || *end || !std::isfinite(s) || s > kMostWaitSeconds)
        return std::nullopt;
    return s;
}

std::string names(const std::vector<std::string> &list) {
    std::string out;
    for (const std::string &n : list)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// A value as the match compares it: a text as itself, anything else as its JSON.
std::string as_text(const nlohmann::json &value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json *field_at(const nlohmann::json &event, const std::string &dotted) {
    const nlohmann::json *at = &event;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = dotted.find('.', from);
        const std::string name = dotted.substr(from, dot == dotted.npos ? dotted.npos : dot - from);
        if (at->is_object()) {
            auto it = at->find(name);
            if (it == at->end())
                return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            std::optional<std::uint64_t> index = event_number(name);
            if (!index || *index >= at->size())
                return nullptr;
            at = &(*at)[static_cast<std::size_t>(*index)];
        } else {
            return nullptr;
        }
        if (dot == dotted.npos)
            return at;
        from = dot + 1;
    }
}

} // namespace

std::string EventMatch::text() const {
    std::string out = kind + " event";
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += (i == 0 ? " with " : " ") + fields[i].first + "=" + fields[i].second;
    return out;
}

std::optional<EventMatch> parse_match(const std::vector<std::string> &words, std::string &why,
                                      int &status) {
    auto fail = [&](int code, std::string message) -> std::optional<EventMatch> {
        status = code;
        why = std::move(message);
        return std::nullopt;
    };
    if (words.empty())
        return fail(2, "wait needs the KIND of event to wait for");
    EventMatch match;
    const std::string &first = words[0];
    const std::size_t dot = first.find('.');
    match.kind = first.substr(0, dot);
    const events::EventKind *kind = events::find_event_kind(match.kind);
    if (!kind)
        return fail(1, "unknown kind \"" + match.kind + "\": no piece publishes it (kinds: " +
                           names(events::event_kind_names()) + ")");
    if (dot != first.npos) {
        const std::string event = first.substr(dot + 1);
        if (event.empty())
            return fail(2, "\"" + first + "\" is not KIND or KIND.EVENT");
        if (!events::has_field(*kind, "event"))
            return fail(1, "the " + match.kind + " events have no event field: wait " + match.kind +
                               " FIELD=VALUE");
        match.fields.emplace_back("event", event);
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string &word = words[i];
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        bool good = eq != word.npos && !name.empty() && name.front() != '.' && name.back() != '.' &&
                    name.find("..") == name.npos;
        if (!good)
            return fail(2, "\"" + word + "\" is not FIELD=VALUE");
        if (!events::has_field(*kind, name))
            return fail(1, "the " + match.kind + " events have no field \"" +
                               name.substr(0, name.find('.')) +
                               "\" (fields: " + names(events::event_fields(*kind)) + ")");
        match.fields.emplace_back(name, word.substr(eq + 1));
    }
    return match;
}

bool event_matches(const EventMatch &match, const nlohmann::json &event) {
    if (!event.is_object() || event.value("kind", "") != match.kind)
        return false;
    for (const auto &[name, value] : match.fields) {
        const nlohmann::json *at = field_at(event, name);
        if (!at || as_text(*at) != value)
            return false;
    }
    return true;
}

int run_watch(const fs::path &device, const std::vector<std::string> &args) {
    std::vector<std::string> kinds;
    std::optional<std::uint64_t> since;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--kind" && i + 1 < args.size()) {
            kinds.push_back(args[++i]);
        } else if (args[i].rfind("--kind=", 0) == 0) {
            kinds.push_back(args[i].substr(std::strlen("--kind=")));
        } else if (args[i] == "--from-start" && !since) {
            since = 0;
        } else if (args[i] == "--since" && i + 1 < args.size() && !since) {
            since = event_number(args[++i]);
            if (!since) {
                std::fprintf(stderr, "trelctl: watch: --since takes an event number, not %s; %s\n",
                             trel::shown_text(args[i]).c_str(), kWatchUsage);
                return 2;
            }
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::puts(kWatchUsage);
            std::puts("  streams what happens on the running device, one JSON object a line, until "
                      "interrupted;\n  --from-start replays the run's journal first, --since SEQ "
                      "the events after event SEQ");
            return 0;
        } else {
            std::fprintf(stderr, "trelctl: watch: unknown option %s; %s\n",
                         trel::shown_text(args[i]).c_str(), kWatchUsage);
            return 2;
        }
    }
    catch_interrupts();

    std::string why;
    bool refused = false;
    auto stream =
        control::WatchStream::open(device, kinds, &why, &refused, control::kAnswerTimeout, since);
    if (!stream) {
        if (g_interrupted)
            return 0;
        std::fprintf(stderr, "trelctl: %s\n", trel::shown_text(why).c_str());
        return refused ? 1 : 3;
    }
    std::fprintf(stderr, "trelctl: watching the trel of %s (kinds: %s)\n",
                 trel::shown_text(device.string()).c_str(),
                 kinds.empty() ? "all" : trel::shown_text(names(kinds)).c_str());
    std::string line;
    while (!g_interrupted) {
        switch (stream->next(line, std::chrono::seconds(1))) {
        case Next::event:
            line = trel::shown_text(line); // a JSON line: no line feed of its own
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stdout);
            if (!stream->buffered())
                std::fflush(stdout); // a batch at a time, so a reader sees events at once
            break;
        case Next::ended:
            std::fflush(stdout);
            std::fprintf(stderr, "trelctl: trel exited; the stream ended\n");
            return 0;
        case Next::timeout:
        case Next::interrupted:
            break;
        }
    }
    std::fflush(stdout);
    return 0;
}

int run_wait(const fs::path &device, const std::vector<std::string> &args) {
    std::optional<std::uint64_t> since;
    double timeout = kDefaultWaitSeconds;
    std::size_t at = 0;
    for (; at < args.size(); ++at) {
        const std::string &a = args[at];
        if (a == "--help" || a == "-h") {
            std::puts(kWaitUsage);
            std::puts("  waits until an event of the run matches: its kind, its event field for "
                      "KIND.EVENT, each\n  FIELD (a nested one by a dotted name) equal to VALUE as "
                      "text; prints it and exits 0.\n  The whole run counts unless --since SEQ "
                      "(the events after event SEQ, as trelctl seq\n  prints it); after --timeout "
                      "SECONDS (10) it exits 1 naming what it waited for.\nKinds and their "
                      "fields:");
            for (std::size_t i = 0; i < events::kEventKindCount; ++i)
                std::printf("  %-11s %s\n", events::kEventKinds[i].kind,
                            events::kEventKinds[i].fields);
            return 0;
        }
        if (a == "--since" || a == "--timeout") {
            if (at + 1 >= args.size()) {
                std::fprintf(stderr, "trelctl: wait: %s needs a value; %s\n",
                             trel::shown_text(a).c_str(), kWaitUsage);
                return 2;
            }
            const std::string &value = args[++at];
            if (a == "--since") {
                since = event_number(value);
                if (!since) {
                    std::fprintf(stderr, "trelctl: wait: --since takes an event number, not %s\n",
                                 trel::shown_text(value).c_str());
                    return 2;
                }
            } else {
                std::optional<double> s = seconds_of(value);
                if (!s) {
                    std::fprintf(stderr,
                                 "trelctl: wait: --timeout takes seconds (0 to %g), not %s\n",
                                 kMostWaitSeconds, value.c_str());
                    return 2;
                }
                timeout = *s;
            }
            continue;
        }
        if (a == "--") {
            ++at;
            break;
        }
        if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "trelctl: wait: unknown option %s; %s\n",
                         trel::shown_text(a).c_str(), kWaitUsage);
            return 2;
        }
        break;
    }
    std::string why;
    int status = 0;
    std::optional<EventMatch> match =
        parse_match({args.begin() + static_cast<std::ptrdiff_t>(at), args.end()}, why, status);
    if (!match) {
        if (status == 2)
            why += std::string("; ") + kWaitUsage;
        std::fprintf(stderr, "trelctl: wait: %s\n", trel::shown_text(why).c_str());
        return status;
    }
    catch_interrupts();

    bool refused = false;
    auto stream = control::WatchStream::open(device, {match->kind}, &why, &refused,
                                             control::kAnswerTimeout, since.value_or(0), true);
    if (!stream) {
        if (g_interrupted)
            return 130;
        std::fprintf(stderr, "trelctl: wait: %s\n", trel::shown_text(why).c_str());
        return refused ? 1 : 3;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    std::deque<std::string> last; // the newest events of the kind
    std::uint64_t lost = 0;
    // What happened before the call counts whatever the time-out (0: only that): the time-out
    // is not up before the stream says it has all been replayed.
    bool replayed = false;
    const auto replay_deadline = std::chrono::steady_clock::now() + control::kAnswerTimeout;
    std::string line;
    // One line: what it waited for, and the newest events of that kind it saw instead.
    auto give_up = [&](const std::string &what) {
        std::string text = "trelctl: wait: " + what;
        if (since)
            text += " (after event " + std::to_string(*since) + ")";
        if (last.empty()) {
            text += "; no " + match->kind + " event came";
        } else {
            text += "; the last " + std::to_string(last.size()) + " " + match->kind + " events:";
            for (const std::string &e : last)
                text += " " + e;
        }
        if (lost > 0)
            text += "; " + std::to_string(lost) + " events went from the journal unread";
        std::fprintf(stderr, "%s\n", trel::shown_text(text).c_str());
        return 1;
    };
    while (!g_interrupted) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            (replayed ? deadline : std::max(deadline, replay_deadline)) -
            std::chrono::steady_clock::now());
        Next next = stream->next(line, std::max(left, std::chrono::milliseconds(0)));
        if (next == Next::interrupted)
            continue;
        if (next == Next::timeout)
            return give_up("no " + match->text() + " within " + seconds_text(timeout));
        if (next == Next::ended)
            return give_up("trel exited before a " + match->text() + " came");
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("replayed") && !event.contains("kind")) {
            replayed = true;
            continue;
        }
        if (event.is_object() && event.value("kind", "") == "dropped") {
            lost += event.value("count", std::uint64_t(0));
            continue;
        }
        if (event_matches(*match, event)) {
            std::printf("%s\n", trel::shown_text(line).c_str());
            std::fflush(stdout);
            return 0;
        }
        last.push_back(line);
        if (last.size() > kLastShown)
            last.pop_front();
    }
    return 130;
}

} // namespace trelctl
