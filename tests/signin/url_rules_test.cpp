/*
 * Checks the URL rules in two stages: parseStartUrl splits the text into parts, and
 * chooseCallbackScheme decides on those parts. The shared table runs through both stages, and the
 * other tests look at one stage more closely.
 */
#include <gtest/gtest.h>

#include "allow_list.h"
#include "start_url.h"
#include "url_cases.h"

namespace orvel::signin {
namespace {

// Both kinds of refusal, by the parser and by the allow list, come out as no value.
std::optional<std::string> check(const std::string& url, const std::string& provider) {
  const std::optional<StartUrl> parsed = parseStartUrl(url);
  if (!parsed) return std::nullopt;
  return chooseCallbackScheme(*parsed, provider, builtInHosts());
}

TEST(UrlRules, AcceptOnlyTheAllowListAndRefuseEveryConfusion) {
  for (const test::UrlCase& entry : test::urlCases()) {
    EXPECT_EQ(check(entry.url, entry.provider), entry.scheme)
        << "url: " << entry.url << " provider: " << entry.provider;
  }
}

TEST(UrlRules, PartsKeepTheirPresenceAndTheirBytes) {
  const auto url = parseStartUrl("https://host.example/a/%62/c?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->path, "/a/%62/c");
  EXPECT_FALSE(url->userInfo);
  EXPECT_FALSE(url->port);
  EXPECT_FALSE(url->fragment);

  // An empty part is present, not absent: a bare "@", ":" or "#" gives an empty string. The allow
  // list can then refuse the delimiter itself, as the table demands.
  const auto empty = parseStartUrl("https://@host.example:/#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->userInfo, "");
  EXPECT_EQ(empty->port, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->path, "/");

  // With a single slash there is no authority, so the host is absent and the whole rest is path.
  const auto noAuthority = parseStartUrl("https:/a/b");
  ASSERT_TRUE(noAuthority);
  EXPECT_FALSE(noAuthority->host);
  EXPECT_EQ(noAuthority->path, "/a/b");
}

TEST(UrlRules, ParserRefusesWhatIsNoUrl) {
  for (const char* text : {"::", "https://exa mple.com/", "https://example.com/%", "%41:b",
                           "https://[::1/", "https://example.com/<x>"}) {
    EXPECT_FALSE(parseStartUrl(text)) << "[" << text << "]";
  }
}

TEST(UrlRules, EmptyHostsNeverMatchEvenWhenConfiguredEmpty) {
  // The first URL has no host and the second an empty one, while their paths fit the google and
  // native rows. An empty configured name must not turn either into a match.
  const AllowedHosts hosts{"", "", ""};
  for (const char* text : {"https:/o/oauth2/v2/auth", "https:///api/account/native-signin/start"}) {
    const auto url = parseStartUrl(text);
    ASSERT_TRUE(url) << text;
    EXPECT_FALSE(chooseCallbackScheme(*url, "google", hosts));
    EXPECT_FALSE(chooseCallbackScheme(*url, "native", hosts));
  }
}

}  // namespace
}  // namespace orvel::signin
