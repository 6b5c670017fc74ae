// Runs the built orvel-audio as a child process against a private sound server, so that
// process tests see exactly the bytes a parent application would. CTest runs each process
// test program once per server kind, named by ORVEL_TEST_SERVER (PulseAudio when unset).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sound_server.h"

namespace orvel::test {

// Every wait is an upper bound only: a passing run never waits for it.
constexpr std::chrono::milliseconds kProcessTimeout{60000};

// One private sound server for the tests of the suite that run in one process, of the kind
// ORVEL_TEST_SERVER names; it starts without any device.
class AudioProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static SoundServer& server();
  // Whether the suite's server still answers, for the message of a failure against it: a
  // request the process failed for want of a server is then told from one it failed itself.
  static std::string serverHealth();

  // orvel-audio with the given arguments, reaching the suite's server and nothing else;
  // `extra` is set on top of its environment.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments = {},
                                             const EnvironmentOverrides& extra = {});
  // Starts orvel-audio, writes `input`, closes standard input and collects everything.
  static CommandResult run(const std::string& input, const std::vector<std::string>& arguments = {},
                           const EnvironmentOverrides& extra = {});

 private:
  static std::unique_ptr<SoundServer> server_;
};

// The JSON library's message for parsing `line` the way requests are parsed, and for reading
// its "id" the way requests are read; empty when both succeed.
std::string requestReadMessage(const std::string& line);

// The error event the loop writes for a failed request without id: one line.
std::string errorEvent(const std::string& message, const std::string& generation = "");

}  // namespace orvel::test
