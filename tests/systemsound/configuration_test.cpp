// The shipped program reads no configuration of its own in the system-sound mode: the only
// environment variables and files read with its own code on the stack and libpulse's not
// are the parent records of processes (/proc/<pid>/stat). libpulse reads what it needs to find
// the server (PULSE_SERVER and its client configuration), which the tests use to point it at
// the private server.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mode_run.h"
#include "pulse_rig.h"

namespace orvel {
namespace {

using test::ChildProcess;
using test::milliseconds;

constexpr milliseconds kLong{20000};

struct Reads {
  std::vector<std::string> own;    // reads of the program's own code, libpulse not involved
  std::vector<std::string> pulse;  // reads on libpulse's behalf
};

Reads probe(const std::string& program, const std::vector<std::string>& arguments,
            test::EnvironmentOverrides environment, const std::string& log) {
  environment["LD_PRELOAD"] = ORVEL_CONFIG_PROBE;
  environment["ORVEL_PROBE_LOG"] = log;
  ChildProcess run(program, arguments, environment);
  EXPECT_TRUE(test::pumpOutput(run, 48000 * 8 / 2, kLong)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  Reads reads;
  std::ifstream file(log);
  const std::regex line(R"((getenv|open) pulse=([01]) program=([01]) (.*))");
  for (std::string text; std::getline(file, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    const std::string read = match[1].str() + " " + match[4].str();
    if (match[2] == "1") {
      reads.pulse.push_back(read);
    } else if (match[3] == "1") {
      reads.own.push_back(read);
    }
  }
  return reads;
}

std::string joined(const std::vector<std::string>& reads) {
  std::string text;
  for (const std::string& read : reads) text += read + "\n";
  return text;
}

TEST(SystemAudioConfiguration, TheProgramReadsNothingButWhatLibpulseNeeds) {
#if defined(ORVEL_SANITIZED)
  GTEST_SKIP() << "the probe is preloaded, which a sanitizer's runtime does not allow";
#endif
  test::PulseRig rig;
  ChildProcess player = rig.play(440, 3);
  rig.awaitStreams(1);
  const Reads reads =
      probe(ORVEL_AUDIO_SHIPPED, {"--system-audio", "--exclude-tree", std::to_string(getpid())},
            rig.environment(), rig.server().directory() + "/probe.log");
  const std::regex parentRecord(R"(open /proc/[0-9]+/stat)");
  std::vector<std::string> configuration;
  for (const std::string& read : reads.own)
    if (!std::regex_match(read, parentRecord)) configuration.push_back(read);
  EXPECT_EQ(joined(configuration), "");
  EXPECT_NE(joined(reads.pulse).find("getenv PULSE_SERVER\n"), std::string::npos)
      << "the probe saw libpulse look for its server:\n"
      << joined(reads.pulse);
}

// The probe tells the program's own reads apart: the simulated platform's program reads its
// scenario from the environment with its own code.
TEST(SystemAudioConfiguration, TheProbeSeesTheProgramsOwnReads) {
#if defined(ORVEL_SANITIZED)
  GTEST_SKIP() << "the probe is preloaded, which a sanitizer's runtime does not allow";
#endif
  const std::string log = ::testing::TempDir() + "/orvel-probe-" + std::to_string(getpid());
  std::remove(log.c_str());
  const Reads reads = probe(ORVEL_AUDIO_SIMULATED, {"--system-audio"},
                            {{"ORVEL_SIMULATION", "process 5 4242 440 0.25"}}, log);
  std::remove(log.c_str());
  EXPECT_NE(joined(reads.own).find("getenv ORVEL_SIMULATION\n"), std::string::npos)
      << joined(reads.own);
}

}  // namespace
}  // namespace orvel
