#include "platform/device/json_text.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "platform/core/file_bytes.hpp"
#include "platform/core/nesting.hpp"

namespace trel::platform {

namespace {

// The library's own tree builder, keeping the error it is handed rather than throwing it: a text
// that does not parse is met often (an edited profile; every fuzzed one), and a throw costs an
// unwinding through the parser. The error is the one parse() throws: the same reason and place.
// It stops at the first array or object nested deeper than kMaxNesting: the parser itself keeps
// its own stack, but much that walks the tree afterwards recurses.
class TreeBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  public:
    explicit TreeBuilder(nlohmann::json &root)
        : json_sax_dom_parser(root, /*allow_exceptions_=*/false) {}

    bool start_object(std::size_t n) {
        if (++depth > kMaxNesting) {
            too_deep = true;
            return false;
        }
        return json_sax_dom_parser::start_object(n);
    }
    bool start_array(std::size_t n) {
        if (++depth > kMaxNesting) {
            too_deep = true;
            return false;
        }
        return json_sax_dom_parser::start_array(n);
    }
    bool end_object() {
        --depth;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth;
        return json_sax_dom_parser::end_array();
    }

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
    std::size_t depth = 0;
    bool too_deep = false;
};

// Where the text first opens an array or object past the limit (outside strings): the byte
// after it, as the parser counts its place. The parse stopped there, so the text before it is
// JSON up to that point.
std::size_t first_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            // A comment, where the text may have them.
            const std::size_t end = text.find(text[i + 1] == '/' ? "\n" : "*/", i + 2);
            if (end == std::string_view::npos)
                break;
            i = end;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                return i + 1;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// "line L, column C" of the byte before `byte` (counted from 1, as the parser counts).
std::string place_of(std::string_view text, std::size_t byte) {
    std::size_t at = byte == 0 ? 0 : std::min<std::size_t>(byte - 1, text.size());
    std::size_t line = 1, lineStart = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1);
}

} // namespace

JsonRead read_json(std::string_view text, nlohmann::json &out) {
    nlohmann::json parsed;
    TreeBuilder builder(parsed);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false) &&
        !builder.is_errored()) {
        out = std::move(parsed);
        return JsonRead::parsed;
    }
    return builder.too_deep ? JsonRead::too_deep : JsonRead::not_json;
}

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
    if (builder.too_deep) {
        *error = place_of(text, first_too_deep(text)) + ": " + nesting_refusal();
        return false;
    }
    std::string what = builder.what;
    if (!builder.placed) {
        std::size_t close = what.find("] ");
        *error = close == std::string::npos ? what : what.substr(close + 2);
        return false;
    }
    // The byte counts from 1 and points at the last character read.
    // The library's own reason, without its prefix and its position.
    if (std::size_t column = what.find("column "); column != std::string::npos) {
        if (std::size_t colon = what.find(": ", column); colon != std::string::npos)
            what = what.substr(colon + 2);
    } else if (std::size_t close = what.find("] "); close != std::string::npos) {
        what = what.substr(close + 2);
    }
    *error = place_of(text, builder.byte) + ": " + what;
    return false;
}

bool read_json_file(const std::filesystem::path &file, nlohmann::json &out, std::string *error,
                    bool comments, bool *missing) {
    bool absent = false;
    std::string unread;
    std::optional<std::string> text = read_named_file(file, kMaxNamedFileBytes, &unread, &absent);
    if (missing)
        *missing = absent;
    if (!text) {
        if (error)
            *error = absent ? file.string() + ": cannot be read" : unread;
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
