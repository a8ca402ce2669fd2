// JSON files a developer writes by hand (the device profile, a .storekit catalogue, a remote
// configuration template): a syntax error is told with its line and column.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trel::platform {

// Parses `text` (comments allowed when `comments`). On a syntax error, or arrays and objects
// nested deeper than kMaxNesting (platform/core/nesting.hpp): false, and in `error`
// "line L, column C: what is wrong". Every reader of JSON from outside parses through here.
bool parse_json_text(std::string_view text, nlohmann::json &out, std::string *error,
                     bool comments = false);

// How a text read as JSON came out, for readers that answer without the error's place.
enum class JsonRead { parsed, not_json, too_deep };

// Parses `text` as parse_json_text does, without building a message.
JsonRead read_json(std::string_view text, nlohmann::json &out);

// Reads and parses a file. False with "<path>: <what>" in `error` when it cannot be read or
// does not parse; a missing file sets `missing` (when given) and says so.
bool read_json_file(const std::filesystem::path &file, nlohmann::json &out, std::string *error,
                    bool comments = false, bool *missing = nullptr);

} // namespace trel::platform
