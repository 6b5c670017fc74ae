#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// The lines request handling writes most often, written without building a JSON value: the
// same bytes serializeLine writes for the same object (members in ascending key order, a line
// feed at the end). Error messages quote malformed input back, so they can be long and hold
// anything; building and serialising a value for each would be most of what a malformed line
// costs.

// `text` as a JSON string, appended to `out`, escaped as serializeLine escapes it: invalid
// UTF-8 replaced by U+FFFD, control characters, '"' and '\' escaped, all else raw.
void appendQuoted(std::string& out, std::string_view text);

// {"error":message,"generation":generation,"type":"error"}
std::string errorEventLine(std::string_view message, std::string_view generation);

// {"error":message,"id":id,"ok":false}
std::string errorReplyLine(std::string_view message, std::int32_t id);

// {"id":id,"ok":true}
std::string okReplyLine(std::int32_t id);

}  // namespace orvel
