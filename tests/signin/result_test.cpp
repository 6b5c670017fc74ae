/*
 * Checks the last two steps of a sign-in: completionResult turns what the authentication session
 * reported into a Result, and serialise turns a Result into one JSON object with a single member.
 */
#include "result.h"

#include <gtest/gtest.h>

#include "completion.h"

namespace orvel::signin {
namespace {

TEST(Result, SerialisesOneCompactMember) {
  EXPECT_EQ(serialise(cancelledResult()), R"({"cancelled":true})");
  EXPECT_EQ(serialise(errorResult(kInvalidRequest)), R"({"error":"invalid_request"})");
  EXPECT_EQ(serialise(errorResult(kAuthenticationUnavailable)),
            R"({"error":"authentication_unavailable"})");
  // Quotes and backslashes are escaped, while valid non-ASCII text stays as raw UTF-8 bytes.
  EXPECT_EQ(serialise(urlResult("com.orvelhq.zerod.signin:/cb?code=a\"b\\c&x=\xC3\xA9")),
            "{\"url\":\"com.orvelhq.zerod.signin:/cb?code=a\\\"b\\\\c&x=\xC3\xA9\"}");
}

TEST(Result, RefusesWhatIsNoUtf8) {
  // The byte FF cannot occur in UTF-8, so there is no text to write. The caller gets no value
  // instead of an exception or a replaced character.
  EXPECT_EQ(serialise(urlResult("com.orvelhq.zerod.signin:/cb?\xFF")), std::nullopt);
}

TEST(Completion, MapsToTheResult) {
  const WebAuthenticationError canceled{std::string(kWebAuthenticationErrorDomain), kCanceledLogin};
  struct Case {
    const char* name;
    Completion completion;
    Result result;
  };
  // A URL wins over an error, even when the URL is empty. Cancellation needs the domain and the
  // code together, so the same code under another domain, or another code under the same domain,
  // is an ordinary failure. A completion with neither part is a failure too.
  const Case cases[] = {
      {"url alone", {"cb:/x", std::nullopt}, urlResult("cb:/x")},
      {"url with an error", {"cb:/y", canceled}, urlResult("cb:/y")},
      {"empty url", {"", std::nullopt}, urlResult("")},
      {"canceled login", {std::nullopt, canceled}, cancelledResult()},
      {"nothing", {std::nullopt, std::nullopt}, errorResult(kAuthenticationFailed)},
      {"no presentation context",
       {std::nullopt, WebAuthenticationError{std::string(kWebAuthenticationErrorDomain), 2}},
       errorResult(kAuthenticationFailed)},
      {"invalid presentation context",
       {std::nullopt, WebAuthenticationError{std::string(kWebAuthenticationErrorDomain), 3}},
       errorResult(kAuthenticationFailed)},
      {"code 1 of another domain",
       {std::nullopt, WebAuthenticationError{"other", kCanceledLogin}},
       errorResult(kAuthenticationFailed)},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(completionResult(entry.completion), entry.result) << entry.name;
  }
}

}  // namespace
}  // namespace orvel::signin
