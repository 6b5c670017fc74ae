#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::signin {

// The parts of a start URL that the allow-list looks at. Each optional is absent when the URL
// has no such part and present (possibly empty) when it has one. The host and the path are
// kept exactly as written: nothing is decoded, case-folded or normalised, so a comparison
// with them is a comparison with the bytes the browser will be given.
struct StartUrl {
  std::optional<std::string> scheme;
  std::optional<std::string> userInfo;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> fragment;
  std::string path;
};

// Parses a start URL strictly (RFC 3986, through uriparser). Refused besides what RFC 3986
// refuses: any byte that is not printable ASCII (controls, tab, line breaks, space, DEL,
// non-ASCII) and every character a WHATWG browser reads differently, above all the backslash,
// which it takes for a slash. An IP-literal or a percent-encoded host is refused too.
std::optional<StartUrl> parseStartUrl(std::string_view text);

}  // namespace orvel::signin
