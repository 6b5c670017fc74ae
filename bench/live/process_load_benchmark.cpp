// Whole-process cost of orvel-audio from /proc: CPU time and wakeups (voluntary context
// switches of every thread) while it waits with no configuration, and while it moves a
// conversation of N microphones and N outputs, beside the sound server's own clients
// (N parec + N pacat) moving the same audio through the same server in the same run, on
// PulseAudio and on PipeWire.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_process.h"
#include "pipewire_server.h"
#include "process_activity.h"
#include "pulse_server.h"
#include "server_clients.h"
#include "server_kind_argument.h"
#include "tones.h"
#include "wake_cost.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AudioProcess;
using test::ChildProcess;
using test::PulseServer;
using test::SoundServer;

constexpr std::size_t kBlock = 4800;  // one "play" request every 200 ms per output

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::string& who, const Activity& before,
            const Activity& after, double seconds) {
  const Rates rates = ratesBetween(before, after, seconds);
  state.counters[who + "_cpu_s"] = after.cpuSeconds - before.cpuSeconds;
  state.counters[who + "_cpu_pct"] = rates.cpuPercent;
  state.counters[who + "_wakeups_per_s"] = rates.wakeupsPerSecond;
  const auto wakeups = static_cast<double>(after.wakeups - before.wakeups);
  if (wakeups > 0) {
    state.counters[who + "_us_per_wakeup"] = 1e6 * (after.cpuSeconds - before.cpuSeconds) / wakeups;
  }
}

// No configuration, no requests: what the process costs while the application just runs.
void BM_Idle(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    PulseServer server;
    server.addNullSink("speaker", "Speaker");
    AudioProcess process(server);
    process.request({{"op", "list"}});  // start-up is over once it answers
    const pid_t pid = process.child().pid();
    const Activity before = activityOf(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = secondsSince(start);
    report(state, "orvel", before, activityOf(pid), wall);
    state.counters["orvel_rss_mb"] = activityOf(pid).residentMb;
    process.finish(10s);
  }
}
BENCHMARK(BM_Idle)->Arg(10)->ArgName("seconds")->Iterations(1)->Unit(benchmark::kSecond);

struct Conversation {
  Activity before, after;
  double seconds = 0.0;
  std::size_t events = 0;
  std::size_t gaps = 0;  // frames events whose firstSample is not the previous one's + 480
};

// orvel-audio: start, then "play" on every output every 200 ms, kept 300 ms ahead, while
// every event is read. `measured` is called as the measured span begins and as it ends, for
// figures of other processes over the same span.
Conversation runOrvelAudio(
    const SoundServer& server, std::size_t devices, double seconds,
    const std::function<void()>& measured = [] {}) {
  std::vector<std::string> inputs, outputs;
  for (std::size_t i = 0; i < devices; ++i) {
    outputs.push_back("native:out:out" + std::to_string(i));
    inputs.push_back("native:in:out" + std::to_string(i) + ".monitor");
  }
  AudioProcess process(server);
  process.request(test::startRequest(inputs, outputs, "bench"), 20s);
  Conversation result;
  const pid_t pid = process.child().pid();
  measured();
  result.before = activityOf(pid);
  const auto start = Clock::now();
  std::size_t sent = 0;
  std::uint64_t expected = 0;
  bool first = true;
  while (secondsSince(start) < seconds) {
    while (static_cast<double>(sent) < (secondsSince(start) + 0.3) * test::kRate) {
      for (std::size_t d = 0; d < devices; ++d) {
        process.send({{"op", "play"},
                      {"generation", "bench"},
                      {"deviceId", outputs[d]},
                      {"samples", toneFor(d, sent, kBlock)}});
      }
      sent += kBlock;
    }
    const auto event = process.nextEvent(2s);
    if (!event) throw std::runtime_error("no frames event within 2 s");
    if (event->json.at("type") != "frames") throw std::runtime_error(event->text);
    const auto firstSample = event->json.at("firstSample").get<std::uint64_t>();
    if (!first && firstSample != expected) ++result.gaps;
    first = false;
    expected = firstSample + test::kFrame;
    ++result.events;
  }
  result.seconds = secondsSince(start);
  result.after = activityOf(pid);
  measured();
  process.finish(20s);
  return result;
}

// The sound server's own tools: one parec per monitor, one pacat per sink, all 24 kHz mono
// 16-bit with 20 ms latency.
Conversation runServerClients(const SoundServer& server, std::size_t devices, double seconds) {
  const auto clients = startServerClients(server, server.directory(), devices, seconds);
  std::vector<pid_t> pids;
  for (const auto& client : clients) pids.push_back(client->pid());
  std::this_thread::sleep_for(1s);  // connected and streaming, like orvel-audio after start
  Conversation result;
  result.before = activityOf(pids);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  result.seconds = secondsSince(start);
  result.after = activityOf(pids);
  return result;
}

// The server's processes: for PipeWire, pipewire, wireplumber and pipewire-pulse.
Activity serverActivity(const SoundServer& server) {
  return activityOf(server.pids());
}

// Both sides over the PulseAudio protocol. Arguments: devices, seconds, server (0: PulseAudio;
// 1: PipeWire 0.3.65 through pipewire-pulse alone, as in a sandbox; 3: PipeWire 1.4 the same).
void BM_Conversation(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const test::ServerKind kind = serverKindArgument(state.range(2));
  state.SetLabel(test::serverName(kind));
  for (auto _ : state) {
    // Beside each side's CPU per wakeup: how much of it is the machine's price of a wakeup.
    state.counters["machine_wake_us"] = threadWakeMicroseconds();
    const auto started = test::startSoundServer(kind);
    SoundServer& server = *started;
    for (std::size_t d = 0; d < devices; ++d) {
      server.addNullSink("out" + std::to_string(d), "Output " + std::to_string(d));
    }
    const Activity serverStart = serverActivity(server);
    const Conversation orvel = runOrvelAudio(server, devices, seconds);
    const Activity serverMiddle = serverActivity(server);
    const Conversation clients = runServerClients(server, devices, seconds);
    const Activity serverEnd = serverActivity(server);
    report(state, "orvel", orvel.before, orvel.after, orvel.seconds);
    report(state, "clients", clients.before, clients.after, clients.seconds);
    state.counters["ratio"] = (orvel.after.cpuSeconds - orvel.before.cpuSeconds) /
                              (clients.after.cpuSeconds - clients.before.cpuSeconds);
    state.counters["orvel_rss_mb"] = orvel.after.residentMb;
    state.counters["events"] = static_cast<double>(orvel.events);
    state.counters["firstSample_gaps"] = static_cast<double>(orvel.gaps);
    // The server's own work while each side ran, set-up around it included.
    state.counters["server_during_orvel_s"] = serverMiddle.cpuSeconds - serverStart.cpuSeconds;
    state.counters["server_during_clients_s"] = serverEnd.cpuSeconds - serverMiddle.cpuSeconds;
    // Process and server together, each side's server figure with its set-up included.
    state.counters["system_ratio"] = (orvel.after.cpuSeconds - orvel.before.cpuSeconds +
                                      serverMiddle.cpuSeconds - serverStart.cpuSeconds) /
                                     (clients.after.cpuSeconds - clients.before.cpuSeconds +
                                      serverEnd.cpuSeconds - serverMiddle.cpuSeconds);
  }
}
BENCHMARK(BM_Conversation)
    ->Args({1, 20, 0})
    ->Args({8, 30, 0})
    ->Args({1, 20, 1})
    ->Args({8, 30, 1})
    ->Args({1, 20, 3})
    ->Args({8, 30, 3})
    ->ArgNames({"devices", "seconds", "server"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// What PipeWire's two daemons spent while one side ran, in ms of CPU per second of wall time.
struct DaemonCost {
  double pipewire = 0.0;
  double pulse = 0.0;
};

// The three ways to move the same audio through one PipeWire server in one run: orvel-audio,
// parec + pacat (PulseAudio's protocol, through pipewire-pulse) and pw-record + pw-play
// (PipeWire's own protocol), each reported as its own CPU and that of pipewire and
// pipewire-pulse while it ran, in ms/s. Arguments: devices, seconds, version (0: PipeWire
// 0.3.65; 1: PipeWire 1.4).
void BM_PipeWireSideBySide(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const auto kind = state.range(2) == 0 ? test::ServerKind::PipeWire : test::ServerKind::PipeWire14;
  state.SetLabel(test::serverName(kind));
  for (auto _ : state) {
    test::PipeWireServer server(kind);
    for (std::size_t d = 0; d < devices; ++d) {
      server.addNullSink("out" + std::to_string(d), "Output " + std::to_string(d));
    }
    const auto daemons = [&] {
      return std::make_pair(activityOf(server.graphPid()).cpuSeconds,
                            activityOf(server.pid()).cpuSeconds);
    };
    const auto cost = [&](const std::pair<double, double>& before,
                          const std::pair<double, double>& after, double wall) {
      return DaemonCost{1000.0 * (after.first - before.first) / wall,
                        1000.0 * (after.second - before.second) / wall};
    };
    const auto record = [&](const std::string& who, const Conversation& run, DaemonCost daemon) {
      const double own = 1000.0 * (run.after.cpuSeconds - run.before.cpuSeconds) / run.seconds;
      state.counters[who + "_ms_per_s"] = own;
      state.counters[who + "_pipewire_ms_per_s"] = daemon.pipewire;
      state.counters[who + "_pulse_ms_per_s"] = daemon.pulse;
      state.counters[who + "_system_ms_per_s"] = own + daemon.pipewire + daemon.pulse;
    };
    // orvel-audio: the daemons are read over the same span as the process, start excluded.
    {
      std::vector<std::pair<double, double>> spans;
      const Conversation run =
          runOrvelAudio(server, devices, seconds, [&] { spans.push_back(daemons()); });
      record("orvel", run, cost(spans.at(0), spans.at(1), run.seconds));
    }
    const auto runClients = [&](const std::string& who, bool native) {
      const auto clients = native
                               ? startPipeWireClients(server, server.directory(), devices, seconds)
                               : startServerClients(server, server.directory(), devices, seconds);
      std::vector<pid_t> pids;
      for (const auto& client : clients) pids.push_back(client->pid());
      std::this_thread::sleep_for(1s);
      Conversation run;
      const auto daemonsBefore = daemons();
      run.before = activityOf(pids);
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      run.seconds = secondsSince(start);
      run.after = activityOf(pids);
      record(who, run, cost(daemonsBefore, daemons(), run.seconds));
    };
    runClients("pulse_clients", false);
    runClients("pw_clients", true);
  }
}
BENCHMARK(BM_PipeWireSideBySide)
    ->Args({1, 20, 0})
    ->Args({8, 20, 0})
    ->Args({1, 20, 1})
    ->Args({8, 20, 1})
    ->ArgNames({"devices", "seconds", "version"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
