#include "platform/device/json_text.hpp"

#include "platform/core/file_bytes.hpp"

namespace trel::platform {

bool parse_json_text(std::string_view text, nlohmann::json &out, std::string *error,
                     bool comments) {
    try {
        out = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, comments);
        return true;
    } catch (const nlohmann::json::parse_error &e) {
        // e.byte counts from 1 and points at the last character read.
        std::size_t at = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
        std::size_t line = 1, lineStart = 0;
        for (std::size_t i = 0; i < at; ++i)
            if (text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        // The library's own reason, without its prefix and its position.
        std::string what = e.what();
        if (std::size_t column = what.find("column "); column != std::string::npos) {
            if (std::size_t colon = what.find(": ", column); colon != std::string::npos)
                what = what.substr(colon + 2);
        } else if (std::size_t close = what.find("] "); close != std::string::npos) {
            what = what.substr(close + 2);
        }
        if (error)
            *error = "line " + std::to_string(line) + ", column " +
                     std::to_string(at - lineStart + 1) + ": " + what;
        return false;
    } catch (const nlohmann::json::exception &e) {
        // A value the parser cannot hold (a number beyond a double, such as 1e999): no place.
        if (error) {
            std::string what = e.what();
            std::size_t close = what.find("] ");
            *error = close == std::string::npos ? what : what.substr(close + 2);
        }
        return false;
    }
}

bool read_json_file(const std::filesystem::path &file, nlohmann::json &out, std::string *error,
                    bool comments, bool *missing) {
    std::optional<std::string> text = read_file_bytes(file);
    if (missing)
        *missing = !text;
    if (!text) {
        if (error)
            *error = file.string() + ": cannot be read";
        return false;
    }
    std::string why;
    if (!parse_json_text(*text, out, &why, comments)) {
        if (error)
            *error = file.string() + ": " + why;
        return false;
    }
    return true;
}

} // namespace trel::platform
