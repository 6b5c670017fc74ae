/*
 * Decides which callback scheme, if any, a parsed start URL may use. The general URL rules run
 * first, then three rows each tie a provider to its host and exact path.
 */
#include "allow_list.h"

namespace orvel::signin {

std::optional<std::string> chooseCallbackScheme(const StartUrl& url, std::string_view provider,
                                                const AllowedHosts& hosts) {
  if (url.scheme != "https") return std::nullopt;
  if (url.userInfo || url.port || url.fragment) return std::nullopt;

  const std::string host = url.host.value_or("");
  // An empty host never matches, whatever the hosts were set to.
  const bool backendHost =
      !host.empty() && (host == hosts.productionBackend || host == hosts.stagingBackend);
  if (provider == "google" && !host.empty() && host == hosts.googleAccounts &&
      url.path == kGooglePath) {
    return std::string(kZerodCallbackScheme);
  }
  if (provider == "native" && backendHost && url.path == kNativePath) {
    return std::string(kZerodCallbackScheme);
  }
  // Provider and path must agree: "apple" with kNativePath matches no row and gets nothing, even
  // on a backend host.
  if (provider == "apple" && backendHost && url.path == kApplePath) {
    return std::string(kRiravCallbackScheme);
  }
  return std::nullopt;
}

}  // namespace orvel::signin
