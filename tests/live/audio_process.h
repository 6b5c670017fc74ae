// orvel-audio as the parent application runs it: a child process with pipes, reaching only the
// test's private sound server. Replies are matched to requests by id; events that arrive in
// between are kept, in order, for the test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "sound_server.h"

namespace orvel::test {

// Waits of the live tests; sanitizer builds run the same scenarios more slowly.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

// One line the process wrote, kept both as bytes and parsed.
struct Line {
  std::string text;
  nlohmann::json json;
};

class AudioProcess {
 public:
  // `extra` is set on top of the server's environment.
  explicit AudioProcess(const SoundServer& server, const EnvironmentOverrides& extra = {});
  ~AudioProcess();
  AudioProcess(const AudioProcess&) = delete;
  AudioProcess& operator=(const AudioProcess&) = delete;

  // Gives the request a fresh id, sends it and returns the reply's exact line. Throws when no
  // reply comes within `timeout`.
  std::string request(nlohmann::json request,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Sends the request as it is; nothing is read. Writing happens on a thread of its own, so
  // that the test goes on reading while the process takes in a long line: a parent that
  // stopped reading would stall the process's output and with it its frame clock.
  void send(const nlohmann::json& request);
  void sendLine(const std::string& bytes);
  // Waits until everything sent has reached the pipe.
  void flushInput();

  // The oldest event not read yet, waiting at most `timeout` for one; nullopt when none came.
  std::optional<Line> nextEvent(std::chrono::milliseconds timeout);
  // The next event of the given type; others are skipped. Throws when none comes in time.
  Line nextEvent(const std::string& type, std::chrono::milliseconds timeout);
  // Drops the events read so far and those that come within `span` (not scaled); returns how
  // many.
  std::size_t discardEvents(std::chrono::milliseconds span);

  // Closes standard input and returns the exit status; -1 when it did not end in time.
  int finish(std::chrono::milliseconds timeout);

  ChildProcess& child() { return child_; }
  // Output received but not taken yet (for failure messages).
  std::string unread() const { return pending_.substr(offset_, 300); }

 private:
  // Reads one line; nullopt when none came in time.
  std::optional<Line> readLine(std::chrono::steady_clock::time_point deadline);
  std::optional<Line> nextEventUntil(std::chrono::steady_clock::time_point deadline);

  void writeLoop();
  // Takes the next complete line of the process's output; nullopt at the deadline or its end.
  std::optional<std::string> takeLine(std::chrono::steady_clock::time_point deadline);

  // The process writes its output into a pipe of this object's, as the application's is, read
  // with a buffer of its own, which forgets what was read: frames events of eight microphones
  // come at over a megabyte a second, and a buffer that keeps growing stalls the reader at
  // every reallocation, which fills the pipe and holds up the process's frame clock.
  struct OutputPipe {
    OutputPipe();
    ~OutputPipe();
    void closeWriteEnd();
    int readEnd = -1;
    int writeEnd = -1;  // the process's, until it has started
  };
  OutputPipe outputPipe_;
  const int output_ = outputPipe_.readEnd;
  std::string pending_;
  std::size_t offset_ = 0;
  ChildProcess child_;
  std::mutex writeMutex_;
  std::condition_variable writeWake_;
  std::deque<std::string> toWrite_;
  bool writing_ = false;
  bool stopWriting_ = false;
  std::thread writer_;
  std::deque<Line> events_;
  std::int32_t nextId_ = 1000;
};

// Start request in the process's own form.
nlohmann::json startRequest(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const std::string& generation);

}  // namespace orvel::test
