// The system-sound mode as a process over the simulated platform: status lines byte for
// byte on standard error, exit statuses, and nothing but audio on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "tone.h"

namespace orvel {
namespace {

const std::string kReady48 =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";
const std::string kUnsupported = "{\"code\":\"unsupported\",\"type\":\"error\"}\n";

std::string restarted(const std::string& reason, int dropped = 0) {
  return "{\"dropped\":" + std::to_string(dropped) + ",\"reason\":\"" + reason +
         "\",\"type\":\"restarted\"}\n";
}

std::string failed(const std::string& detail) {
  return "{\"code\":\"failed\",\"detail\":\"" + detail + "\",\"type\":\"error\"}\n";
}

// A tone from a process outside every tree this mode excludes (the parent of the test).
std::string outsiderTone(double frequency) {
  return "process 21 " + std::to_string(getppid()) + " " + std::to_string(frequency) + " 0.25";
}

std::unique_ptr<test::ChildProcess> startMode(
    const std::string& scenario, std::vector<std::string> arguments = {"--system-audio"},
    bool keepStdout = true) {
  arguments.insert(arguments.begin(), ORVEL_AUDIO_SIMULATED);
  return std::make_unique<test::ChildProcess>(
      arguments, std::vector<std::string>{"ORVEL_SIMULATION=" + scenario}, keepStdout);
}

bool hasLines(const std::string& text, std::size_t count) {
  return test::lines(text).size() >= count && !text.empty() && text.back() == '\n';
}

TEST(SystemAudioMode, ShippedLinuxBinaryReportsUnsupported) {
  test::ChildProcess run({ORVEL_AUDIO_SHIPPED, "--system-audio", "--exclude-tree", "4711"}, {});
  EXPECT_EQ(run.waitExit(10000), 3);
  EXPECT_EQ(run.error(), kUnsupported);
  EXPECT_EQ(run.output(), "");
}

TEST(SystemAudioMode, OldSystemReportsUnsupportedBeforeAnyWork) {
  auto run = startMode("unavailable; " + outsiderTone(440));
  EXPECT_EQ(run->waitExit(10000), 3);
  EXPECT_EQ(run->error(), kUnsupported);
  EXPECT_EQ(run->output(), "");
}

TEST(SystemAudioMode, StreamsAfterOneReadyLineUntilInputEnds) {
  auto run = startMode(outsiderTone(440));
  ASSERT_TRUE(run->waitForOutputBytes(48000 * 8 / 2, 10000));
  EXPECT_EQ(run->error(), kReady48);
  EXPECT_EQ(run->finish(), 0);
  EXPECT_EQ(run->error(), kReady48);
  const std::string bytes = run->output();
  EXPECT_EQ(bytes.size() % 8, 0u);
  const auto frames = test::floats(bytes);
  EXPECT_NEAR(test::toneAmplitude(frames.data() + 4800, 12000, 2, 440, 48000), 0.25, 0.03);
}

TEST(SystemAudioMode, SourceRateIsWrittenAsAFloat) {
  auto run = startMode("format 44100 2 interleaved; " + outsiderTone(440));
  ASSERT_TRUE(run->waitForError([](const std::string& e) { return hasLines(e, 1); }, 10000));
  EXPECT_EQ(run->finish(), 0);
  EXPECT_EQ(run->error(),
            "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":44100.0,\"type\":\"ready\"}\n");
}

TEST(SystemAudioMode, InputAlreadyEndedStopsWithoutStreaming) {
  auto run = startMode(outsiderTone(440));
  run->closeInput();
  EXPECT_EQ(run->waitExit(10000), 0);
  // The watcher may win before or after the first cycle began.
  EXPECT_TRUE(run->error() == "" || run->error() == kReady48) << run->error();
  EXPECT_EQ(run->output().size() % 8, 0u);
}

TEST(SystemAudioMode, ClosedOutputEndsTheModeQuietly) {
  auto run = startMode(outsiderTone(440), {"--system-audio"}, false);
  EXPECT_EQ(run->waitExit(10000), 0);  // standard input is still open
  EXPECT_EQ(run->error(), kReady48);
}

TEST(SystemAudioMode, NoCallbacksEverGivesUpAfterThreeSilentCycles) {
  auto run = startMode("silent; " + outsiderTone(440));
  EXPECT_EQ(run->waitExit(20000), 1);
  EXPECT_EQ(run->error(),
            kReady48 + restarted("stalled") + restarted("stalled") + failed("no-audio-callbacks"));
  EXPECT_EQ(run->output(), "");
}

TEST(SystemAudioMode, HealthProblemsRestartTheCycle) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Callbacks came, then stopped for two seconds: restarted, the count of silent cycles
      // starts over, and the mode streams on.
      {"stall", outsiderTone(440) + "; at 400 stall 2200", "stalled"},
      // The tap now delivers one channel instead of two: a new cycle at the new format, and
      // no second ready line even though the rate changed too.
      {"format", outsiderTone(440) + "; at 400 format 96000 1 interleaved", "format"},
      {"layout", outsiderTone(440) + "; at 400 format 48000 3 planar", "format"},
  };
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  for (const Case& c : cases) runs.push_back(startMode(c.scenario));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = kReady48 + restarted(cases[i].reason);
    EXPECT_TRUE(runs[i]->waitForError([](const std::string& e) { return hasLines(e, 2); }, 15000))
        << cases[i].name;
    // The new cycle streams: more audio arrives after the restart.
    const std::size_t before = runs[i]->outputSize();
    EXPECT_TRUE(runs[i]->waitForOutputBytes(before + 48000 * 8 / 5, 10000)) << cases[i].name;
    EXPECT_EQ(runs[i]->finish(), 0) << cases[i].name;
    EXPECT_EQ(runs[i]->error(), expected) << cases[i].name;
    EXPECT_EQ(runs[i]->output().size() % 8, 0u) << cases[i].name;
  }
}

TEST(SystemAudioMode, RestartReportsTheEndedCyclesDroppedCallbacks) {
  // 33000 stereo frames never fit the 65536-sample ring: every invocation is dropped.
  auto run = startMode(outsiderTone(440) + "; period 33000; at 1500 format 48000 1 interleaved");
  ASSERT_TRUE(run->waitForError([](const std::string& e) { return hasLines(e, 2); }, 15000));
  EXPECT_EQ(run->finish(), 0);
  const auto lines = test::lines(run->error());
  ASSERT_EQ(lines.size(), 2u) << run->error();
  EXPECT_EQ(lines[0] + "\n", kReady48);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\{"dropped":[1-9][0-9]*,"reason":"format","type":"restarted"\})")))
      << lines[1];
}

TEST(SystemAudioMode, SetUpFailuresEndTheModeWithTheirDetail) {
  struct Case {
    std::string scenario;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"fail create-tap -10", "create-tap -10"},
      {"fail create-tap 0", "create-tap 0"},
      {"fail tap-format 2003332927", "tap-format 2003332927"},
      {"format 48000 2 interleaved integer bits 16", "tap-format-unexpected"},
      {"format 48000 9 interleaved", "tap-format-unexpected"},
      {"format 7999 2 interleaved", "tap-format-unexpected"},
      {"fail create-device -66680", "create-device -66680"},
      {"fail create-device 0", "create-device 0"},
      {"fail create-io -1", "create-io -1"},
      {"fail create-io 0", "create-io 0"},
      {"fail start 1852797029", "start 1852797029"},
      {"fail start -4", "start -4"},
  };
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  for (const Case& c : cases) runs.push_back(startMode(outsiderTone(440) + "; " + c.scenario));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Exit 1 and not 98: the simulation found no tap, device or IO proc left behind.
    EXPECT_EQ(runs[i]->waitExit(10000), 1) << cases[i].detail;
    EXPECT_EQ(runs[i]->error(), failed(cases[i].detail));
    EXPECT_EQ(runs[i]->output(), "") << cases[i].detail;
  }
}

TEST(SystemAudioMode, SetUpFailureAfterARestartIsNotRetried) {
  auto run =
      startMode(outsiderTone(440) + "; fail create-tap -4 after 1; at 300 format 48000 1 planar");
  EXPECT_EQ(run->waitExit(10000), 1);
  EXPECT_EQ(run->error(), kReady48 + restarted("format") + failed("create-tap -4"));
  EXPECT_EQ(run->output().size() % 8, 0u);
}

// Which root the command line gives: the test process (the mode's parent) by default, the
// named process otherwise. The test process plays 440 Hz, a helper child of it 660 Hz.
TEST(SystemAudioMode, ExcludeTreeFormsOfTheCommandLine) {
  test::ChildProcess helper({ORVEL_PROCESS_TREE, "0"}, {});
  ASSERT_TRUE(helper.waitForOutputBytes(2, 10000));
  const std::string helperPid = std::to_string(helper.pid());
  const std::string scenario =
      "process 5 " + std::to_string(getpid()) + " 440 0.25; process 6 " + helperPid + " 660 0.25";
  struct Case {
    std::vector<std::string> arguments;
    bool testExcluded;
    bool helperExcluded;
  };
  const std::vector<Case> cases = {
      {{"--system-audio"}, true, true},
      {{"--system-audio", "--exclude-tree"}, true, true},
      {{"--system-audio", "--exclude-tree", "0"}, true, true},
      {{"--system-audio", "--exclude-tree", "1"}, true, true},
      {{"--system-audio", "--exclude-tree", "-7"}, true, true},
      {{"--system-audio", "--exclude-tree", "abc"}, true, true},
      {{"--system-audio", "--exclude-tree", helperPid, "x"}, true, true},
      {{"--system-audio", "--exclude", helperPid}, true, true},
      {{"--system-audio", "--exclude-tree", helperPid}, false, true},
      {{"--system-audio", "--exclude-tree", " " + helperPid + "xyz"}, false, true},
  };
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  for (const Case& c : cases) runs.push_back(startMode(scenario, c.arguments));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name;
    for (const auto& a : cases[i].arguments) name += a + " ";
    ASSERT_TRUE(runs[i]->waitForOutputBytes(48000 * 8 * 3 / 5, 10000)) << name;
    EXPECT_EQ(runs[i]->finish(), 0) << name;
    EXPECT_EQ(runs[i]->error(), kReady48) << name;
    const auto frames = test::floats(runs[i]->output());
    const float* window = frames.data() + 2 * 4800;
    const double a440 = test::toneAmplitude(window, 19200, 2, 440, 48000);
    const double a660 = test::toneAmplitude(window, 19200, 2, 660, 48000);
    EXPECT_NEAR(a440, cases[i].testExcluded ? 0.0 : 0.25, 0.03) << name;
    EXPECT_NEAR(a660, cases[i].helperExcluded ? 0.0 : 0.25, 0.03) << name;
  }
  helper.finish();
}

}  // namespace
}  // namespace orvel
