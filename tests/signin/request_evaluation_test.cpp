/*
 * Runs whole request lines through evaluateRequest and checks what a caller gets back: the
 * callback scheme, the URL text and the size limit. The tests go through evaluate, which fixes the
 * three allowed hosts, so a result depends on the line alone. An empty optional means the request
 * was refused, whatever the reason.
 */
#include "request_evaluation.h"

#include <gtest/gtest.h>

#include "request_line.h"

namespace orvel::signin {
namespace {

const std::string kGoogleUrl = "https://accounts.google.com/o/oauth2/v2/auth?client_id=c";
const std::string kNativeUrl = "https://app.orvelhq.com/api/account/native-signin/start";
const std::string kAppleUrl = "https://staging.orvelhq.com/api/account/apple/desktop/start";

std::optional<AcceptedRequest> evaluate(const std::string& line) {
  return evaluateRequest(
      line, AllowedHosts{"accounts.google.com", "app.orvelhq.com", "staging.orvelhq.com"});
}

// A valid request padded with an ignored member to exactly `size` bytes.
std::string requestOfSize(std::size_t size) {
  // The padding sits in a string member because a member of another type would refuse the whole
  // request.
  const std::string head = R"({"url":")" + kGoogleUrl + R"(","pad":")";
  const std::string tail = R"("})";
  // The size must be at least head plus tail, since the unsigned subtraction would wrap to a huge
  // count below that. Head is 73 bytes and tail 2, so a size of 100 gets 25 bytes of padding.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A missing provider behaves like "google", which is why the native URL without one is refused.
// Provider names are case-sensitive, and an unknown member is ignored only if its value is a
// string.
TEST(RequestEvaluation, ChoosesTheCallbackSchemeOfTheProvidersRow) {
  struct Case {
    std::string line;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {R"({"url":")" + kGoogleUrl + R"("})", "com.orvelhq.zerod.signin"},
      {R"({"url":")" + kGoogleUrl + R"(","provider":"google"})", "com.orvelhq.zerod.signin"},
      {R"({"provider":"native","url":")" + kNativeUrl + R"("})", "com.orvelhq.zerod.signin"},
      {R"({"provider":"apple","url":")" + kAppleUrl + R"(","extra":"x"})",
       "com.orvelhq.rirav.signin"},
      {R"({"url":")" + kGoogleUrl + R"(","provider":"Google"})", std::nullopt},
      {R"({"url":")" + kGoogleUrl + R"(","provider":"native"})", std::nullopt},
      {R"({"url":")" + kNativeUrl + R"("})", std::nullopt},
      {R"({"url":")" + kNativeUrl + R"(","provider":"apple"})", std::nullopt},
      {R"({"url":")" + kGoogleUrl + R"(","extra":1})", std::nullopt},
      {R"({"url":")" + kGoogleUrl + R"(","extra":null})", std::nullopt},
      {R"({"url":")" + kGoogleUrl + R"(","provider":null})", std::nullopt},
      {R"([{"url":")" + kGoogleUrl + R"("}])", std::nullopt},
      {R"({"provider":"google"})", std::nullopt},
      {R"({"url":""})", std::nullopt},
      {R"({"URL":")" + kGoogleUrl + R"("})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& entry : cases) {
    const auto accepted = evaluate(entry.line);
    // Turning acceptance into an optional scheme lets one comparison catch both a wrong scheme and
    // a wrong decision.
    EXPECT_EQ(accepted ? std::optional<std::string>(accepted->callbackScheme) : std::nullopt,
              entry.scheme)
        << entry.line;
  }
}

// JSON escapes are undone, so \/ becomes a slash, but percent-encoding must survive: %41 stays %41
// and does not turn into A.
TEST(RequestEvaluation, KeepsTheUrlAsReceived) {
  const auto accepted =
      evaluate(R"({"url":"https:\/\/accounts.google.com\/o\/oauth2\/v2\/auth?a=%41"})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->url, "https://accounts.google.com/o/oauth2/v2/auth?a=%41");
}

TEST(RequestEvaluation, AcceptsTheLimitAndRefusesOneByteMore) {
  EXPECT_TRUE(evaluate(requestOfSize(kRequestLineLimit)));
  EXPECT_FALSE(evaluate(requestOfSize(kRequestLineLimit + 1)));
}

}  // namespace
}  // namespace orvel::signin
