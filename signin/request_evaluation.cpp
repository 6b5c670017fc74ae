/*
 * Turns one request line into a start URL and a callback scheme, or into nothing. The checks run
 * from cheapest to most specific: length, members, URL syntax, allow-list. The first failure ends
 * the evaluation, and the caller is not told which check it was.
 */
#include "request_evaluation.h"

#include "request.h"
#include "request_line.h"
#include "start_url.h"

namespace orvel::signin {

std::optional<AcceptedRequest> evaluateRequest(std::string_view line, const AllowedHosts& hosts) {
  if (line.size() > kRequestLineLimit) return std::nullopt;
  const std::optional<RequestMembers> members = parseRequest(line);
  if (!members) return std::nullopt;
  const auto url = members->find("url");
  if (url == members->end()) return std::nullopt;
  const std::optional<StartUrl> parsed = parseStartUrl(url->second);
  if (!parsed) return std::nullopt;
  // Only a missing provider falls back to google; an empty one is passed on as it is.
  const auto provider = members->find("provider");
  const std::string_view providerName =
      provider == members->end() ? std::string_view("google") : std::string_view(provider->second);
  std::optional<std::string> scheme = chooseCallbackScheme(*parsed, providerName, hosts);
  if (!scheme) return std::nullopt;
  return AcceptedRequest{url->second, std::move(*scheme)};
}

}  // namespace orvel::signin
