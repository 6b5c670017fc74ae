#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::signin {

// The agent's answer: a mapping with one member whose value is a string or a Boolean.
using Result = std::map<std::string, std::variant<std::string, bool>>;

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kAuthenticationUnavailable = "authentication_unavailable";
inline constexpr std::string_view kAuthenticationFailed = "authentication_failed";

Result urlResult(std::string callbackUrl);
Result cancelledResult();
Result errorResult(std::string_view code);

// The compact JSON text of a result, without the line feed. Answers nothing when the result
// cannot be serialised, for example a callback URL that is not valid UTF-8.
std::optional<std::string> serialise(const Result& result);

}  // namespace orvel::signin
