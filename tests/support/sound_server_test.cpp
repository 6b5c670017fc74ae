#include "sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pipewire_server.h"
#include "tone_period.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Block lengths are derived by division: kRate / 50 is 480 samples (20 ms), kRate / 20 is 1200 (50
// ms) and kRate / 2 is 12000 (half a second), so keep it a multiple of 100. The pipe source's
// expected sample spec repeats the value as text.
constexpr unsigned kRate = 24000;
constexpr double kToneHz = 440.0;
// A share of full scale. The silence threshold, the expected loudness and the crossing level all
// derive from it.
constexpr double kToneAmplitude = 0.5;

std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate;
    samples[i] = static_cast<std::int16_t>(std::lround(kToneAmplitude * 32767.0 * std::sin(phase)));
  }
  return samples;
}

// Root mean square on a scale where full scale is 1.0. Empty input gives 0.0, the same as silence,
// so callers that expect silence must know they have samples.
double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0.0;
  for (const auto sample : samples) sum += (sample / 32768.0) * (sample / 32768.0);
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Skips the silence before the tone arrives, then returns half a second of it.
std::vector<std::int16_t> captureTone(PulseRecording& recording) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A full block of tone has an rms near 0.354, and the threshold is 0.25. A block passes once
    // about half of it is tone, since 0.354 * sqrt(0.5) = 0.25. That block, possibly part silence,
    // is dropped, and the half second after it is tone from its first sample.
    if (rms(recording.read(kRate / 20, 2s)) > kToneAmplitude / 2) {
      return recording.read(kRate / 2, 2s);
    }
  }
  // Empty means only silence came for five seconds; expectTone() turns that into its "never
  // arrived" failure.
  return {};
}

void expectTone(const std::vector<std::int16_t>& samples) {
  // Stops here on a missing tone, so the checks below never see empty input. ASSERT leaves only
  // this helper, not the test that called it.
  ASSERT_EQ(samples.size(), kRate / 2) << "the tone never arrived";
  EXPECT_NEAR(rms(samples), kToneAmplitude / std::sqrt(2.0), 0.05);
  // The level of 0.125 means a swing must reach -4096 before a crossing counts, well within the
  // tone's peak of about 16383. The result may be off by 3 %, or 13.2 Hz.
  EXPECT_NEAR(periodFrequency(samples, 0, samples.size(), kToneAmplitude / 4, kRate), kToneHz,
              kToneHz * 0.03);
}

// The pointer aims into `devices`. Keep the list in a variable to read the device; a list passed
// as a temporary allows only the comparison with nullptr.
const PulseDevice* find(const std::vector<PulseDevice>& devices, const std::string& name) {
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const PulseDevice& device) { return device.name == name; });
  return it == devices.end() ? nullptr : &*it;
}

void waitForState(const SoundServer& server, const std::string& source, const std::string& state) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto sources = server.listSources();
    const auto* device = find(sources, source);
    if (device != nullptr && device->state == state) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << source << " never reached " << state;
}

// Gives each test a fresh server. `started` must stay declared before `server`, because members
// initialise in that order and the reference binds to what `started` owns.
class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  std::unique_ptr<SoundServer> started = startSoundServer(GetParam());
  SoundServer& server = *started;
};

// Starts nothing itself: these tests decide when a server begins and ends, or need two of them.
class SoundServerLifetime : public ::testing::TestWithParam<ServerKind> {};

// Whether `pactl info` gets an answer within `timeout`.
bool answers(const SoundServer& server, std::chrono::milliseconds timeout) {
  try {
    return runCommand({"pactl", "info"}, server.environment(), timeout).exitStatus == 0;
  } catch (const std::runtime_error&) {
    return false;  // still waiting when the time ran out
  }
}

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The lines of a mount table that name `path`.
std::vector<std::string> mountsNaming(const std::string& table, const std::string& path) {
  std::vector<std::string> found;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(path) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T'...), or '?' when there is no such process.
char processState(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string rootOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/root", error).string();
}

// pw-cli, PipeWire's own client, listing the daemon's nodes with `environment`; nullopt when it
// could not connect. Whatever it does is over within the bound.
std::optional<std::string> pipeWireNodes(const EnvironmentOverrides& environment) {
  auto withLocale = environment;
  withLocale["LC_ALL"] = "C";
  const auto result = runCommand({"pw-cli", "ls", "Node"}, withLocale, 5s);
  if (result.exitStatus != 0) return std::nullopt;
  return result.out;
}

TEST_P(SoundServerTest, AnswersOnItsPrivateSocketOnly) {
  const std::string& address = server.serverAddress();
  // rfind with position 0 matches only at the start, making this a prefix test. It also guarantees
  // the "unix:" that substr(5) cuts off below.
  ASSERT_EQ(address.rfind("unix:" + server.directory() + "/", 0), 0u) << address;
  struct stat info {};
  ASSERT_EQ(::stat(address.substr(5).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(server.environment().at("PULSE_SERVER"), address);
  EXPECT_NE(server.pactl({"info"}).find("Server String: " + address), std::string::npos);
  // Nothing from the system's start-up script: the server starts without devices.
  EXPECT_TRUE(server.listSinks().empty());
  EXPECT_TRUE(server.listSources().empty());
}

// pactl reaches the server on every kind; libpipewire reaches its daemon with the kind's
// environment exactly where the kind offers PipeWire's protocol, and otherwise fails at once,
// although the daemon runs and answers on its socket.
TEST_P(SoundServerTest, EnvironmentReachesItsOwnServerByItsProtocolOnly) {
  server.addNullSink("orvel_probe", "Probe");
  EXPECT_NE(server.pactl({"list", "short", "sinks"}).find("orvel_probe"), std::string::npos);

  const auto asked = std::chrono::steady_clock::now();
  const auto nodes = pipeWireNodes(server.environment());
  if (!offersPipeWireProtocol(GetParam())) {
    EXPECT_EQ(nodes, std::nullopt) << *nodes;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "libpipewire did not fail fast";
  } else {
    ASSERT_NE(nodes, std::nullopt) << "pw-cli did not connect with the kind's environment";
    EXPECT_NE(nodes->find("node.name = \"orvel_probe\""), std::string::npos) << *nodes;
  }
  if (isPipeWire(GetParam())) {
    const auto& pipewire = dynamic_cast<const PipeWireServer&>(server);
    const auto direct = pipeWireNodes(pipewire.pipeWireEnvironment());
    ASSERT_NE(direct, std::nullopt) << "the daemon does not answer on its own socket";
    EXPECT_NE(direct->find("node.name = \"orvel_probe\""), std::string::npos) << *direct;
  }
}

// Each kind runs its own version: the machine's PulseAudio or PipeWire, or PipeWire 1.4 whose
// daemons run inside the Debian 13 root with the machine's pids.
TEST_P(SoundServerTest, RunsTheVersionOfItsKind) {
  const std::string info = server.pactl({"info"});
  const char* expected = !isPipeWire(GetParam()) ? "Server Name: pulseaudio"
                         : isPipeWire14(GetParam())
                             ? "Server Name: PulseAudio (on PipeWire 1.4."
                             : "Server Name: PulseAudio (on PipeWire 0.3.65)";
  EXPECT_NE(info.find(expected), std::string::npos) << info;
  const auto pids = server.pids();
  ASSERT_EQ(pids.size(), isPipeWire(GetParam()) ? 3u : 1u);
  for (const pid_t pid : pids) {
    if (isPipeWire14(GetParam())) {
      EXPECT_EQ(rootOf(pid), pipeWire14Root());
    } else {
      EXPECT_EQ(rootOf(pid), "/");
    }
  }
}

TEST_P(SoundServerTest, AddedDevicesAreListedWithNamesAndDescriptions) {
  server.addNullSink("orvel_speaker", "Orvel Speaker", {"rate=48000", "channels=2"});
  server.addNullSource("orvel_silent", "Silent Mic Ü");
  server.addPipeSource("orvel_pipe", "Pipe Mic", server.directory() + "/pipe.fifo", kRate, 1);

  // The servers describe the same devices in their own terms: PipeWire mixes in 32-bit float
  // at its graph's rate unless told otherwise, and names itself as every device's driver.
  const bool pipewire = isPipeWire(GetParam());
  const auto sinks = server.listSinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].name, "orvel_speaker");
  EXPECT_EQ(sinks[0].description, "Orvel Speaker");
  EXPECT_EQ(sinks[0].sampleSpec, pipewire ? "float32le 2ch 48000Hz" : "s16le 2ch 48000Hz");
  EXPECT_EQ(sinks[0].driver, pipewire ? "PipeWire" : "module-null-sink.c");

  const auto sources = server.listSources();
  ASSERT_EQ(sources.size(), 3u);
  const struct {
    const char* name;
    const char* description;
    const char* sampleSpec;
  } expected[] = {
      {"orvel_speaker.monitor", "Monitor of Orvel Speaker",
       pipewire ? "float32le 2ch 48000Hz" : "s16le 2ch 48000Hz"},
      {"orvel_silent", "Silent Mic Ü", pipewire ? "float32le 2ch 48000Hz" : "s16le 2ch 44100Hz"},
      {"orvel_pipe", "Pipe Mic", "s16le 1ch 24000Hz"},
  };
  for (const auto& want : expected) {
    const auto* source = find(sources, want.name);
    ASSERT_NE(source, nullptr) << want.name;
    EXPECT_EQ(source->description, want.description);
    EXPECT_EQ(source->sampleSpec, want.sampleSpec);
  }
}

TEST_P(SoundServerTest, SinksSharingADescriptionAreBothListed) {
  server.addNullSink("left_one", "Twin Speaker");
  server.addNullSink("right_one", "Twin Speaker");
  const auto sinks = server.listSinks();
  ASSERT_EQ(sinks.size(), 2u);
  for (const char* name : {"left_one", "right_one"}) {
    const auto* sink = find(sinks, name);
    ASSERT_NE(sink, nullptr) << name;
    EXPECT_EQ(sink->description, "Twin Speaker");
  }
  EXPECT_NE(sinks[0].index, sinks[1].index);
}

TEST_P(SoundServerTest, UnloadedModuleTakesItsDevicesAway) {
  const auto kept = server.addNullSink("kept", "Kept");
  const auto removed = server.addNullSink("removed", "Removed");
  ASSERT_NE(find(server.listSources(), "removed.monitor"), nullptr);

  server.unloadModule(removed);

  const auto sinks = server.listSinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].name, "kept");
  // ownerModule is signed and wider than the module index, so -1 for "no module" cannot equal a
  // real index.
  EXPECT_EQ(sinks[0].ownerModule, kept);
  EXPECT_EQ(find(server.listSources(), "removed.monitor"), nullptr);
  EXPECT_THROW(server.unloadModule(removed), std::runtime_error);
}

TEST_P(SoundServerTest, ModuleFailureCarriesPactlMessage) {
  try {
    server.loadModule("module-orvel-nonexistent");
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    // Each server words the refusal its own way.
    const std::string expected = isPipeWire(GetParam()) ? "Failure: No such entity"
                                                        : "Failure: Module initialization failed";
    EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
  }
}

TEST_P(SoundServerTest, DescriptionsTheModuleSyntaxCannotCarryAreRefused) {
  for (const char* description : {"Bob's Mic", "A \"B\"", "back\\slash", "two\nlines"}) {
    EXPECT_THROW(server.addNullSink("bad", description), std::invalid_argument) << description;
  }
  EXPECT_THROW(server.addNullSink("bad name", "Fine"), std::invalid_argument);
  // A refused name or description must be rejected before any module is loaded.
  EXPECT_TRUE(server.listSinks().empty());
}

TEST_P(SoundServerTest, ToneplayedIntoNullSinkComesBackFromItsMonitor) {
  server.addNullSink("orvel_speaker", "Orvel Speaker");
  auto recording = server.record("orvel_speaker.monitor", kRate, 1);
  // Keep `player` alive until the capture is done, since destroying it stops playback. Three
  // seconds of tone leave ample room for the half second captured.
  auto player = server.play("orvel_speaker", tone(3.0), kRate, 1);
  expectTone(captureTone(recording));
}

TEST_P(SoundServerTest, ToneWrittenIntoPipeSourceComesBackFromIt) {
  const std::string fifo = server.directory() + "/pipe.fifo";
  server.addPipeSource("orvel_pipe", "Pipe Mic", fifo, kRate, 1);
  auto recording = server.record("orvel_pipe", kRate, 1);
  // Only 1.5 s of tone will be written, so writing waits until the source is running for the
  // recorder.
  waitForState(server, "orvel_pipe", "RUNNING");
  PulseFifoWriter writer(fifo);
  // Written in real time, 20 ms at a time against the steady clock, 200 ms ahead: PulseAudio
  // passes on what arrives without pacing it, and PipeWire, which reads the fifo at its own
  // clock and plays silence for what is missing, always finds the next block waiting.
  const auto samples = tone(1.5);
  std::thread feeder([&] {
    // Block k is due 20 * k ms after `begin`. With `begin` 200 ms in the past, blocks 0 to 10 go
    // out at once and the remaining ones follow every 20 ms; 36000 samples make 75 blocks.
    const auto begin = std::chrono::steady_clock::now() - 200ms;
    for (std::size_t at = 0; at < samples.size(); at += kRate / 50) {
      std::this_thread::sleep_until(begin + 20ms * static_cast<int>(at / (kRate / 50)));
      writer.writeSamples(std::vector<std::int16_t>(
          samples.begin() + static_cast<std::ptrdiff_t>(at),
          samples.begin() +
              static_cast<std::ptrdiff_t>(std::min(at + kRate / 50, samples.size()))));
    }
  });
  const auto captured = captureTone(recording);
  // The thread uses `writer` and `samples` by reference, so it must end before they go out of
  // scope.
  feeder.join();
  expectTone(captured);
}

TEST_P(SoundServerLifetime, DestructionStopsServerAndRemovesItsDirectory) {
  std::string directory;
  EnvironmentOverrides environment;
  {
    auto server = startSoundServer(GetParam());
    directory = server->directory();
    // Copies, because environment() and directory() return references into the server destroyed at
    // the end of this block.
    environment = server->environment();
    ASSERT_TRUE(std::filesystem::exists(directory));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
  const auto result = runCommand({"pactl", "info"}, environment, 5s);
  EXPECT_NE(result.exitStatus, 0);
}

// The daemons' mounts live in their own namespaces: the machine's mount table never names the
// private directory or the root, while they run, once killed, after a restart or at the end.
TEST_P(SoundServerLifetime, NothingIsMountedOnTheMachine) {
  std::string directory;
  {
    auto server = startSoundServer(GetParam());
    directory = server->directory();
    const auto mountedHere = [&] {
      const std::string table = readText("/proc/self/mountinfo");
      auto found = mountsNaming(table, directory);
      for (auto& line : mountsNaming(table, pipeWire14Root())) found.push_back(line);
      return found;
    };
    EXPECT_EQ(mountedHere(), std::vector<std::string>{});
    if (isPipeWire14(GetParam())) {
      // Each daemon has a mount namespace of its own, in which (paths relative to its root)
      // the private directory and a fresh /tmp are mounted.
      const auto namespaceOf = [](const std::string& process) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + process + "/ns/mnt", error).string();
      };
      for (const pid_t pid : server->pids()) {
        EXPECT_NE(namespaceOf(std::to_string(pid)), namespaceOf("self")) << "pid " << pid;
        const std::string inside = readText("/proc/" + std::to_string(pid) + "/mountinfo");
        EXPECT_EQ(mountsNaming(inside, " " + directory + " ").size(), 1u) << inside;
        EXPECT_EQ(mountsNaming(inside, " /tmp rw,relatime - tmpfs orvel-tmp ").size(), 1u)
            << inside;
      }
    }
    server->kill();
    EXPECT_EQ(mountedHere(), std::vector<std::string>{});
    server->restart();
    server->addNullSink("after", "After");
    EXPECT_EQ(mountedHere(), std::vector<std::string>{});
  }
  EXPECT_EQ(mountsNaming(readText("/proc/self/mountinfo"), directory), std::vector<std::string>{});
  EXPECT_EQ(mountsNaming(readText("/proc/self/mountinfo"), pipeWire14Root()),
            std::vector<std::string>{});
}

TEST_P(SoundServerLifetime, TwoServersRunSideBySide) {
  auto first = startSoundServer(GetParam());
  auto second = startSoundServer(GetParam());
  EXPECT_NE(first->serverAddress(), second->serverAddress());
  first->addNullSink("only_in_first", "First");
  EXPECT_EQ(first->listSinks().size(), 1u);
  EXPECT_TRUE(second->listSinks().empty());
}

TEST_P(SoundServerTest, NullSourceDeliversSilenceAtOnce) {
  server.addNullSource("orvel_silent", "Silent Mic");
  auto recording = server.record("orvel_silent", kRate, 1);
  const auto samples = recording.read(kRate / 2, 3s);
  // Exactly zero, not merely quiet. read() throws when frames are missing, so an empty result
  // cannot pass as silence.
  EXPECT_EQ(rms(samples), 0.0);
}

// A crash takes the server and its devices away; a restart brings the server back, empty, on
// the socket its clients know.
TEST_P(SoundServerTest, KilledServerStartsAgainOnTheSameSocket) {
  server.addNullSink("before", "Before");
  const std::string address = server.serverAddress();
  const auto killed = server.pids();
  server.kill();
  EXPECT_FALSE(answers(server, 5s));
  for (const pid_t pid : killed) EXPECT_EQ(processState(pid), '?') << "pid " << pid;

  server.restart();
  EXPECT_EQ(server.serverAddress(), address);
  EXPECT_NE(server.pactl({"info"}).find("Server String: " + address), std::string::npos);
  EXPECT_TRUE(server.listSinks().empty());
  server.addNullSink("after", "After");
  auto recording = server.record("after.monitor", kRate, 1);
  auto player = server.play("after", tone(3.0), kRate, 1);
  expectTone(captureTone(recording));
}

// A node that keeps its cycle waiting is what graphMissedACycleSince reports: a native
// recording held up with SIGSTOP for longer than a cycle, on each PipeWire version.
TEST_P(SoundServerTest, GraphReportsANodeThatMissedItsCycle) {
  if (!isPipeWire(GetParam())) GTEST_SKIP() << "PulseAudio has no graph that waits for nodes";
  const auto& pipewire = dynamic_cast<const PipeWireServer&>(server);
  server.addNullSource("orvel_silent", "Silent Mic");
  ChildOptions options;
  options.argv = {"pw-record",
                  "--target",
                  "orvel_silent",
                  "--rate",
                  "24000",
                  "--channels",
                  "1",
                  server.directory() + "/recorded.wav"};
  options.environment = pipewire.pipeWireEnvironment();
  options.stdinPath = "/dev/null";
  options.stdoutPath = server.directory() + "/pw-record.log";
  options.stderrPath = server.directory() + "/pw-record.log";
  ChildProcess recorder(options);
  waitForState(server, "orvel_silent", "RUNNING");
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = before + 5s;
  while (!server.graphMissedACycleSince(before) && std::chrono::steady_clock::now() < deadline) {
    recorder.signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);
    recorder.signal(SIGCONT);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(server.graphMissedACycleSince(before)) << server.log();
  // Nothing is reported for a time after the log's last line.
  EXPECT_FALSE(server.graphMissedACycleSince(std::chrono::steady_clock::now() + 1h));
}

// The whole server stops, as a hung one does, and carries on where it was once thawed.
TEST_P(SoundServerTest, StoppedServerAnswersAgainOnceContinued) {
  server.signal(SIGSTOP);
  for (const pid_t pid : server.pids()) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (processState(pid) != 'T' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(processState(pid), 'T') << "pid " << pid;
  }
  EXPECT_FALSE(answers(server, 1s));
  server.signal(SIGCONT);
  EXPECT_NE(server.pactl({"info"}).find("Server String: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, SoundServerLifetime, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
