// trelctl's readers of the run's journal: `watch` (the events as they come, or replayed from
// the start or from an event number) and `wait` (until an event matches, or a time-out).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelctl {

// `trelctl watch [--kind KIND]... [--from-start | --since SEQ]`; returns the exit status.
int run_watch(const std::filesystem::path &device, const std::vector<std::string> &args);

// `trelctl wait [--since SEQ] [--timeout SECONDS] KIND[.EVENT] [FIELD=VALUE]...`; returns the
// exit status: 0 matched (the event printed), 1 timed out, refused or trel gone, 2 usage, 3 no
// trel.
int run_wait(const std::filesystem::path &device, const std::vector<std::string> &args);

// What wait looks for: the kind, and each field's value as text ("event" for KIND.EVENT).
struct EventMatch {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields; // dotted name, value
    std::string text() const; // "store event with event=transaction state=purchased"
};

// Reads KIND[.EVENT] [FIELD=VALUE]... against the registered kinds and their fields. Nothing,
// with the message and the exit status (2 for a malformed word, 1 for an unknown name), when the
// words cannot match any event.
std::optional<EventMatch> parse_match(const std::vector<std::string> &words, std::string &why,
                                      int &status);

// Whether the event (one parsed JSON object) matches: its kind, and each field, found by its
// dotted name (an array's element by its index), equal as text (a text as itself, anything
// else as its JSON).
bool event_matches(const EventMatch &match, const nlohmann::json &event);

} // namespace trelctl
