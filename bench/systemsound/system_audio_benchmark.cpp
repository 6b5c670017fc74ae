// The system-sound mode against a real sound server: the CPU it takes while 1 and 8 players
// play, beside one recording of the sink's monitor taking the same mix in the same run (parec
// where the mode speaks the PulseAudio protocol, pw-record where it reaches PipeWire's graph),
// and the time from a player's first sample to the mode's standard output (beside the time a
// parec of the monitor needs to see it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_server.h"
#include "process_cpu.h"
#include "pulse_rig.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildOptions;
using test::ChildProcess;

constexpr double kSeconds = 20.0;

// The mode, excluding a tree that plays nothing, its audio going to `output`.
ChildProcess startMode(test::PulseRig& rig, const std::string& output) {
  ChildOptions options;
  options.argv = {ORVEL_AUDIO_SHIPPED, "--system-audio", "--exclude-tree",
                  std::to_string(rig.server().pid())};
  options.environment = rig.environment();
  options.stdoutPath = output;
  return ChildProcess(options);
}

// parec of the sink's monitor in the mode's own format and period.
ChildProcess startParec(test::PulseRig& rig, const std::string& output) {
  ChildOptions options;
  options.argv = {"parec",
                  "--device=orvel_speaker.monitor",
                  "--raw",
                  "--format=float32le",
                  "--rate=48000",
                  "--channels=2",
                  "--latency-msec=10"};
  options.environment = rig.server().environment();
  options.stdinPath = "/dev/null";
  options.stdoutPath = output;
  options.stderrPath = "/dev/null";
  return ChildProcess(options);
}

// pw-record of the sink's monitor in the mode's own format and period (512 frames, the cycle
// the mode's capture stream asks the graph for).
ChildProcess startPwRecord(test::PulseRig& rig, const std::string& output) {
  const auto& server = dynamic_cast<const test::PipeWireServer&>(rig.server());
  ChildOptions options;
  options.argv = {"pw-record",
                  "-P",
                  "stream.capture.sink=true",
                  "--target",
                  "orvel_speaker",
                  "--rate",
                  "48000",
                  "--channels",
                  "2",
                  "--format",
                  "f32",
                  "--latency",
                  "512",
                  "-"};
  options.environment = server.pipeWireEnvironment();
  options.stdinPath = "/dev/null";
  options.stdoutPath = output;
  options.stderrPath = "/dev/null";
  return ChildProcess(options);
}

// The server of a benchmark's argument: 0 PulseAudio, 1 PipeWire through pipewire-pulse alone,
// 2 PipeWire with its own protocol offered.
test::ServerKind serverOf(const benchmark::State& state, int argument) {
  switch (state.range(argument)) {
    case 0:
      return test::ServerKind::PulseAudio;
    case 1:
      return test::ServerKind::PipeWirePulse;
    default:
      return test::ServerKind::PipeWire;
  }
}

void BM_SystemAudioCpu(benchmark::State& state) {
  const auto players = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    test::PulseRig rig(serverOf(state, 1));
    std::vector<ChildProcess> playing;
    for (std::size_t i = 0; i < players; ++i)
      playing.push_back(rig.play(300.0 + 110.0 * static_cast<double>(i), kSeconds + 5));
    rig.awaitStreams(players);
    const bool graph = test::offersPipeWireProtocol(rig.server().kind());
    ChildProcess parec = graph ? startPwRecord(rig, "/dev/null") : startParec(rig, "/dev/null");
    ChildProcess mode = startMode(rig, "/dev/null");
    std::this_thread::sleep_for(1s);  // both streaming
    const double modeBefore = processCpuSeconds(mode.pid());
    const double parecBefore = processCpuSeconds(parec.pid());
    const double serverBefore = processCpuSeconds(rig.server().pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double modeUsed = processCpuSeconds(mode.pid()) - modeBefore;
    const double parecUsed = processCpuSeconds(parec.pid()) - parecBefore;
    const double serverUsed = processCpuSeconds(rig.server().pid()) - serverBefore;
    if (mode.errors().find("restarted") != std::string::npos || !mode.running())
      state.SkipWithError(("the mode did not stream steadily: " + mode.errors()).c_str());
    state.counters["mode_cpu_pct"] = 100.0 * modeUsed / kSeconds;
    // The monitor's recording: parec, or pw-record where the mode reaches the graph.
    state.counters["parec_cpu_pct"] = 100.0 * parecUsed / kSeconds;
    state.counters["ratio"] = parecUsed > 0 ? modeUsed / parecUsed : 0.0;
    state.counters["server_cpu_pct"] = 100.0 * serverUsed / kSeconds;
    mode.finish(10s);
  }
}
BENCHMARK(BM_SystemAudioCpu)
    ->ArgNames({"players", "server"})
    ->ArgsProduct({{1, 8}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Reads what came from `child` so far; true once a sample of the left channel is louder than
// -60 dBFS. `carry` keeps a partial frame for the next read.
bool heard(ChildProcess& child, std::string& carry) {
  carry += child.readOutput(65536, 1ms);
  const std::size_t frames = carry.size() / 8;
  for (std::size_t i = 0; i < frames; ++i) {
    float left;
    std::memcpy(&left, carry.data() + 8 * i, sizeof left);
    if (std::fabs(left) > 0.001f) return true;
  }
  carry.erase(0, frames * 8);
  return false;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_SystemAudioFirstSampleLatency(benchmark::State& state) {
  constexpr int kRounds = 7;
  for (auto _ : state) {
    test::PulseRig rig(serverOf(state, 0));
    ChildProcess parec = startParec(rig, "");
    ChildProcess mode = startMode(rig, "");
    std::string parecCarry, modeCarry;
    const auto settle = Clock::now() + 1500ms;
    while (Clock::now() < settle) {
      heard(parec, parecCarry);
      heard(mode, modeCarry);
    }
    std::vector<double> fromStart, fromParec;
    for (int round = 0; round < kRounds; ++round) {
      const auto started = Clock::now();
      ChildProcess player = rig.play(440, 0.3);
      std::optional<Clock::time_point> parecAt, modeAt;
      const auto deadline = started + 5s;
      while ((!parecAt || !modeAt) && Clock::now() < deadline) {
        if (!parecAt && heard(parec, parecCarry)) parecAt = Clock::now();
        if (!modeAt && heard(mode, modeCarry)) modeAt = Clock::now();
      }
      if (!parecAt || !modeAt) {
        state.SkipWithError("a tone was not heard within 5 s");
        return;
      }
      fromStart.push_back(milliseconds(*modeAt - started));
      fromParec.push_back(milliseconds(*modeAt - *parecAt));
      player.wait(5s);
      // Silence again on both before the next round.
      const auto quiet = Clock::now() + 600ms;
      while (Clock::now() < quiet) {
        heard(parec, parecCarry);
        heard(mode, modeCarry);
        parecCarry.clear();
        modeCarry.clear();
      }
    }
    state.counters["player_start_to_stdout_ms"] = median(fromStart);
    state.counters["after_parec_ms"] = median(fromParec);
    mode.finish(10s);
  }
}
BENCHMARK(BM_SystemAudioFirstSampleLatency)
    ->ArgName("server")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
