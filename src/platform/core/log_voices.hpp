// The log's voices: which piece a log line speaks for (the `piece` of its log event, what the
// page's Log panel filters by). Each piece registers its marks (trel_piece LOG_SIGNATURES and
// LOG_LINES); the build writes them into this table, which holds texts only.
#pragma once

#include <cstddef>
#include <string_view>

namespace trel {

struct LogVoice {
    const char *mark;  // "skw_", "QoStore" (in a service line's signature), "store:" (a plain
                       // line's beginning)
    const char *voice; // "store"
    bool signature;    // whether the mark is looked for in the signature
    const char *piece; // the piece that registered it
};
extern const LogVoice kLogVoices[];
extern const std::size_t kLogVoiceCount;

// The voice of a line: a service line (`signature` not null) by the first mark its signature
// holds, a plain line by the mark it begins with; "core" when none.
const char *log_voice_of(const char *signature, std::string_view line);

} // namespace trel
