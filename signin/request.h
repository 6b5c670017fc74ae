#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::signin {

// The members of a request: every member's name with its string value.
using RequestMembers = std::map<std::string, std::string>;

// Parses the request line as one strict JSON text (RFC 8259) whose value is an object with
// string values only. Anything else answers nothing: a parse error, invalid UTF-8, another
// top-level value, a member of another type (ignored members included), or a member name
// given twice, which a reader elsewhere might resolve differently from this one.
std::optional<RequestMembers> parseRequest(std::string_view line);

}  // namespace orvel::signin
