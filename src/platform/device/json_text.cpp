#include "platform/device/json_text.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "platform/core/file_bytes.hpp"

namespace trel::platform {

namespace {

// The library's own tree builder, keeping the error it is handed rather than throwing it: a text
// that does not parse is met often (an edited profile; every fuzzed one), and a throw costs an
// unwinding through the parser. The error is the one parse() throws: the same reason and place.
class TreeBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  public:
    explicit TreeBuilder(nlohmann::json &root)
        : json_sax_dom_parser(root, /*allow_exceptions_=*/false) {}

    template <class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &ex) {
        if (what.empty()) {
            what = ex.what();
            // A value the parser cannot hold (a number beyond a double, such as 1e999) has no
            // place.
            if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>)
                byte = ex.byte;
            else
                placed = false;
        }
        return json_sax_dom_parser::parse_error(position, token, ex);
    }

    std::string what;
    std::size_t byte = 0;
    bool placed = true;
};

} // namespace

bool parse_json_text(std::string_view text, nlohmann::json &out, std::string *error,
                     bool comments) {
    nlohmann::json parsed;
    TreeBuilder builder(parsed);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                  comments) &&
        !builder.is_errored()) {
        out = std::move(parsed);
        return true;
    }
    if (!error)
        return false;
    std::string what = builder.what;
    if (!builder.placed) {
        std::size_t close = what.find("] ");
        *error = close == std::string::npos ? what : what.substr(close + 2);
        return false;
    }
    // The byte counts from 1 and points at the last character read.
    std::size_t at = builder.byte == 0 ? 0 : std::min<std::size_t>(builder.byte - 1, text.size());
    std::size_t line = 1, lineStart = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    // The library's own reason, without its prefix and its position.
    if (std::size_t column = what.find("column "); column != std::string::npos) {
        if (std::size_t colon = what.find(": ", column); colon != std::string::npos)
            what = what.substr(colon + 2);
    } else if (std::size_t close = what.find("] "); close != std::string::npos) {
        what = what.substr(close + 2);
    }
    *error = "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) +
             ": " + what;
    return false;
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
