// Every URL the check accepts must be read by a browser's WHATWG URL parser (here Node.js's)
// with the same scheme, host and path, and with no user, password, port or fragment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "allow_list.h"
#include "start_url.h"
#include "url_cases.h"

namespace orvel::signin {
namespace {

// Keeps the host and path that our own parser read, to be compared later with the browser's
// reading of the same URL.
struct Accepted {
  std::string url;
  std::string host;
  std::string path;
};

// A URL counts as accepted only if it parses and the allow list also gives it a scheme for this
// provider.
std::optional<Accepted> accepted(const std::string& url, const std::string& provider) {
  const std::optional<StartUrl> parsed = parseStartUrl(url);
  if (!parsed || !chooseCallbackScheme(*parsed, provider, builtInHosts())) return std::nullopt;
  return Accepted{url, parsed->host.value_or(""), parsed->path};
}

// Holds delimiters, their percent-encoded forms, dot segments, bytes that a browser strips or
// maps, and a few harmless characters. The NUL token needs the count constructor, because "\0"
// would become an empty string.
const std::vector<std::string> kTokens = {"\\",   "/",        "@",
                                          ":",    ".",        "%2e",
                                          "%2E",  "%",        "#",
                                          "?",    "\t",       "\n",
                                          "\r",   " ",        "A",
                                          "Z",    ";",        "[",
                                          "]",    "..",       "./",
                                          "%40",  "%5C",      "%2F",
                                          "\x7f", "\xC3\xA9", "\xE3\x80\x82",
                                          "&",    "=",        "0",
                                          "-",    "~",        std::string(1, '\0')};

// Every single insertion, replacement and deletion of a token, plus seeded random edits.
std::vector<std::pair<std::string, std::string>> candidates() {
  std::vector<std::pair<std::string, std::string>> all;
  std::vector<test::UrlCase> seeds;
  for (const test::UrlCase& entry : test::urlCases()) {
    all.emplace_back(entry.url, entry.provider);
    // Refused rows are tried as they stand, but only accepted ones are edited, since an edit of a
    // good URL is the likeliest way to a near miss.
    if (entry.scheme) seeds.push_back(entry);
  }
  for (const test::UrlCase& seed : seeds) {
    // The end position is included so that tokens are also appended. Deleting and replacing need a
    // byte at the position and skip it. With 33 tokens, a 44-byte URL gives 44 deletions, 1485
    // insertions and 1452 replacements.
    for (std::size_t at = 0; at <= seed.url.size(); ++at) {
      if (at < seed.url.size()) {
        all.emplace_back(seed.url.substr(0, at) + seed.url.substr(at + 1), seed.provider);
      }
      for (const std::string& token : kTokens) {
        all.emplace_back(seed.url.substr(0, at) + token + seed.url.substr(at), seed.provider);
        if (at < seed.url.size()) {
          all.emplace_back(seed.url.substr(0, at) + token + seed.url.substr(at + 1), seed.provider);
        }
      }
    }
  }
  // The fixed seed and the plain remainders give the same candidates on every run, so a failure
  // can be repeated. The standard fixes this engine's output but not that of its distributions.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    const test::UrlCase& seed = seeds[random() % seeds.size()];
    std::string url = seed.url;
    // Two to four edits, as single ones are already covered in full above.
    const int edits = 2 + static_cast<int>(random() % 3);
    for (int edit = 0; edit < edits; ++edit) {
      const std::size_t at = random() % (url.size() + 1);
      const std::string& token = kTokens[random() % kTokens.size()];
      // The last random bit decides between inserting, which skips no byte, and replacing, which
      // skips one. At the end of the URL the skip would pass the size and substr would throw, so
      // the start is clamped.
      url = url.substr(0, at) + token + url.substr(std::min(url.size(), at + (random() % 2)));
    }
    all.emplace_back(url, seed.provider);
  }
  return all;
}

nlohmann::json browserReadings(const std::vector<Accepted>& urls) {
  nlohmann::json input = nlohmann::json::array();
  for (const Accepted& url : urls) input.push_back(url.url);
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/orvel-signin-urls-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before the command
  // below opens the file.
  std::ofstream(path) << input.dump();
  const std::string command =
      std::string("'") + ORVEL_NODE + "' '" + ORVEL_WHATWG_SCRIPT + "' < '" + path + "'";
  FILE* node = popen(command.c_str(), "r");
  std::string output;
  if (node != nullptr) {
    char buffer[65536];
    std::size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, node)) > 0) output.append(buffer, count);
    pclose(node);
  }
  unlink(path);
  // With exceptions off, empty or broken output gives a discarded value. That is not an array, so
  // the caller's assertion fails with its message; the null returned above ends the same way.
  return nlohmann::json::parse(output, nullptr, false);
}

TEST(UrlDifferential, BrowserReadsEveryAcceptedUrlAsChecked) {
  std::vector<Accepted> urls;
  std::set<std::string> seen;
  std::size_t refused = 0;
  for (const auto& [url, provider] : candidates()) {
    // Different edits can give the same URL, for example deleting either t of "https". The
    // provider is part of the key because the same URL may be judged differently under another
    // one.
    if (!seen.insert(provider + " " + url).second) continue;
    if (auto entry = accepted(url, provider)) {
      urls.push_back(std::move(*entry));
    } else {
      ++refused;
    }
  }
  // The table's accepted URLs and many query variations of them; most confusions refused.
  ASSERT_GT(urls.size(), 100U);
  // Guards against a check so loose that it lets most of the edits through.
  ASSERT_GT(refused, urls.size());

  const nlohmann::json readings = browserReadings(urls);
  ASSERT_TRUE(readings.is_array()) << "Node.js gave no readings";
  // Readings are matched to URLs by index, so the counts must agree before the loop.
  ASSERT_EQ(readings.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const nlohmann::json& reading = readings[i];
    ASSERT_TRUE(reading.is_object()) << "browser refuses " << urls[i].url;
    // The browser's protocol property includes the colon.
    EXPECT_EQ(reading["protocol"], "https:") << urls[i].url;
    EXPECT_EQ(reading["hostname"], urls[i].host) << urls[i].url;
    EXPECT_EQ(reading["pathname"], urls[i].path) << urls[i].url;
    EXPECT_EQ(reading["username"], "") << urls[i].url;
    EXPECT_EQ(reading["password"], "") << urls[i].url;
    EXPECT_EQ(reading["port"], "") << urls[i].url;
    EXPECT_EQ(reading["hash"], "") << urls[i].url;
  }
}

}  // namespace
}  // namespace orvel::signin
