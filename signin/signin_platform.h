#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "completion.h"

namespace orvel::signin {

// Every platform service the sign-in agent uses. All callbacks are delivered on the main
// loop, one at a time, in the order their events reached it; the agent's state is touched
// only there and needs no lock.
class SigninPlatform {
 public:
  virtual ~SigninPlatform() = default;

  // Application and main loop.
  // Runs the main loop; `launched` is its first callback. Returns once `terminate` was called.
  virtual void run(std::function<void()> launched) = 0;
  // Ends the main loop; the process then exits with status 0.
  virtual void terminate() = 0;

  // Standard input.
  // Blocks until bytes or the end of input are there; answers 0 at the end of input.
  virtual std::size_t readInput(char* buffer, std::size_t size) = 0;
  // From now on discards whatever arrives and calls `ended` once at the end of input.
  virtual void watchInputEnd(std::function<void()> ended) = 0;
  virtual void stopWatchingInput() = 0;

  // Standard output: a blocking write of all the bytes.
  virtual void writeOutput(std::string_view bytes) = 0;

  // Makes this agent the desktop's handler of its callback URL schemes, reachable by the
  // browser. Answers false when that fails.
  virtual bool registerHandler() = 0;

  // Web authentication: created once, then started; `completed` is called at most once.
  virtual void createWebAuthentication(const std::string& url, const std::string& callbackScheme,
                                       std::function<void(Completion)> completed) = 0;
  // Answers false when the web authentication cannot begin.
  virtual bool startWebAuthentication() = 0;
  // Ends a created web authentication; it completes no more. Harmless once it has completed.
  virtual void cancelWebAuthentication() = 0;

  // Switches SIGTERM's default action off and calls `handler` for each SIGTERM instead.
  virtual void onTermination(std::function<void()> handler) = 0;

  // Calls `call` once, `delay` from now on the monotonic clock.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> call) = 0;
};

}  // namespace orvel::signin
