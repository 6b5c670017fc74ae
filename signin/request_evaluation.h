#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "allow_list.h"

namespace orvel::signin {

// A request that passed every rule: the start URL exactly as received and the callback
// scheme its allow-list row chose.
struct AcceptedRequest {
  std::string url;
  std::string callbackScheme;
};

// Evaluates one request line (already cut from its terminator): the length limit, the
// object of strings, the "url" and "provider" members, the URL rules and the allow-list.
// Answers nothing when any of them fails.
std::optional<AcceptedRequest> evaluateRequest(std::string_view line, const AllowedHosts& hosts);

}  // namespace orvel::signin
