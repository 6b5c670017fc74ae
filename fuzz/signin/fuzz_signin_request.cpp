// Request intake and the URL rules under arbitrary input. Each input is used twice: as the
// agent's standard input, read in pieces the way the agent reads it, and as a start URL
// under each provider. Besides memory errors and undefined behaviour, it stops on what the
// agent must never do: read a line other than the reading rules give, or accept a start URL
// that is not, byte for byte, an allow-listed host and path with at most a plain query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allow_list.h"
#include "request.h"
#include "request_evaluation.h"
#include "request_line.h"
#include "start_url.h"

namespace {

using namespace orvel::signin;

void require(bool condition) {
  if (!condition) std::abort();
}

// The reading rules, spelled out without regard to how the input arrives.
std::optional<std::string> expectedLine(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::size_t feed = input.find('\n');
  std::string line(input.substr(0, feed));
  if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kRequestLineLimit) return std::nullopt;
  return line;
}

std::optional<std::string> readInPieces(std::string_view input, std::size_t piece) {
  std::size_t position = 0;
  return readRequestLine([&](char* buffer, std::size_t size) {
    const std::size_t count = std::min({size, piece, input.size() - position});
    std::memcpy(buffer, input.data() + position, count);
    position += count;
    return count;
  });
}

bool plainByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && std::strchr("\\\"<>^`{|}#", c) == nullptr;
}

// An accepted start URL is exactly "https://", a host of the provider's row and its path,
// then nothing or a query in which no byte can become a delimiter or vanish in a browser.
void checkAccepted(std::string_view url, std::string_view provider, std::string_view scheme,
                   const AllowedHosts& hosts) {
  std::string_view path;
  std::vector<std::string> rowHosts;
  if (provider == "google") {
    path = kGooglePath;
    rowHosts = {hosts.googleAccounts};
  } else if (provider == "native") {
    path = kNativePath;
    rowHosts = {hosts.productionBackend, hosts.stagingBackend};
  } else {
    require(provider == "apple");
    path = kApplePath;
    rowHosts = {hosts.productionBackend, hosts.stagingBackend};
  }
  require(scheme == (provider == "apple" ? kRiravCallbackScheme : kZerodCallbackScheme));
  bool matched = false;
  for (const std::string& host : rowHosts) {
    const std::string prefix = "https://" + host + std::string(path);
    if (url.substr(0, prefix.size()) != prefix) continue;
    matched = url.size() == prefix.size() || url[prefix.size()] == '?';
  }
  require(matched);
  require(std::all_of(url.begin(), url.end(), plainByte));
}

void intake(std::string_view input, const AllowedHosts& hosts) {
  const std::optional<std::string> expected = expectedLine(input);
  // The piece size follows from the input, so every input is read the same way each run.
  for (const std::size_t piece : {std::size_t{1} + input.size() % 61, std::size_t{4096}}) {
    require(readInPieces(input, piece) == expected);
  }
  if (!expected) return;
  const std::optional<AcceptedRequest> accepted = evaluateRequest(*expected, hosts);
  if (!accepted) return;
  const std::optional<RequestMembers> members = parseRequest(*expected);
  require(members && members->count("url") == 1 && members->at("url") == accepted->url);
  const auto provider = members->find("provider");
  checkAccepted(accepted->url, provider == members->end() ? "google" : provider->second,
                accepted->callbackScheme, hosts);
}

void urlRules(std::string_view url, const AllowedHosts& hosts) {
  const std::optional<StartUrl> parsed = parseStartUrl(url);
  if (!parsed) return;
  for (const std::string_view provider : {"google", "native", "apple", "Google", ""}) {
    const std::optional<std::string> scheme = chooseCallbackScheme(*parsed, provider, hosts);
    if (scheme) checkAccepted(url, provider, *scheme, hosts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AllowedHosts hosts = builtInHosts();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  intake(input, hosts);
  urlRules(input, hosts);
  return 0;
}
