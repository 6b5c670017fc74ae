// CPU cost of orvel-audio moving 8 microphones and 8 outputs for 30 s, beside the sound
// server's own clients (8 parec + 8 pacat) moving the same audio in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_process.h"
#include "process_cpu.h"
#include "server_clients.h"
#include "sound_server.h"
#include "tones.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AudioProcess;
using test::ChildProcess;
using test::SoundServer;

constexpr std::size_t kDevices = 8;
constexpr double kSeconds = 30.0;
constexpr std::size_t kBlock = 4800;  // 200 ms per play request

// orvel-audio: start, then play continuously on all outputs while reading every event.
// Returns the CPU seconds it used during the measured window.
double runOrvelAudio(const SoundServer& server) {
  std::vector<std::string> inputs, outputs;
  for (std::size_t i = 0; i < kDevices; ++i) {
    outputs.push_back("native:out:out" + std::to_string(i));
    inputs.push_back("native:in:out" + std::to_string(i) + ".monitor");
  }
  AudioProcess process(server);
  process.request(test::startRequest(inputs, outputs, "bench"), 20s);
  const pid_t pid = process.child().pid();
  const double before = processCpuSeconds(pid);
  const auto begin = Clock::now();
  std::size_t sent = 0, events = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (elapsed >= kSeconds) break;
    while (static_cast<double>(sent) < (elapsed + 0.3) * test::kRate) {
      for (std::size_t d = 0; d < kDevices; ++d) {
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
    ++events;
  }
  const double used = processCpuSeconds(pid) - before;
  if (events < 1400) throw std::runtime_error("too few frames events");
  process.finish(20s);
  return used;
}

// The sound server's own tools moving the same audio: one parec per monitor, one pacat per
// sink, all 24 kHz mono 16-bit with 20 ms latency.
double runServerClients(const SoundServer& server, const std::string& directory) {
  const auto clients = startServerClients(server, directory, kDevices, kSeconds);
  std::this_thread::sleep_for(1s);  // connected and streaming, like orvel-audio after start
  double before = 0.0;
  for (auto& client : clients) before += processCpuSeconds(client->pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  double after = 0.0;
  for (auto& client : clients) after += processCpuSeconds(client->pid());
  return after - before;
}

double serverCpuSeconds(const SoundServer& server) {
  double total = 0.0;
  for (const pid_t pid : server.pids()) total += processCpuSeconds(pid);
  return total;
}

// Argument 0: PulseAudio; 1: PipeWire (pipewire, wireplumber and pipewire-pulse counted as the
// server).
void BM_EightByEightThirtySeconds(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? test::ServerKind::PulseAudio : test::ServerKind::PipeWire;
  state.SetLabel(test::serverName(kind));
  for (auto _ : state) {
    const auto started = test::startSoundServer(kind);
    SoundServer& server = *started;
    for (std::size_t d = 0; d < kDevices; ++d) {
      server.addNullSink("out" + std::to_string(d), "Output " + std::to_string(d));
    }
    const double serverBefore = serverCpuSeconds(server);
    const double orvel = runOrvelAudio(server);
    const double serverMiddle = serverCpuSeconds(server);
    const double clients = runServerClients(server, server.directory());
    const double serverAfter = serverCpuSeconds(server);
    state.counters["orvel_cpu_s"] = orvel;
    state.counters["clients_cpu_s"] = clients;
    state.counters["ratio"] = orvel / clients;
    state.counters["orvel_cpu_pct"] = 100.0 * orvel / kSeconds;
    state.counters["clients_cpu_pct"] = 100.0 * clients / kSeconds;
    // The server's own work while each side ran (its share includes the set-up around it).
    state.counters["server_during_orvel_s"] = serverMiddle - serverBefore;
    state.counters["server_during_clients_s"] = serverAfter - serverMiddle;
    // Process and server together, against the raw clients and the server together.
    state.counters["system_ratio"] =
        (orvel + serverMiddle - serverBefore) / (clients + serverAfter - serverMiddle);
  }
}
BENCHMARK(BM_EightByEightThirtySeconds)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
