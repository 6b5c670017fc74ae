#include "audio_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef ORVEL_AUDIO_BINARY
#error "ORVEL_AUDIO_BINARY must name the built orvel-audio"
#endif

namespace orvel::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds scaled(milliseconds wait) {
#if defined(ORVEL_LIVE_SLOW)
  return wait * 4;
#else
  return wait;
#endif
}

namespace {

ChildOptions processOptions(int output, EnvironmentOverrides environment) {
  ChildOptions options;
  options.argv = {ORVEL_AUDIO_BINARY};
  options.environment = std::move(environment);
  options.stdoutFd = output;
  return options;
}

EnvironmentOverrides processEnvironment(const SoundServer& server,
                                        const EnvironmentOverrides& extra) {
  EnvironmentOverrides environment = server.environment();
  for (const auto& [name, value] : extra) environment[name] = value;
#if defined(ORVEL_LIVE_TSAN_SUPPRESSIONS)
  // The suppressions match on module names, which need no symbolizer; without it the
  // symbolizer cannot print its own complaints into the process's standard error, which the
  // tests require to stay empty. A real report still fails them (exit status 66).
  environment["TSAN_OPTIONS"] =
      "halt_on_error=1:second_deadlock_stack=1:symbolize=0:"
      "suppressions=" ORVEL_LIVE_TSAN_SUPPRESSIONS;
#endif
  return environment;
}

}  // namespace

AudioProcess::OutputPipe::OutputPipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  readEnd = ends[0];
  writeEnd = ends[1];
  ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
}

AudioProcess::OutputPipe::~OutputPipe() {
  closeWriteEnd();
  ::close(readEnd);
}

// Once the process has its own copy: the pipe then ends when the process's end closes.
void AudioProcess::OutputPipe::closeWriteEnd() {
  if (writeEnd >= 0) ::close(writeEnd);
  writeEnd = -1;
}

AudioProcess::AudioProcess(const SoundServer& server, const EnvironmentOverrides& extra)
    : child_(processOptions(outputPipe_.writeEnd, processEnvironment(server, extra))),
      writer_([this] { writeLoop(); }) {
  outputPipe_.closeWriteEnd();
}

AudioProcess::~AudioProcess() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    stopWriting_ = true;
  }
  writeWake_.notify_all();
  // Normally finish() ended it; after a failed test a writer may still be blocked on a
  // process that stopped reading, and ending the process releases it.
  if (child_.running()) child_.stop();
  if (writer_.joinable()) writer_.join();
}

std::optional<std::string> AudioProcess::takeLine(Clock::time_point deadline) {
  for (;;) {
    const auto newline = pending_.find('\n', offset_);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(offset_, newline - offset_);
      offset_ = newline + 1;
      if (offset_ > (1u << 20)) {
        pending_.erase(0, offset_);
        offset_ = 0;
      }
      return line;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t got = ::read(output_, buffer, sizeof(buffer));
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return std::nullopt;  // the process closed its output
    }
  }
}

void AudioProcess::writeLoop() {
  std::unique_lock<std::mutex> lock(writeMutex_);
  for (;;) {
    writeWake_.wait(lock, [this] { return stopWriting_ || !toWrite_.empty(); });
    if (toWrite_.empty()) return;
    const std::string bytes = std::move(toWrite_.front());
    toWrite_.pop_front();
    writing_ = true;
    lock.unlock();
    child_.write(bytes);  // touches only the input pipe
    lock.lock();
    writing_ = false;
    writeWake_.notify_all();
  }
}

void AudioProcess::sendLine(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    toWrite_.push_back(bytes);
  }
  writeWake_.notify_all();
}

void AudioProcess::flushInput() {
  std::unique_lock<std::mutex> lock(writeMutex_);
  const bool done = writeWake_.wait_for(lock, scaled(milliseconds(30000)),
                                        [this] { return toWrite_.empty() && !writing_; });
  if (!done) {
    throw std::runtime_error("the process stopped taking its input; process " + child_.describe());
  }
}

void AudioProcess::send(const nlohmann::json& request) {
  sendLine(request.dump() + "\n");
}

std::string AudioProcess::request(nlohmann::json request, milliseconds timeout) {
  const std::int32_t id = nextId_++;
  request["id"] = id;
  send(request);
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    auto line = readLine(deadline);
    if (!line) {
      throw std::runtime_error("no reply to " + request.dump().substr(0, 200) +
                               "; unread: " + unread() + "; process " + child_.describe());
    }
    if (line->json.contains("type")) {
      events_.push_back(std::move(*line));
    } else if (line->json.value("id", std::int32_t{0}) == id) {
      return line->text;
    } else {
      throw std::runtime_error("a reply that answers no request: " + line->text);
    }
  }
}

std::optional<Line> AudioProcess::readLine(Clock::time_point deadline) {
  const auto text = takeLine(deadline);
  if (!text) return std::nullopt;
  return Line{*text, nlohmann::json::parse(*text)};
}

std::optional<Line> AudioProcess::nextEventUntil(Clock::time_point deadline) {
  if (events_.empty()) {
    auto line = readLine(deadline);
    if (!line) return std::nullopt;
    if (!line->json.contains("type")) {
      throw std::runtime_error("a reply that answers no request: " + line->text);
    }
    return line;
  }
  Line event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<Line> AudioProcess::nextEvent(milliseconds timeout) {
  return nextEventUntil(Clock::now() + scaled(timeout));
}

Line AudioProcess::nextEvent(const std::string& type, milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    auto event = nextEventUntil(deadline);
    if (!event) {
      throw std::runtime_error("no " + type + " event came; unread: " + unread() + "; process " +
                               child_.describe());
    }
    if (event->json.at("type") == type) return std::move(*event);
  }
}

std::size_t AudioProcess::discardEvents(milliseconds span) {
  std::size_t count = events_.size();
  events_.clear();
  const auto deadline = Clock::now() + span;
  // Lines are dropped unparsed: under a sanitizer on a starved machine, parsing a frames event
  // can take longer than the 20 ms the next one takes to come, and draining would never end.
  // A reply is told apart by its "ok" key, which no event has (quotes inside strings are escaped).
  while (const auto line = takeLine(deadline)) {
    if (line->find("\"ok\":") != std::string::npos) {
      throw std::runtime_error("a reply that answers no request: " + *line);
    }
    ++count;
  }
  return count;
}

int AudioProcess::finish(milliseconds timeout) {
  flushInput();
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    stopWriting_ = true;
  }
  writeWake_.notify_all();
  writer_.join();
  child_.closeInput();
  return child_.wait(scaled(timeout));
}

nlohmann::json startRequest(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs,
                            const std::string& generation) {
  return {{"op", "start"}, {"inputs", inputs}, {"outputs", outputs}, {"generation", generation}};
}

}  // namespace orvel::test
