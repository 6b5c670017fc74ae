/*
 * Plays the platform in memory: events raised by the test become calls on a queue, and a queued
 * call runs only in a drain. A test can therefore pile up several events and settle by their order
 * which one the agent sees first. Launching drains by itself; after later events the test has to
 * drain.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstring>

namespace orvel::signin::test {

void FakePlatform::signalTermination() {
  if (!terminationHandled) {
    killedByTermination = true;  // SIGTERM's default action
    return;
  }
  queue_.push_back(terminationHandler_);
}

void FakePlatform::closeInput() {
  // Input not read yet is skipped, so a later read returns 0, as at the end of input.
  readPosition_ = input.size();
  if (watchingInput) queue_.push_back(inputEnded_);
}

// A session completes at most once, and only while it waits. A completion already queued still
// arrives after a cancel, which clears the flag but leaves the queue alone.
void FakePlatform::complete(Completion completion) {
  if (!sessionWaiting_) return;
  sessionWaiting_ = false;
  queue_.push_back([this, completion] { completed_(completion); });
}

void FakePlatform::advance(std::chrono::milliseconds duration) {
  now += duration;
  // The sort is stable, so timers due at the same moment keep the order in which they were set.
  std::stable_sort(timers_.begin(), timers_.end(),
                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  while (!timers_.empty() && timers_.front().due <= now) {
    queue_.push_back(timers_.front().call);
    timers_.erase(timers_.begin());
  }
}

void FakePlatform::drain() {
  while (!queue_.empty()) {
    const std::function<void()> call = queue_.front();
    queue_.pop_front();
    call();
  }
}

std::string FakePlatform::output() const {
  std::string all;
  for (const std::string& write : writes) all += write;
  return all;
}

void FakePlatform::run(std::function<void()> launched) {
  queue_.push_back(std::move(launched));
  drain();
}

void FakePlatform::terminate() {
  ++terminations;
}

std::size_t FakePlatform::readInput(char* buffer, std::size_t size) {
  now += clockPerRead;
  // Gives short reads: 67 bytes with a chunk size of 8 arrive as eight reads of 8 and one of 3,
  // then 0.
  const std::size_t count = std::min({size, chunkSize, input.size() - readPosition_});
  std::memcpy(buffer, input.data() + readPosition_, count);
  readPosition_ += count;
  bytesRead += count;
  return count;
}

void FakePlatform::watchInputEnd(std::function<void()> ended) {
  inputEnded_ = std::move(ended);
  watchingInput = true;
}

void FakePlatform::stopWatchingInput() {
  watchingInput = false;
}

void FakePlatform::writeOutput(std::string_view bytes) {
  writes.emplace_back(bytes);
}

bool FakePlatform::registerHandler() {
  ++registrations;
  return registrationSucceeds;
}

void FakePlatform::createWebAuthentication(const std::string& url,
                                           const std::string& callbackScheme,
                                           std::function<void(Completion)> completed) {
  sessionUrl = url;
  sessionScheme = callbackScheme;
  completed_ = std::move(completed);
  sessionWaiting_ = true;
}

bool FakePlatform::startWebAuthentication() {
  ++starts;
  return startSucceeds;
}

void FakePlatform::cancelWebAuthentication() {
  ++cancellations;
  sessionWaiting_ = false;
}

void FakePlatform::onTermination(std::function<void()> handler) {
  terminationHandler_ = std::move(handler);
  terminationHandled = true;
}

void FakePlatform::after(std::chrono::milliseconds delay, std::function<void()> call) {
  timers_.push_back(Timer{now + delay, std::move(call)});
}

}  // namespace orvel::signin::test
