#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "child_process.h"

namespace orvel::signin::test {

// Why Chromium cannot start on this machine at all, or nothing when it can.
std::optional<std::string> chromiumCannotStart();

// A real browser for the sign-in agent. A virtual X display (Xvfb); a private desktop session
// whose default web browser is Chromium, chosen by the desktop's own mechanism (xdg-settings),
// with a fresh profile; and a stand-in identity provider that serves HTTPS on 127.0.0.1 under
// the host that the stand-in build of the agent allows. Chromium reaches that host through its
// host resolver rules and trusts the certificate made here for the run (by its public key, with
// a switch that only this profile's desktop entry carries). The profile allows exactly one
// external scheme, and only from the stand-in's origin, to open without asking, as a user's
// "always allow" does. A session bus monitor sees every callback URL that the desktop hands to
// a waiting agent.
class BrowserSession {
 public:
  explicit BrowserSession(const std::string& allowedScheme);
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The stand-in build of the agent, started in the session.
  orvel::test::ChildProcess startAgent() const;

  // The stand-in's authorization URL, whose page sends the browser on to `callback`.
  std::string startUrl(const std::string& callback) const;
  // Waits until the stand-in was asked for `url`, exactly as written (path and query).
  bool served(const std::string& url);
  // Waits until a handler started by the desktop handed `url` to the agent ("Open" on the bus).
  bool handedOver(const std::string& url);
  // Returns once the agent's main loop has handled every bus message that reached it before:
  // a call that the agent answers from its main loop, which takes its messages in order.
  bool agentCaughtUp() const;

  // Takes screenshots of the display into `artifact` until the stand-in's page covers a third of
  // the screen; false when it never did. The last screenshot stays in `artifact` either way.
  bool screenShowsStandInPage(const std::filesystem::path& artifact) const;

  // Everything the stand-in was asked for so far, one request a line.
  std::string servedLog() const;

 private:
  // Declared before the desktop: the desktop ends the browser while the display still exists.
  orvel::test::ChildProcess display_;
  std::string displayName_;
  PrivateDesktop desktop_;
  orvel::test::ChildProcess provider_;
  orvel::test::ChildProcess monitor_;
  std::vector<std::string> served_;
};

}  // namespace orvel::signin::test
