// The transparency-and-consent string (version 2) that the sandbox keeps in the user defaults
// for ad SDKs: its core segment, made and read.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace trel::platform {

// A core segment for ten purposes, all given or all refused, made at `createdDeciseconds`
// since 1970.
std::string tc_string(bool consented, std::int64_t createdDeciseconds);

// The core segment of a string, decoded: version, created and last updated (seconds since
// 1970), CMP id and version, consent language, vendor list and policy versions, and the
// purposes consented (1-24). Null when the text is not such a string.
nlohmann::json decode_tc_string(const std::string &text);

} // namespace trel::platform
