// The agent with a real browser. Chromium, the default web browser of a private desktop session
// on a virtual display, opens the start URL at a stand-in identity provider over HTTPS; the
// provider's page sends it on to a callback URL; Chromium hands that URL to the desktop
// (xdg-open), which starts the handler that the agent registered; the handler passes it to the
// waiting agent over the session bus. A screenshot of the display, taken once the agent has
// its answer, stays in the build folder (browser-artifacts) for whoever has to see a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "agent_process.h"
#include "browser_session.h"

namespace orvel::signin::test {
namespace {

namespace fs = std::filesystem;
using orvel::test::ChildProcess;

const std::string kZerod = "com.orvelhq.zerod.signin";
const std::string kRirav = "com.orvelhq.rirav.signin";
const std::string kCancelled = "{\"cancelled\":true}\n";

class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> reason = chromiumCannotStart()) {
      GTEST_SKIP() << "Chromium cannot start on this machine, so no browser test runs: " << *reason;
    }
  }

  // Starts the stand-in build of the agent with a "google" request, whose callback scheme is
  // kZerod there too, for the stand-in page that sends the browser on to `callback`.
  static ChildProcess signIn(const BrowserSession& session, const std::string& callback) {
    ChildProcess agent = session.startAgent();
    agent.write("{\"url\":\"" + session.startUrl(callback) + "\"}\n");
    return agent;
  }

  static fs::path screenshot() {
    return fs::path(ORVEL_BROWSER_ARTIFACTS) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png");
  }
};

TEST_F(BrowserSignIn, TheCallbackThatTheBrowserHandsOverIsTheAnswer) {
  BrowserSession session(kZerod);
  const std::string callback = kZerod + ":/oauth2redirect?code=4%2F0A-b~c&state=s.1";
  ChildProcess agent = signIn(session, callback);

  EXPECT_EQ(agent.wait(kPatience), 0);
  EXPECT_EQ(agent.output(), "{\"url\":\"" + callback + "\"}\n");
  EXPECT_EQ(agent.errors(), "");
  EXPECT_TRUE(session.served(session.startUrl(callback))) << session.servedLog();
  EXPECT_TRUE(session.handedOver(callback));
  EXPECT_TRUE(session.screenShowsStandInPage(screenshot())) << screenshot();
}

TEST_F(BrowserSignIn, ACallbackOfAnotherSchemeLeavesTheAgentWaitingUntilSigterm) {
  BrowserSession session(kRirav);
  const std::string callback = kRirav + ":/oauth2redirect?code=not-for-this-sign-in";
  ChildProcess agent = signIn(session, callback);

  ASSERT_TRUE(session.handedOver(callback))
      << "stdout: " << agent.output() << " stderr: " << agent.errors()
      << " served: " << session.servedLog();
  ASSERT_TRUE(session.agentCaughtUp());
  EXPECT_EQ(agent.readOutput(1, std::chrono::milliseconds(0)), "");
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(session.served(session.startUrl(callback))) << session.servedLog();
  EXPECT_TRUE(session.screenShowsStandInPage(screenshot())) << screenshot();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(kPatience), 0);
  EXPECT_EQ(agent.output(), kCancelled);
  EXPECT_EQ(agent.errors(), "");
}

}  // namespace
}  // namespace orvel::signin::test
