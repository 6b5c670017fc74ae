// What the idle command loop costs: the shipped orvel-audio runs against a private sound
// server with one device of each kind, no configuration active and no requests coming, and
// its user plus system CPU time is read from /proc over a fixed stretch of wall time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "pulse_server.h"

namespace {

using namespace std::chrono;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'; utime and stime are the
  // 14th and 15th fields of the whole line, the 12th and 13th after it.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void idleCommandLoop(benchmark::State& state) {
  const auto stretch = seconds(state.range(0));
  orvel::test::PulseServer server(milliseconds(30000));
  server.addNullSink("orvel_bench_speaker", "Bench Speaker");
  server.addNullSource("orvel_bench_mic", "Bench Mic");
  for (auto _ : state) {
    orvel::test::ChildProcess process(ORVEL_AUDIO_BINARY, {}, server.environment());
    // Once it answers, start-up is over and only the loop runs.
    process.write("{\"id\":1,\"op\":\"list\"}\n");
    if (!process.readLine(milliseconds(30000))) {
      state.SkipWithError("orvel-audio did not answer");
      break;
    }
    const double before = cpuSeconds(process.pid());
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(stretch);
    const double after = cpuSeconds(process.pid());
    const double wall = duration<double>(steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["cpuMsPerSecond"] = (after - before) * 1000.0 / wall;
    state.counters["cpuPercent"] = (after - before) * 100.0 / wall;
    process.closeInput();
    if (process.wait(milliseconds(30000)) != 0) state.SkipWithError("orvel-audio failed");
  }
}
BENCHMARK(idleCommandLoop)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
