#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "start_url.h"

namespace orvel::signin {

// The hosts the allow-list accepts. The backend hosts form one ordered list, production first.
struct AllowedHosts {
  std::string googleAccounts;
  std::string productionBackend;
  std::string stagingBackend;
};

// The hosts the program was built with: each program links the host settings of its own build
// (see orvel_signin_hosts in the build files).
AllowedHosts builtInHosts();

inline constexpr std::string_view kZerodCallbackScheme = "com.orvelhq.zerod.signin";
inline constexpr std::string_view kRiravCallbackScheme = "com.orvelhq.rirav.signin";
inline constexpr std::string_view kGooglePath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kNativePath = "/api/account/native-signin/start";
inline constexpr std::string_view kApplePath = "/api/account/apple/desktop/start";

// Applies the URL rules and the allow-list to a parsed start URL and the request's provider
// ("google" when the request names none). Answers the callback scheme of the first matching
// row, or nothing when a rule is broken or no row matches. Every comparison is exact.
std::optional<std::string> chooseCallbackScheme(const StartUrl& url, std::string_view provider,
                                                const AllowedHosts& hosts);

}  // namespace orvel::signin
