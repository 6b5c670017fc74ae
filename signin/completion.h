#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace orvel::signin {

// The error domain of the web authentication and its code for a login the user cancelled.
inline constexpr std::string_view kWebAuthenticationErrorDomain = "orvel.web-authentication";
inline constexpr long kCanceledLogin = 1;

struct WebAuthenticationError {
  std::string domain;
  long code = 0;
};

// What the web authentication ended with: an optional callback URL (its absolute string
// form, as received) and an optional error.
struct Completion {
  std::optional<std::string> callbackUrl;
  std::optional<WebAuthenticationError> error;
};

// A callback URL wins over any error; a cancelled login is a cancellation; everything else
// is a failure whose details the parent never sees.
Result completionResult(const Completion& completion);

}  // namespace orvel::signin
