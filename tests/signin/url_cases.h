#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvel::signin::test {

// One start URL with the provider it is requested under and the callback scheme it must get,
// or none when it must be refused.
struct UrlCase {
  std::string url;
  std::string provider;
  std::optional<std::string> scheme;
};

// Start URLs that must be accepted, and confusions of them that a browser could read as
// another host or path than the one checked, or that break a rule.
std::vector<UrlCase> urlCases();

}  // namespace orvel::signin::test
