/*
 * Ties every child process of a suite to one sound server held in a static pointer: set-up fills
 * it, each start copies its environment into the child's, and tear-down prints its log after a
 * failure and then drops it. The two free functions build expected texts with the JSON library
 * itself, so tests compare against its own wording and escaping.
 */
#include "audio_process.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvel::test {

std::unique_ptr<SoundServer> AudioProcessTest::server_;

void AudioProcessTest::SetUpTestSuite() {
  const char* name = std::getenv("ORVEL_TEST_SERVER");
  // An empty variable counts as unset.
  const auto kind = serverKindNamed(name != nullptr && *name != '\0' ? name : "PulseAudio");
  if (!kind) throw std::invalid_argument(std::string("ORVEL_TEST_SERVER names no server: ") + name);
  server_ = startSoundServer(*kind, std::chrono::milliseconds(30000));
}

void AudioProcessTest::TearDownTestSuite() {
  // A failure against the server explains itself only with the server's side of it.
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  // The pointer is still null when set-up threw before assigning it.
  if (server_ && suite != nullptr && suite->Failed()) {
    std::cout << "The sound server's log:\n" << server_->log();
  }
  server_.reset();
}

SoundServer& AudioProcessTest::server() {
  return *server_;
}

std::string AudioProcessTest::serverHealth() {
  try {
    // A failure becomes part of the returned text, so this can be called while a failure message
    // is being built.
    server_->pactl({"info"});
    return "The sound server answers pactl info.";
  } catch (const std::exception& error) {
    return std::string("The sound server does not answer pactl info: ") + error.what();
  }
}

std::unique_ptr<ChildProcess> AudioProcessTest::start(const std::vector<std::string>& arguments,
                                                      const EnvironmentOverrides& extra) {
  EnvironmentOverrides environment = server_->environment();
  // Entries of `extra` replace the server's, but PULSE_CLIENTCONFIG and TSAN_OPTIONS are set
  // afterwards and win over both.
  for (const auto& [name, value] : extra) environment[name] = value;
  environment["PULSE_CLIENTCONFIG"] = ORVEL_PROCESS_CLIENT_CONFIG;
  // Matters only in the ThreadSanitizer build; the options the test run was given still apply.
  const char* given = std::getenv("TSAN_OPTIONS");
  environment["TSAN_OPTIONS"] =
      std::string(given != nullptr ? given : "") + ":suppressions=" ORVEL_TSAN_SUPPRESSIONS;
  return std::make_unique<ChildProcess>(ORVEL_AUDIO_BINARY, arguments, environment);
}

CommandResult AudioProcessTest::run(const std::string& input,
                                    const std::vector<std::string>& arguments,
                                    const EnvironmentOverrides& extra) {
  auto process = start(arguments, extra);
  process->write(input);
  return process->finish(kProcessTimeout);
}

std::string requestReadMessage(const std::string& line) {
  try {
    // A missing id falls back to 0 without error; an id such as "x", or a top-level array, throws
    // a type error whose text is returned.
    const nlohmann::json request = nlohmann::json::parse(line);
    (void)request.value("id", std::int32_t{0});
  } catch (const nlohmann::json::exception& error) {
    return error.what();
  }
  return "";
}

std::string errorEvent(const std::string& message, const std::string& generation) {
  const nlohmann::json event = {{"error", message}, {"generation", generation}, {"type", "error"}};
  // Invalid UTF-8 in the message is replaced instead of throwing, and -1 keeps the event on one
  // line.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace orvel::test
