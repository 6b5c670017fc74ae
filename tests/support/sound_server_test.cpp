#include "sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tone_period.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 24000;
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;

std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate;
    samples[i] = static_cast<std::int16_t>(std::lround(kToneAmplitude * 32767.0 * std::sin(phase)));
  }
  return samples;
}

double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0.0;
  for (const auto sample : samples) sum += (sample / 32768.0) * (sample / 32768.0);
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Skips the silence before the tone arrives, then returns half a second of it.
std::vector<std::int16_t> captureTone(PulseRecording& recording) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rms(recording.read(kRate / 20, 2s)) > kToneAmplitude / 2) {
      return recording.read(kRate / 2, 2s);
    }
  }
  return {};
}

void expectTone(const std::vector<std::int16_t>& samples) {
  ASSERT_EQ(samples.size(), kRate / 2) << "the tone never arrived";
  EXPECT_NEAR(rms(samples), kToneAmplitude / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(periodFrequency(samples, 0, samples.size(), kToneAmplitude / 4, kRate), kToneHz,
              kToneHz * 0.03);
}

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

class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  std::unique_ptr<SoundServer> started = startSoundServer(GetParam());
  SoundServer& server = *started;
};

class SoundServerLifetime : public ::testing::TestWithParam<ServerKind> {};

// Whether `pactl info` gets an answer within `timeout`.
bool answers(const SoundServer& server, std::chrono::milliseconds timeout) {
  try {
    return runCommand({"pactl", "info"}, server.environment(), timeout).exitStatus == 0;
  } catch (const std::runtime_error&) {
    return false;  // still waiting when the time ran out
  }
}

TEST_P(SoundServerTest, AnswersOnItsPrivateSocketOnly) {
  const std::string& address = server.serverAddress();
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
    const std::string expected = isPipeWire(GetParam())
                                     ? "Failure: No such entity"
                                     : "Failure: Module initialization failed";
    EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
  }
}

TEST_P(SoundServerTest, DescriptionsTheModuleSyntaxCannotCarryAreRefused) {
  for (const char* description : {"Bob's Mic", "A \"B\"", "back\\slash", "two\nlines"}) {
    EXPECT_THROW(server.addNullSink("bad", description), std::invalid_argument) << description;
  }
  EXPECT_THROW(server.addNullSink("bad name", "Fine"), std::invalid_argument);
  EXPECT_TRUE(server.listSinks().empty());
}

TEST_P(SoundServerTest, ToneplayedIntoNullSinkComesBackFromItsMonitor) {
  server.addNullSink("orvel_speaker", "Orvel Speaker");
  auto recording = server.record("orvel_speaker.monitor", kRate, 1);
  auto player = server.play("orvel_speaker", tone(3.0), kRate, 1);
  expectTone(captureTone(recording));
}

TEST_P(SoundServerTest, ToneWrittenIntoPipeSourceComesBackFromIt) {
  const std::string fifo = server.directory() + "/pipe.fifo";
  server.addPipeSource("orvel_pipe", "Pipe Mic", fifo, kRate, 1);
  auto recording = server.record("orvel_pipe", kRate, 1);
  waitForState(server, "orvel_pipe", "RUNNING");
  PulseFifoWriter writer(fifo);
  // Written in real time, 20 ms at a time against the steady clock, 200 ms ahead: PulseAudio
  // passes on what arrives without pacing it, and PipeWire, which reads the fifo at its own
  // clock and plays silence for what is missing, always finds the next block waiting.
  const auto samples = tone(1.5);
  std::thread feeder([&] {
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
  feeder.join();
  expectTone(captured);
}

TEST_P(SoundServerLifetime, DestructionStopsServerAndRemovesItsDirectory) {
  std::string directory;
  EnvironmentOverrides environment;
  {
    auto server = startSoundServer(GetParam());
    directory = server->directory();
    environment = server->environment();
    ASSERT_TRUE(std::filesystem::exists(directory));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
  const auto result = runCommand({"pactl", "info"}, environment, 5s);
  EXPECT_NE(result.exitStatus, 0);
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
  EXPECT_EQ(rms(samples), 0.0);
}

// A crash takes the server and its devices away; a restart brings the server back, empty, on
// the socket its clients know.
TEST_P(SoundServerTest, KilledServerStartsAgainOnTheSameSocket) {
  server.addNullSink("before", "Before");
  const std::string address = server.serverAddress();
  server.kill();
  EXPECT_FALSE(answers(server, 5s));

  server.restart();
  EXPECT_EQ(server.serverAddress(), address);
  EXPECT_NE(server.pactl({"info"}).find("Server String: " + address), std::string::npos);
  EXPECT_TRUE(server.listSinks().empty());
  server.addNullSink("after", "After");
  auto recording = server.record("after.monitor", kRate, 1);
  auto player = server.play("after", tone(3.0), kRate, 1);
  expectTone(captureTone(recording));
}

// The whole server stops, as a hung one does, and carries on where it was once thawed.
TEST_P(SoundServerTest, StoppedServerAnswersAgainOnceContinued) {
  server.signal(SIGSTOP);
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
