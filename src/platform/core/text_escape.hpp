// Outside text on its way to a terminal or into a log line: control characters shown, never
// acted on (an escape sequence from another device's key name must not reach the terminal), and
// line breaks of outside text kept from splitting a line.
#pragma once

#include <string>
#include <string_view>

namespace trel {

// `text` with every control character written out: "\n" and "\r" as those two characters, the
// other C0 controls, DEL and the C1 controls as "\u00XX", a byte that is not UTF-8 as "\xNN";
// the tab is kept, and the line feed too when `keep_line_feeds`. Printable text, UTF-8 included,
// is unchanged.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

// One line of outside text for a terminal or a log line: escape_controls without line feeds.
inline std::string shown_text(std::string_view text) {
    return escape_controls(text, false);
}

} // namespace trel
