// The system-sound mode as a process over the simulated platform: status lines byte for
// byte on standard error, exit statuses, and nothing but audio on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "mode_run.h"
#include "proc_parent.h"
#include "pulse_rig.h"
#include "tone.h"

namespace orvel {
namespace {

using test::ChildProcess;
using test::milliseconds;

const std::string kReady48 =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";
const std::string kUnsupported = "{\"code\":\"unsupported\",\"type\":\"error\"}\n";
constexpr milliseconds kLong{15000};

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

int finish(ChildProcess& run) {
  return run.finish(kLong).exitStatus;
}

TEST(SystemAudioMode, ShippedBinaryWithoutASoundServerReportsUnsupported) {
  // No server behind the address libpulse is given; the simulation's variable means nothing
  // to the shipped program, which reads none.
  test::EnvironmentOverrides environment = test::libpulseSanitizerEnvironment();
  environment["ORVEL_SIMULATION"] = outsiderTone(440);
  environment["PULSE_SERVER"] = "unix:/nonexistent/orvel-no-server";
  ChildProcess run(ORVEL_AUDIO_SHIPPED, {"--system-audio", "--exclude-tree", "4711"}, environment);
  EXPECT_EQ(run.wait(kLong), 3);
  EXPECT_EQ(run.errors(), kUnsupported);
  EXPECT_EQ(run.output(), "");
}

TEST(SystemAudioMode, OldSystemReportsUnsupportedBeforeAnyWork) {
  // With the journal traced, any tap or device the mode asked for would show up here.
  ChildProcess run = test::startSimulated("trace; unavailable; " + outsiderTone(440));
  EXPECT_EQ(run.wait(kLong), 3);
  EXPECT_EQ(run.errors(), kUnsupported);
  EXPECT_EQ(run.output(), "");
}

TEST(SystemAudioMode, StreamsAfterOneReadyLineUntilInputEnds) {
  ChildProcess run = test::startSimulated(outsiderTone(440));
  ASSERT_TRUE(test::pumpOutput(run, 48000 * 8 / 2, kLong));
  EXPECT_EQ(run.errors(), kReady48);
  EXPECT_EQ(finish(run), 0);
  EXPECT_EQ(run.errors(), kReady48);
  const std::string& bytes = run.output();
  EXPECT_EQ(bytes.size() % 8, 0u);
  const auto frames = test::floats(bytes);
  EXPECT_NEAR(test::toneAmplitude(frames.data() + 4800, 12000, 2, 440, 48000), 0.25, 0.03);
}

TEST(SystemAudioMode, SourceRateIsTheTapRateAsAFloat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"44100", "44100.0"}, {"8000", "8000.0"}, {"384000", "384000.0"}, {"22050.5", "22050.5"}};
  test::runBatched(
      cases.size(),
      [&](std::size_t i) {
        return test::startSimulated("format " + cases[i].first + " 2 interleaved; " +
                                    outsiderTone(440));
      },
      [](const ChildProcess& run) { return test::hasLines(run, 1); },
      [&](std::size_t i, ChildProcess& run) {
        EXPECT_EQ(finish(run), 0);
        EXPECT_EQ(run.errors(), "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":" +
                                    cases[i].second + ",\"type\":\"ready\"}\n");
      },
      kLong);
}

TEST(SystemAudioMode, InputAlreadyEndedStopsWithoutStreaming) {
  ChildProcess run = test::startSimulated(outsiderTone(440));
  run.closeInput();
  EXPECT_EQ(run.wait(kLong), 0);
  // The watcher may win before or after the first cycle began.
  EXPECT_TRUE(run.errors() == "" || run.errors() == kReady48) << run.errors();
  EXPECT_EQ(run.output().size() % 8, 0u);
}

TEST(SystemAudioMode, ClosedOutputEndsTheModeQuietly) {
  ChildProcess run = test::startSimulated(outsiderTone(440));
  run.closeOutput();
  // Standard input stays open; an unignored SIGPIPE would show as 141.
  EXPECT_EQ(run.wait(kLong), 0);
  EXPECT_EQ(run.errors(), kReady48);
}

TEST(SystemAudioMode, NoCallbacksEverGivesUpAfterThreeSilentCycles) {
  ChildProcess run = test::startSimulated("silent; " + outsiderTone(440));
  EXPECT_EQ(run.wait(milliseconds(20000)), 1);
  EXPECT_EQ(run.errors(),
            kReady48 + restarted("stalled") + restarted("stalled") + failed("no-audio-callbacks"));
  EXPECT_EQ(run.output(), "");
}

TEST(SystemAudioMode, ACycleWithCallbacksStartsTheSilentCountOver) {
  // Silent, then sound for a while, then silent for good: the cycle that heard callbacks
  // resets the count, so three more silent cycles are needed before the mode gives up.
  ChildProcess run =
      test::startSimulated("silent; " + outsiderTone(440) + "; at 1900 sound; at 2500 silent");
  EXPECT_EQ(run.wait(milliseconds(25000)), 1);
  EXPECT_EQ(run.errors(), kReady48 + restarted("stalled") + restarted("stalled") +
                              restarted("stalled") + restarted("stalled") +
                              failed("no-audio-callbacks"));
  EXPECT_GT(run.output().size(), 0u);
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
  // The new cycle streams: a fifth of a second more audio arrives after the restart line.
  std::map<const ChildProcess*, std::size_t> atRestart;
  test::runBatched(
      cases.size(), [&](std::size_t i) { return test::startSimulated(cases[i].scenario); },
      [&](const ChildProcess& run) {
        if (atRestart.count(&run) == 0 && test::hasLines(run, 2))
          atRestart[&run] = run.output().size();
        return atRestart.count(&run) != 0 && run.output().size() >= atRestart[&run] + 48000 * 8 / 5;
      },
      [&](std::size_t i, ChildProcess& run) {
        EXPECT_EQ(finish(run), 0) << cases[i].name;
        EXPECT_EQ(run.errors(), kReady48 + restarted(cases[i].reason)) << cases[i].name;
        EXPECT_EQ(run.output().size() % 8, 0u) << cases[i].name;
      },
      kLong);
}

TEST(SystemAudioMode, RestartReportsTheEndedCyclesOwnDroppedCallbacks) {
  // 33000 stereo frames never fit the 65536-sample ring: the first cycle drops every
  // invocation. The second (mono, small periods) drops none; its own count is reported.
  ChildProcess run =
      test::startSimulated(outsiderTone(440) +
                           "; period 33000; at 1500 period 480; at 1500 format 48000 1 interleaved;"
                           " at 4500 format 48000 2 interleaved");
  ASSERT_TRUE(test::pumpLines(run, 3, kLong)) << run.errors();
  EXPECT_EQ(finish(run), 0);
  const auto lines = test::lines(run.errors());
  ASSERT_EQ(lines.size(), 3u) << run.errors();
  EXPECT_EQ(lines[0] + "\n", kReady48);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\{"dropped":[1-9][0-9]*,"reason":"format","type":"restarted"\})")))
      << lines[1];
  EXPECT_EQ(lines[2] + "\n", restarted("format", 0));
}

TEST(SystemAudioMode, SetUpFailuresEndTheModeWithTheirDetail) {
  struct Case {
    std::string scenario;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"fail create-tap -10", "create-tap -10"},
      {"fail create-tap 0", "create-tap 0"},
      {"fail create-tap -2147483648", "create-tap -2147483648"},
      {"fail tap-format 2003332927", "tap-format 2003332927"},
      {"fail tap-format -1", "tap-format -1"},
      {"format 48000 2 interleaved integer bits 16", "tap-format-unexpected"},
      {"format 48000 2 interleaved integer", "tap-format-unexpected"},
      {"format 48000 2 interleaved bits 24", "tap-format-unexpected"},
      {"format 48000 9 interleaved", "tap-format-unexpected"},
      {"format 48000 0 interleaved", "tap-format-unexpected"},
      {"format 7999 2 interleaved", "tap-format-unexpected"},
      {"format 384001 2 planar", "tap-format-unexpected"},
      {"fail create-device -66680", "create-device -66680"},
      {"fail create-device 0", "create-device 0"},
      {"fail create-io -1", "create-io -1"},
      {"fail create-io 0", "create-io 0"},
      {"fail start 1852797029", "start 1852797029"},
      {"fail start -4", "start -4"},
      {"fail converter 0", "converter"},
  };
  test::runBatched(
      cases.size(),
      [&](std::size_t i) {
        return test::startSimulated(outsiderTone(440) + "; " + cases[i].scenario);
      },
      [](const ChildProcess&) { return true; },
      [&](std::size_t i, ChildProcess& run) {
        // Exit 1 and not 98: the simulation found no tap, device or IO proc left behind.
        EXPECT_EQ(run.wait(kLong), 1) << cases[i].detail;
        EXPECT_EQ(run.errors(), failed(cases[i].detail));
        EXPECT_EQ(run.output(), "") << cases[i].detail;
      },
      kLong);
}

TEST(SystemAudioMode, SetUpFailureAfterARestartIsNotRetried) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fail create-tap -4 after 1", "create-tap -4"},
      {"fail start 7 after 1", "start 7"},
      {"fail converter 0 after 1", "converter"},
  };
  test::runBatched(
      cases.size(),
      [&](std::size_t i) {
        return test::startSimulated(outsiderTone(440) + "; " + cases[i].first +
                                    "; at 300 format 48000 1 planar");
      },
      [](const ChildProcess&) { return true; },
      [&](std::size_t i, ChildProcess& run) {
        EXPECT_EQ(run.wait(kLong), 1) << cases[i].second;
        EXPECT_EQ(run.errors(), kReady48 + restarted("format") + failed(cases[i].second));
        EXPECT_EQ(run.output().size() % 8, 0u);
      },
      kLong);
}

// The mode starts after its parent is gone: its parent is then init, whose tree is not
// excluded, so every process is heard, the test's own among them. (The shell hands its own
// standard input on, as a background job would otherwise read /dev/null.)
TEST(SystemAudioMode, ParentGoneMeansNothingIsExcluded) {
  ChildProcess shell("/bin/sh",
                     {"-c", "exec 3<&0; (sleep 0.5; exec \"$0\" --system-audio <&3 3<&-) & echo $!",
                      ORVEL_AUDIO_SIMULATED},
                     {{"ORVEL_SIMULATION", "process 5 " + std::to_string(getpid()) + " 440 0.25"}});
  const auto orphan = shell.readLine(kLong);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(shell.wait(kLong), 0);
  std::int32_t parent = 0;
  ASSERT_TRUE(procParentPid(std::stoi(*orphan), parent));
  if (parent != 1) GTEST_SKIP() << "orphans go to a subreaper here, pid " << parent;
  const std::string audio = shell.readOutput(48000 * 8 / 2, kLong);
  ASSERT_EQ(audio.size(), 48000u * 8 / 2) << shell.errors();
  EXPECT_EQ(shell.finish(kLong).exitStatus, 0);  // the shell's; the mode ended with its pipes
  EXPECT_EQ(shell.errors(), kReady48);
  const auto frames = test::floats(audio);
  EXPECT_NEAR(test::toneAmplitude(frames.data() + 4800, 9600, 2, 440, 48000), 0.25, 0.03);
}

// The platform journal traced in order with the status lines: each line that ends a cycle
// comes before its teardown (IO proc, then device, then tap), the next cycle opens only
// after it, and a failed open undoes just what it had built.
TEST(SystemAudioMode, StatusLinesComeBeforeTeardownAndTeardownBeforeTheNextOpen) {
  const std::string opened =
      "# create-tap 1000\n# create-device 1001\n# create-io p1 on 1001\n# start 1001\n";
  const std::string tornDown =
      "# stop 1001 p1\n# destroy-io p1\n# destroy-device 1001\n# destroy-tap 1000\n";
  ChildProcess restarting =
      test::startSimulated("trace; " + outsiderTone(440) +
                           "; fail create-device -5 after 1; at 300 format 48000 1 interleaved");
  ChildProcess ending = test::startSimulated("trace; " + outsiderTone(440));
  EXPECT_EQ(restarting.wait(kLong), 1);
  EXPECT_EQ(restarting.errors(), opened + kReady48 + restarted("format") + tornDown +
                                     "# create-tap 1002\n# create-device failed\n" +
                                     failed("create-device -5") + "# destroy-tap 1002\n");
  ASSERT_TRUE(test::pumpOutput(ending, 48000 * 8 / 5, kLong));
  EXPECT_EQ(finish(ending), 0);
  EXPECT_EQ(ending.errors(), opened + kReady48 + tornDown);
}

// Which root the command line gives: the test process (the mode's parent) by default, the
// named process otherwise. The test process plays 440 Hz, a helper child of it 660 Hz.
TEST(SystemAudioMode, ExcludeTreeFormsOfTheCommandLine) {
  ChildProcess helper(ORVEL_PROCESS_TREE, {"0"});
  const auto helperLine = helper.readLine(kLong);
  ASSERT_TRUE(helperLine);
  const std::string helperPid = *helperLine;
  std::string gonePid;
  {
    ChildProcess gone(ORVEL_PROCESS_TREE, {"0"});
    gonePid = gone.readLine(kLong).value_or("");
    gone.finish(kLong);
  }
  ASSERT_FALSE(gonePid.empty());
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
      {{"--system-audio", helperPid, "--exclude-tree"}, true, true},
      {{"--system-audio", "--exclude-tree", helperPid}, false, true},
      {{"--system-audio", "--exclude-tree", " +" + helperPid + "xyz"}, false, true},
      // A root that no longer exists has no tree: nothing is excluded.
      {{"--system-audio", "--exclude-tree", gonePid}, false, false},
  };
  test::runBatched(
      cases.size(),
      [&](std::size_t i) { return test::startSimulated(scenario, cases[i].arguments); },
      [](const ChildProcess& run) { return run.output().size() >= 48000 * 8 * 3 / 5; },
      [&](std::size_t i, ChildProcess& run) {
        std::string name;
        for (const auto& a : cases[i].arguments) name += a + " ";
        EXPECT_EQ(finish(run), 0) << name;
        EXPECT_EQ(run.errors(), kReady48) << name;
        const auto frames = test::floats(run.output());
        ASSERT_GE(frames.size(), 2u * (4800 + 19200)) << name;
        const float* window = frames.data() + 2 * 4800;
        const double a440 = test::toneAmplitude(window, 19200, 2, 440, 48000);
        const double a660 = test::toneAmplitude(window, 19200, 2, 660, 48000);
        EXPECT_NEAR(a440, cases[i].testExcluded ? 0.0 : 0.25, 0.03) << name;
        EXPECT_NEAR(a660, cases[i].helperExcluded ? 0.0 : 0.25, 0.03) << name;
      },
      kLong);
  helper.finish(kLong);
}

}  // namespace
}  // namespace orvel
