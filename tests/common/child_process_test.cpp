/*
 * Starts real shells and sleeps and checks what the parent sees of them: exit status, captured
 * bytes and bounded waits. Cases that run to their end go through runCommand; the interactive ones
 * hold a ChildProcess and use its pipes to put parent and child in a known order.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsWithOverriddenEnvironmentAndCapturesBothStreams) {
  const auto result = runCommand({"sh", "-c", "printf '%s' \"$ORVEL_X\"; printf e >&2; exit 3"},
                                 {{"ORVEL_X", "value"}}, 5000ms);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.out, "value");
  EXPECT_EQ(result.err, "e");
}

TEST(ChildProcess, EmptyOverrideRemovesVariable) {
  ::setenv("ORVEL_REMOVED", "present", 1);
  // The form without a colon substitutes only for a variable that is not set, so one left set but
  // empty would print nothing.
  const auto result = runCommand({"sh", "-c", "printf '%s' \"${ORVEL_REMOVED-unset}\""},
                                 {{"ORVEL_REMOVED", ""}}, 5000ms);
  ::unsetenv("ORVEL_REMOVED");
  EXPECT_EQ(result.out, "unset");
}

TEST(ChildProcess, MissingProgramThrowsWithExecError) {
  try {
    runCommand({"orvel-no-such-program"}, {}, 5000ms);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
        << error.what();
  }
}

TEST(ChildProcess, CommandOverItsTimeIsKilledAndReported) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runCommand({"sleep", "30"}, {}, 200ms), std::runtime_error);
  // Far below the 30 seconds of sleep, so a child that was waited for instead of killed fails
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChildProcess, StopEscalatesToKillWhenTermIsIgnored) {
  ChildOptions options;
  options.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
  ChildProcess child(options);
  // Six bytes are the word and its line feed. They prove the trap is installed; a SIGTERM sent
  // earlier could end the shell with 143 instead of 137.
  ASSERT_EQ(child.readOutput(6, 5000ms), "ready\n");
  EXPECT_EQ(child.stop(200ms), 128 + 9);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ClosedOutputBreaksTheChildsNextWrite) {
  ChildProcess child("/bin/sh", {"-c", "read -r line; echo one"});
  // The child blocks in read until the line arrives, so the pipe is already closed when it echoes.
  child.closeOutput();
  child.write("go\n");
  // The shell's own SIGPIPE disposition is the default, so its echo dies of the signal.
  EXPECT_EQ(child.wait(5000ms), 128 + SIGPIPE);
  EXPECT_EQ(child.output(), "");
}

TEST(ChildProcess, TalksOverPipesLineByLineAndReportsExitAndSignal) {
  ChildProcess echo("/bin/sh", {"-c", "while read -r line; do echo \"got $line\"; done; exit 4"});
  echo.write("one\ntwo\n");
  EXPECT_EQ(echo.readLine(5000ms), "got one");
  EXPECT_EQ(echo.readLine(5000ms), "got two");
  EXPECT_EQ(echo.readLine(50ms), std::nullopt);
  echo.closeInput();
  EXPECT_EQ(echo.wait(5000ms), 4);
  // Lines that readLine has handed out stay in output().
  EXPECT_EQ(echo.output(), "got one\ngot two\n");

  ChildProcess sleeper("/bin/sleep", {"30"});
  sleeper.signal(SIGTERM);
  EXPECT_EQ(sleeper.wait(5000ms), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvel::test
