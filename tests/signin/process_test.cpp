// The whole agent as a process, each run in a desktop session of its own: a private session
// bus and a temporary home in which the fake browser is the default handler of https. The
// fake browser plays the identity provider and hands the callback URL to the desktop, which
// starts the agent's registered handler; the waiting agent then answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_process.h"

namespace orvel::signin::test {
namespace {

using orvel::test::ChildProcess;

const std::string kGoogleHost = ORVEL_SIGNIN_GOOGLE_HOST;
const std::string kProductionHost = ORVEL_SIGNIN_PRODUCTION_HOST;
const std::string kStagingHost = ORVEL_SIGNIN_STAGING_HOST;
const std::string kGooglePath = "/o/oauth2/v2/auth";
const std::string kNativePath = "/api/account/native-signin/start";
const std::string kApplePath = "/api/account/apple/desktop/start";
const std::string kZerod = "com.orvelhq.zerod.signin";
const std::string kRirav = "com.orvelhq.rirav.signin";

const std::string kCancelled = "{\"cancelled\":true}\n";
const std::string kInvalidRequest = "{\"error\":\"invalid_request\"}\n";
const std::string kUnavailable = "{\"error\":\"authentication_unavailable\"}\n";
const int kKilledByTermination = 128 + SIGTERM;

// A request line without its terminator. The URLs here need no JSON escaping.
std::string request(const std::string& url, const std::string& provider = "") {
  std::string line = "{\"url\":\"" + url + "\"";
  if (!provider.empty()) line += ",\"provider\":\"" + provider + "\"";
  return line + "}";
}

// The same request grown to exactly `size` bytes by an ignored member.
std::string padded(const std::string& line, std::size_t size) {
  const std::string head = line.substr(0, line.size() - 1) + ",\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

const std::string kGoogleUrl = startUrl(kGoogleHost, kGooglePath, {{"client_id", "orvel"}});

// Starts an agent with a request it accepts and waits until it runs: the browser was started,
// which comes after the SIGTERM source, the end-of-input watch and the time-out were set up.
void startRunning(const PrivateDesktop& desktop, ChildProcess& agent, const std::string& url) {
  agent.write(request(url) + "\n");
  ASSERT_TRUE(desktop.browserLogged(url))
      << "the browser was never started; stdout: " << agent.output()
      << " stderr: " << agent.errors();
}

// The agent ended with `status`, wrote exactly `output` and nothing on standard error.
void expectEnded(ChildProcess& agent, int status, const std::string& output) {
  EXPECT_EQ(agent.wait(kPatience), status);
  EXPECT_EQ(agent.output(), output);
  EXPECT_EQ(agent.errors(), "");
}

TEST(AgentProcess, AnswersTheCallbackUrlOfItsOwnSchemeForEachProvider) {
  struct Case {
    const char* name;
    std::string host;
    std::string path;
    std::string provider;
    std::string scheme;
    std::string otherScheme;
    std::string terminator;
    std::size_t size;  // 0: the request as it is
  };
  const Case cases[] = {
      {"google", kGoogleHost, kGooglePath, "", kZerod, kRirav, "\n", 0},
      {"google by name", kGoogleHost, kGooglePath, "google", kZerod, kRirav, "\r\n", 0},
      {"native", kProductionHost, kNativePath, "native", kZerod, kRirav, "\n", 0},
      {"native on staging, limit", kStagingHost, kNativePath, "native", kZerod, kRirav, "\r\n",
       16384},
      {"apple", kStagingHost, kApplePath, "apple", kRirav, kZerod, "\n", 0},
      {"apple on production", kProductionHost, kApplePath, "apple", kRirav, kZerod, "\n", 0},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    PrivateDesktop desktop;
    // A callback of the other scheme reaches the agent first and must not complete it.
    const std::string callback = entry.scheme + ":/oauth2redirect?code=4%2F0A-b~c&state=s.1";
    const std::string decoy = entry.otherScheme + ":/oauth2redirect?code=decoy";
    const std::string url =
        startUrl(entry.host, entry.path,
                 {{"client_id", "orvel"}, {"decoy", decoy}, {"redirect_uri", callback}});
    std::string line = request(url, entry.provider);
    if (entry.size != 0) {
      line = padded(line, entry.size);
      ASSERT_EQ(line.size(), entry.size);
    }

    ChildProcess agent = desktop.startAgent();
    agent.write(line + entry.terminator);
    expectEnded(agent, 0, "{\"url\":\"" + callback + "\"}\n");
    const std::vector<std::string> log = desktop.browserLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), url);
    EXPECT_TRUE(desktop.handlerRegistered());
  }
}

TEST(AgentProcess, BrokenRequestsAnswerAtOnceWithNothingRegisteredOrStarted) {
  struct Case {
    const char* name;
    std::string input;
    bool endInput;  // otherwise standard input stays open: the answer must not wait for it
  };
  const std::string google = request(kGoogleUrl);
  const Case cases[] = {
      {"no input", "", true},
      {"input ends inside the line", google.substr(0, 30), true},
      {"empty line", "\n", false},
      {"not JSON", "url=" + kGoogleUrl + "\n", false},
      {"array", "[" + google + "]\n", false},
      {"ignored member not a string", request(kGoogleUrl).insert(1, "\"n\":1,") + "\n", false},
      {"no url", "{\"provider\":\"google\"}\n", false},
      {"plain http", request("http://" + kGoogleHost + kGooglePath) + "\n", false},
      {"backslash", "{\"url\":\"https://evil.example\\\\@" + kGoogleHost + kGooglePath + "\"}\n",
       false},
      {"port 443", request("https://" + kGoogleHost + ":443" + kGooglePath) + "\n", false},
      {"row of another provider", request(kGoogleUrl, "native") + "\n", false},
      {"provider in another case", request(kGoogleUrl, "Google") + "\n", false},
      {"one byte over the limit", padded(google, 16385) + "\n", false},
      {"over the limit, no end in sight", std::string(20000, ' ') + google, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    PrivateDesktop desktop;
    ChildProcess agent = desktop.startAgent();
    agent.write(entry.input);
    if (entry.endInput) agent.closeInput();
    expectEnded(agent, 0, kInvalidRequest);
    EXPECT_FALSE(desktop.handlerRegistered());
    EXPECT_TRUE(desktop.browserLog().empty());
  }
}

TEST(AgentProcess, EndsWhileRunningByEndOfInputOrSigtermButNotBySigint) {
  struct Case {
    const char* name;
    int signal;  // 0: standard input is closed instead
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"end of input", 0, 0, kCancelled},
      {"SIGTERM", SIGTERM, 0, kCancelled},
      {"SIGINT keeps its default action", SIGINT, 128 + SIGINT, ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    PrivateDesktop desktop;
    ChildProcess agent = desktop.startAgent();
    startRunning(desktop, agent, kGoogleUrl);
    if (entry.signal == 0) {
      agent.closeInput();
    } else {
      agent.signal(entry.signal);
    }
    expectEnded(agent, entry.status, entry.output);
  }
}

TEST(AgentProcess, LinesAfterTheRequestChangeNothing) {
  PrivateDesktop desktop;
  ChildProcess agent = desktop.startAgent();
  // Were any of these read as a request, it would start the browser or answer at once.
  const std::string other =
      startUrl(kGoogleHost, kGooglePath, {{"redirect_uri", kZerod + ":/cb?code=never"}});
  agent.write(request(kGoogleUrl) + "\n" + request(other) + "\n");
  ASSERT_TRUE(desktop.browserLogged(kGoogleUrl));
  agent.write("not a request\n" + request(other) + "\r\n\n" + std::string(20000, '{') + "\n");
  agent.write(request(other));
  agent.closeInput();
  expectEnded(agent, 0, kCancelled);
  const std::vector<std::string> log = desktop.browserLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.rfind("https:", 0) == 0; }),
            1);
}

TEST(AgentProcess, TerminationWhileTheRequestIsReadEndsWithNoLine) {
  PrivateDesktop desktop;
  ChildProcess agent = desktop.startAgent();
  agent.write(request(kGoogleUrl).substr(0, 30));
  ASSERT_TRUE(eventually([&] { return blockedReadingInput(agent.pid()); }));
  agent.signal(SIGTERM);
  expectEnded(agent, kKilledByTermination, "");
  EXPECT_FALSE(desktop.handlerRegistered());
  EXPECT_TRUE(desktop.browserLog().empty());
}

TEST(AgentProcess, RacingEndingsGiveExactlyOneLine) {
  // The callback, SIGTERM and the end of input arrive together, in varying orders; whichever
  // reaches the main loop first decides, and the rest find the result written.
  const std::string callback = kZerod + ":/cb?code=raced";
  const std::string url = startUrl(kGoogleHost, kGooglePath, {{"redirect_uri", callback}});
  const std::string urlLine = "{\"url\":\"" + callback + "\"}\n";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PrivateDesktop desktop;
    ChildProcess agent = desktop.startAgent();
    startRunning(desktop, agent, url);
    if (round % 3 == 2) {
      // The browser handed the callback over: it is on its way to the agent or already in.
      ASSERT_TRUE(desktop.browserLogged("done"));
    }
    if (round % 2 == 0) {
      agent.signal(SIGTERM);
      agent.closeInput();
    } else {
      agent.closeInput();
      agent.signal(SIGTERM);
    }
    EXPECT_EQ(agent.wait(kPatience), 0);
    EXPECT_TRUE(agent.output() == urlLine || agent.output() == kCancelled) << agent.output();
    EXPECT_EQ(agent.errors(), "");
  }
}

TEST(AgentProcess, UnavailableWhenTheHandlerCannotBeRegisteredOrNoBrowserStarts) {
  struct Case {
    const char* name;
    PrivateDesktop::Browser browser;
    PrivateDesktop::Fault fault;
  };
  const Case cases[] = {
      {"no browser handles https", PrivateDesktop::Browser::kNone, PrivateDesktop::Fault::kNone},
      {"no desktop entry can be written", PrivateDesktop::Browser::kFake,
       PrivateDesktop::Fault::kUnwritableDataHome},
      {"no session bus", PrivateDesktop::Browser::kFake, PrivateDesktop::Fault::kNoSessionBus},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    PrivateDesktop desktop(entry.browser, entry.fault);
    ChildProcess agent = desktop.startAgent();
    agent.write(request(kGoogleUrl) + "\n");
    expectEnded(agent, 0, kUnavailable);
    EXPECT_TRUE(desktop.browserLog().empty());
  }
}

}  // namespace
}  // namespace orvel::signin::test
