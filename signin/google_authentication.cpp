/*
 * Drives one sign-in from request line to result line. applicationDidFinishLaunching reads and
 * evaluates the request, then arm prepares the platform and starts the web authentication.
 * Completion, termination, end of input, timeout and start failures all go through finish, where
 * the first one wins.
 */
#include "google_authentication.h"

#include <optional>
#include <string>
#include <utility>

#include "request_evaluation.h"
#include "request_line.h"

namespace orvel::signin {

GoogleAuthentication::GoogleAuthentication(SigninPlatform& platform, AllowedHosts hosts)
    : platform_(platform), hosts_(std::move(hosts)) {}

GoogleAuthentication::~GoogleAuthentication() {
  if (session && !finished) platform_.cancelWebAuthentication();
}

void GoogleAuthentication::applicationDidFinishLaunching() {
  const std::optional<std::string> line = readRequestLine(
      [this](char* buffer, std::size_t size) { return platform_.readInput(buffer, size); });
  if (!line) return finish(errorResult(kInvalidRequest));
  const std::optional<AcceptedRequest> request = evaluateRequest(*line, hosts_);
  if (!request) return finish(errorResult(kInvalidRequest));
  arm(request->url, request->callbackScheme);
}

void GoogleAuthentication::arm(const std::string& url, const std::string& callbackScheme) {
  if (!platform_.registerHandler()) return finish(errorResult(kAuthenticationUnavailable));

  platform_.createWebAuthentication(url, callbackScheme, [this](const Completion& completion) {
    finish(completionResult(completion));
  });
  // Set before the callbacks below are registered, so that a finish from one of them also cancels
  // the web authentication.
  session = true;

  // The platform keeps the signal source for the rest of the process.
  platform_.onTermination([this] { finish(cancelledResult()); });

  // Must come after the request has been read, because a watch may consume input.
  platform_.watchInputEnd([this] { finish(cancelledResult()); });
  // Never withdrawn: once a result was written it finds `finished` set.
  platform_.after(kSignInTimeOut, [this] { finish(cancelledResult()); });

  // Started last, when the other ways to end the sign-in are already in place.
  if (!platform_.startWebAuthentication()) finish(errorResult(kAuthenticationUnavailable));
}

void GoogleAuthentication::finish(const Result& result) {
  if (finished) return;
  // Set before the platform calls below, so a finish re-entered from one of them returns at once.
  finished = true;
  if (session) platform_.cancelWebAuthentication();
  platform_.stopWatchingInput();
  if (const std::optional<std::string> text = serialise(result)) {
    platform_.writeOutput(*text);
    platform_.writeOutput("\n");
  }
  platform_.terminate();
}

}  // namespace orvel::signin
