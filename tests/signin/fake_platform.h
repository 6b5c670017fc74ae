#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "signin_platform.h"

namespace orvel::signin::test {

// The test stand-in for the platform: a main queue the test drains by hand, a clock the test
// moves, standard input from a string and every platform call recorded.
class FakePlatform final : public SigninPlatform {
 public:
  // Set up by the test before the run.
  std::string input;
  std::size_t chunkSize = 4096;
  std::chrono::milliseconds clockPerRead{0};
  bool registrationSucceeds = true;
  bool startSucceeds = true;

  // Events the test raises; each is queued on the main queue as the platform would.
  void signalTermination();
  void closeInput();
  void complete(Completion completion);
  void advance(std::chrono::milliseconds duration);
  // Runs the queued calls in order, also after `terminate`, as a main loop finishes the
  // iteration it is in.
  void drain();

  // What the agent did.
  std::vector<std::string> writes;
  std::string output() const;
  int terminations = 0;
  int registrations = 0;
  int starts = 0;
  int cancellations = 0;
  bool watchingInput = false;
  bool terminationHandled = false;
  bool killedByTermination = false;
  std::size_t bytesRead = 0;
  std::optional<std::string> sessionUrl;
  std::optional<std::string> sessionScheme;
  std::chrono::milliseconds now{0};

  void run(std::function<void()> launched) override;
  void terminate() override;
  std::size_t readInput(char* buffer, std::size_t size) override;
  void watchInputEnd(std::function<void()> ended) override;
  void stopWatchingInput() override;
  void writeOutput(std::string_view bytes) override;
  bool registerHandler() override;
  void createWebAuthentication(const std::string& url, const std::string& callbackScheme,
                               std::function<void(Completion)> completed) override;
  bool startWebAuthentication() override;
  void cancelWebAuthentication() override;
  void onTermination(std::function<void()> handler) override;
  void after(std::chrono::milliseconds delay, std::function<void()> call) override;

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::function<void()> call;
  };

  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  std::function<void()> inputEnded_;
  std::function<void()> terminationHandler_;
  std::function<void(Completion)> completed_;
  bool sessionWaiting_ = false;
  std::size_t readPosition_ = 0;
};

}  // namespace orvel::signin::test
