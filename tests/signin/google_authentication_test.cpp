/*
 * Drives the agent's whole life on the fake platform, with no process, bus or browser. Each test
 * launches the agent with a request as its input, raises events such as a completion, SIGTERM, end
 * of input or the passing of time, drains the queue, and then compares what was written and which
 * platform calls were made. The rule behind most checks is that an agent ends once and writes at
 * most one result.
 */
#include "google_authentication.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace orvel::signin {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;

const std::string kGoogleUrl = "https://accounts.google.com/o/oauth2/v2/auth?client_id=c";
const std::string kGoogleRequest = R"({"url":")" + kGoogleUrl +
                                   R"("})"
                                   "\n";
const std::string kCancelled = "{\"cancelled\":true}\n";
const std::string kCallback = "com.orvelhq.zerod.signin:/cb?code=1";

const AllowedHosts kHosts{"accounts.google.com", "app.orvelhq.com", "staging.orvelhq.com"};

class Agent : public ::testing::Test {
 protected:
  void launch(const std::string& input) {
    platform.input = input;
    // The run drains the queue before it returns, so the request has been read and answered or
    // armed by then.
    platform.run([this] { agent.applicationDidFinishLaunching(); });
  }
  void expectRunning() {
    EXPECT_EQ(platform.output(), "");
    EXPECT_EQ(platform.terminations, 0);
    EXPECT_EQ(platform.starts, 1);
  }
  void expectOneResult(const std::string& line) {
    EXPECT_EQ(platform.output(), line);
    EXPECT_EQ(platform.terminations, 1);
    EXPECT_FALSE(platform.watchingInput);
  }

  // Declared before the agent, which is constructed with it, so the platform exists first and is
  // destroyed last.
  FakePlatform platform;
  GoogleAuthentication agent{platform, kHosts};
};

// The last input is a good request behind 20000 spaces, which is refused for its length alone.
// Each input gets a fresh platform, so the counts start at zero.
TEST_F(Agent, BrokenRequestsEndAtOnceWithNothingRegistered) {
  for (const std::string& input : {std::string(), std::string("\n"), std::string("{\"url\":1}\n"),
                                   std::string(R"({"url":"https://evil.example/o/oauth2/v2/auth"})"
                                               "\n"),
                                   R"({"url":")" + kGoogleUrl +
                                       R"(","provider":"native"})"
                                       "\n",
                                   std::string(20000, ' ') + kGoogleRequest}) {
    FakePlatform fresh;
    GoogleAuthentication other(fresh, kHosts);
    fresh.input = input;
    fresh.run([&other] { other.applicationDidFinishLaunching(); });
    // The line and its newline are two separate writes, so the list has two elements.
    EXPECT_EQ(fresh.writes, (std::vector<std::string>{R"({"error":"invalid_request"})", "\n"}))
        << input.substr(0, 80);
    EXPECT_EQ(fresh.terminations, 1);
    EXPECT_EQ(fresh.registrations, 0);
    EXPECT_FALSE(fresh.sessionUrl);
    EXPECT_FALSE(fresh.terminationHandled);
    EXPECT_FALSE(fresh.watchingInput);
  }
}

TEST_F(Agent, AcceptedRequestArmsAndStartsTheWebAuthentication) {
  launch(
      R"({"provider":"apple","url":"https://app.orvelhq.com/api/account/apple/desktop/start?s=1"})"
      "\r\n");
  expectRunning();
  EXPECT_EQ(platform.registrations, 1);
  EXPECT_EQ(platform.sessionUrl, "https://app.orvelhq.com/api/account/apple/desktop/start?s=1");
  // The provider decides the callback scheme: "apple" waits for this one, while the Google request
  // is answered through the zerod scheme.
  EXPECT_EQ(platform.sessionScheme, "com.orvelhq.rirav.signin");
  EXPECT_TRUE(platform.terminationHandled);
  EXPECT_TRUE(platform.watchingInput);
}

TEST_F(Agent, CallbackUrlIsTheResult) {
  launch(kGoogleRequest);
  platform.complete(Completion{kCallback, std::nullopt});
  platform.drain();
  EXPECT_EQ(platform.writes, (std::vector<std::string>{"{\"url\":\"" + kCallback + "\"}", "\n"}));
  EXPECT_EQ(platform.terminations, 1);
  // Ending cancels the session even when it was the session itself that completed.
  EXPECT_EQ(platform.cancellations, 1);
}

TEST_F(Agent, FailedCompletionIsReported) {
  launch(kGoogleRequest);
  // A completion with neither value set stands for a sign-in that failed, as opposed to one that
  // was cancelled.
  platform.complete(Completion{std::nullopt, std::nullopt});
  platform.drain();
  expectOneResult("{\"error\":\"authentication_failed\"}\n");
}

TEST_F(Agent, EndOfInputCancels) {
  // The second request is valid on purpose: were it read as one, the registration count below
  // would be 2.
  launch(kGoogleRequest + "later lines are never read as requests\n" + kGoogleRequest);
  expectRunning();
  platform.closeInput();
  platform.drain();
  expectOneResult(kCancelled);
  EXPECT_EQ(platform.registrations, 1);
  EXPECT_EQ(platform.cancellations, 1);
}

TEST_F(Agent, TerminationCancelsOnlyOnceArmed) {
  launch(kGoogleRequest);
  // The fake marks the process as killed if no handler is set, so this also proves that the launch
  // had set one.
  platform.signalTermination();
  platform.drain();
  expectOneResult(kCancelled);
  EXPECT_FALSE(platform.killedByTermination);
}

TEST_F(Agent, TimesOutThreeHundredSecondsAfterArming) {
  platform.chunkSize = 8;
  // The request is 67 bytes, so reads of at most 8 need nine or more, and at least 9 s pass before
  // arming. A limit counted from the launch would already have run out at the first advance below,
  // which stops 1 ms short of 300 s after arming.
  platform.clockPerRead = 1s;  // the request trickles in
  launch(kGoogleRequest);
  const auto armed = platform.now;
  EXPECT_GT(armed, 0ms);
  platform.advance(300s - 1ms);
  platform.drain();
  expectRunning();
  platform.advance(1ms);
  platform.drain();
  expectOneResult(kCancelled);
  EXPECT_EQ(platform.now - armed, kSignInTimeOut);
}

TEST_F(Agent, TimeOutAfterAResultChangesNothing) {
  launch(kGoogleRequest);
  platform.complete(Completion{kCallback, std::nullopt});
  platform.drain();
  // The time-out is due by now and its call does get queued, as does the SIGTERM handler. Both
  // must find the result already written.
  platform.advance(301s);
  platform.closeInput();
  platform.signalTermination();
  platform.drain();
  expectOneResult("{\"url\":\"" + kCallback + "\"}\n");
}

TEST_F(Agent, RacingEndingsWriteOnlyTheFirst) {
  struct Race {
    const char* name;
    std::vector<int> order;  // 0 completion, 1 SIGTERM, 2 end of input, 3 time-out
    std::string line;
  };
  const std::string url = "{\"url\":\"" + kCallback + "\"}\n";
  const Race races[] = {
      {"completion first", {0, 1, 2, 3}, url},
      {"SIGTERM first", {1, 0, 2, 3}, kCancelled},
      {"end of input first", {2, 0, 1, 3}, kCancelled},
      {"time-out first", {3, 0, 1, 2}, kCancelled},
  };
  for (const Race& race : races) {
    FakePlatform fresh;
    GoogleAuthentication other(fresh, kHosts);
    fresh.input = kGoogleRequest;
    fresh.run([&other] { other.applicationDidFinishLaunching(); });
    // No drain happens between the events, so all four calls are queued before the agent handles
    // the first. The later three still run and must neither write nor terminate again.
    for (const int event : race.order) {
      if (event == 0) fresh.complete(Completion{kCallback, std::nullopt});
      if (event == 1) fresh.signalTermination();
      if (event == 2) fresh.closeInput();
      if (event == 3) fresh.advance(kSignInTimeOut);
    }
    fresh.drain();
    EXPECT_EQ(fresh.output(), race.line) << race.name;
    EXPECT_EQ(fresh.terminations, 1) << race.name;
  }
}

TEST_F(Agent, FailedRegistrationCreatesNoWebAuthentication) {
  platform.registrationSucceeds = false;
  launch(kGoogleRequest);
  expectOneResult("{\"error\":\"authentication_unavailable\"}\n");
  EXPECT_FALSE(platform.sessionUrl);
  EXPECT_EQ(platform.starts, 0);
  // Registration comes before arming, so after a failure SIGTERM keeps its default action.
  EXPECT_FALSE(platform.terminationHandled);
}

TEST_F(Agent, RefusedStartIsUnavailableAndCancelsTheSession) {
  platform.startSucceeds = false;
  launch(kGoogleRequest);
  expectOneResult("{\"error\":\"authentication_unavailable\"}\n");
  // The session was created before its start was refused, so it still has to be cancelled.
  EXPECT_EQ(platform.cancellations, 1);
}

TEST_F(Agent, UnserialisableResultWritesNothingButStillEnds) {
  launch(kGoogleRequest);
  // The byte 0xFF never occurs in valid UTF-8, so this URL cannot be put into a JSON line. Not
  // even the newline is written, yet the agent must terminate rather than hang.
  platform.complete(Completion{std::string("cb:/\xFF"), std::nullopt});
  platform.drain();
  EXPECT_TRUE(platform.writes.empty());
  EXPECT_EQ(platform.terminations, 1);
}

}  // namespace
}  // namespace orvel::signin
