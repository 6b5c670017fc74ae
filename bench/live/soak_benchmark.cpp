// Soak: orvel-audio moving 8 microphones and 8 outputs, playing continuously, for a long time
// (an hour unless told otherwise). Every interval it prints the frames events so far, the
// resynchronisations (a jump of "firstSample" by a second and more) and other gaps in
// "firstSample", CPU, wakeups and resident memory; each gap is printed when it happens, with
// the time the events around it arrived, to tell a late command thread from a microphone that
// delivered too little or too much. An output that fell so far behind that a play was refused
// stops the configuration; the soak then starts it again and counts the restart.
// With --graph-changes N, on a PipeWire kind, the graph is changed every N seconds as desktops
// change it, in turn: its quantum forced to 2048, released, forced to 256, released, its rate
// forced to 44100, released, and a client asking for 128 samples a cycle joining for 5 s.
//
//   soak_benchmark [--seconds N] [--interval N] [--devices N] [--server KIND]
//                  [--graph-changes N]
// where KIND is a server kind of the tests (PulseAudio unless told otherwise).
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_process.h"
#include "pipewire_server.h"
#include "process_activity.h"
#include "sound_server.h"
#include "tones.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 4800;  // one "play" request every 200 ms per output

struct Settings {
  double seconds = 3600;
  double interval = 60;
  std::size_t devices = 8;
  test::ServerKind server = test::ServerKind::PulseAudio;
  double graphChanges = 0;  // seconds between changes of the graph; 0: none
};

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const double value = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--server") == 0) {
      const auto kind = test::serverKindNamed(argv[i + 1]);
      if (!kind) throw std::runtime_error(std::string("unknown server kind ") + argv[i + 1]);
      settings.server = *kind;
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      settings.seconds = value;
    } else if (std::strcmp(argv[i], "--interval") == 0) {
      settings.interval = value;
    } else if (std::strcmp(argv[i], "--graph-changes") == 0) {
      settings.graphChanges = value;
    } else if (std::strcmp(argv[i], "--devices") == 0) {
      settings.devices = static_cast<std::size_t>(value);
    } else {
      throw std::runtime_error(std::string("unknown argument ") + argv[i]);
    }
  }
  return settings;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Changes the graph every `every` on a thread of its own, so that the soak reads on meanwhile.
class GraphChanges {
 public:
  GraphChanges(const test::PipeWireServer& server, std::string sink, double every)
      : server_(server), sink_(std::move(sink)), every_(every), thread_([this] { run(); }) {}
  ~GraphChanges() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  GraphChanges(const GraphChanges&) = delete;
  GraphChanges& operator=(const GraphChanges&) = delete;

 private:
  void run() {
    const std::pair<const char*, const char*> steps[] = {{"clock.force-quantum", "2048"},
                                                         {"clock.force-quantum", "0"},
                                                         {"clock.force-quantum", "256"},
                                                         {"clock.force-quantum", "0"},
                                                         {"clock.force-rate", "44100"},
                                                         {"clock.force-rate", "0"},
                                                         {nullptr, nullptr}};
    for (std::size_t n = 0;; ++n) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::duration<double>(every_), [this] { return stop_; })) {
        return;
      }
      lock.unlock();
      const auto& [key, value] = steps[n % (sizeof(steps) / sizeof(steps[0]))];
      if (key != nullptr) {
        server_.setGraphSetting(key, value);
        std::printf("  graph: %s %s\n", key, value);
      } else {
        std::printf("  graph: a client asking for 128 samples joins for 5 s\n");
        test::ChildProcess player = server_.playSilence(sink_, "128", 5);
        player.wait(std::chrono::milliseconds(10000));
      }
      std::fflush(stdout);
    }
  }

  const test::PipeWireServer& server_;
  const std::string sink_;
  const double every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

int run(const Settings& settings) {
  const auto started = test::startSoundServer(settings.server);
  test::SoundServer& server = *started;
  std::vector<std::string> inputs, outputs;
  for (std::size_t d = 0; d < settings.devices; ++d) {
    server.addNullSink("out" + std::to_string(d), "Output " + std::to_string(d));
    outputs.push_back("native:out:out" + std::to_string(d));
    inputs.push_back("native:in:out" + std::to_string(d) + ".monitor");
  }
  test::AudioProcess process(server);
  process.request(test::startRequest(inputs, outputs, "soak"), 20s);
  const pid_t pid = process.child().pid();
  std::unique_ptr<GraphChanges> changes;
  if (settings.graphChanges > 0) {
    const auto* pipewire = dynamic_cast<const test::PipeWireServer*>(&server);
    if (pipewire == nullptr) throw std::runtime_error("--graph-changes needs a PipeWire kind");
    changes = std::make_unique<GraphChanges>(*pipewire, "out0", settings.graphChanges);
  }
  const std::vector<std::int16_t> tone = test::tone(440.0, 0.4, 24000 * 2);

  std::printf("%8s %9s %7s %5s %8s %10s %8s %10s %8s\n", "elapsed", "events", "resyncs", "gaps",
              "cpu%", "wakeups/s", "rss_mb", "server%", "max_ms");
  const auto start = Clock::now();
  Activity last = activityOf(pid);
  Activity serverLast = activityOf(server.pid());
  double lastReport = 0.0;
  double playOrigin = 0.0;
  std::size_t sent = 0, events = 0, resyncs = 0, gaps = 0, restarts = 0;
  std::uint64_t expected = 0;
  double previousArrival = 0.0, earlierArrival = 0.0, longest = 0.0;
  bool first = true;
  for (;;) {
    const double now = since(start);
    if (now >= settings.seconds) break;
    while (static_cast<double>(sent) < (now - playOrigin + 0.3) * test::kRate) {
      const std::size_t offset = sent % (tone.size() - kBlock);
      const std::vector<std::int16_t> block(
          tone.begin() + static_cast<std::ptrdiff_t>(offset),
          tone.begin() + static_cast<std::ptrdiff_t>(offset + kBlock));
      for (const auto& output : outputs) {
        process.send(
            {{"op", "play"}, {"generation", "soak"}, {"deviceId", output}, {"samples", block}});
      }
      sent += kBlock;
    }
    const auto event = process.nextEvent(5s);
    if (!event) throw std::runtime_error("no frames event within 5 s");
    if (event->json.at("type") != "frames") {
      // An output that played slower than the wall clock the requests follow fills its ring;
      // the refused play stops the configuration, and the parent would start it again.
      if (event->json.value("error", "") != "Playback fell behind; restart the conversation.") {
        throw std::runtime_error(event->text);
      }
      ++restarts;
      std::printf("  restart at %.1f s: %s\n", since(start), event->text.c_str());
      // The plays already sent for the stopped configuration are refused as stale; their error
      // events all come before the new start's reply, so they go with the events queued so far.
      process.request(test::startRequest(inputs, outputs, "soak"), 20s);
      process.discardEvents(std::chrono::milliseconds(0));
      playOrigin = since(start);
      sent = 0;
      first = true;
      continue;
    }
    const double arrival = since(start);
    const auto firstSample = event->json.at("firstSample").get<std::uint64_t>();
    if (!first) longest = std::max(longest, arrival - previousArrival);
    if (!first && firstSample != expected) {
      const std::uint64_t skipped = firstSample - expected;
      ++gaps;
      if (skipped >= 24000) ++resyncs;
      std::printf(
          "  gap at %.1f s: firstSample %llu, expected %llu (%llu skipped); events before it "
          "arrived %.1f and %.1f ms earlier\n",
          arrival, static_cast<unsigned long long>(firstSample),
          static_cast<unsigned long long>(expected), static_cast<unsigned long long>(skipped),
          (arrival - previousArrival) * 1000.0, (arrival - earlierArrival) * 1000.0);
    }
    first = false;
    expected = firstSample + test::kFrame;
    earlierArrival = previousArrival;
    previousArrival = arrival;
    ++events;
    if (arrival - lastReport >= settings.interval) {
      const Activity current = activityOf(pid);
      const Activity serverNow = activityOf(server.pid());
      const Rates rates = ratesBetween(last, current, arrival - lastReport);
      const Rates serverRates = ratesBetween(serverLast, serverNow, arrival - lastReport);
      std::printf("%8.0f %9zu %7zu %5zu %8.2f %10.0f %8.1f %10.2f %8.1f\n", arrival, events,
                  resyncs, gaps, rates.cpuPercent, rates.wakeupsPerSecond, current.residentMb,
                  serverRates.cpuPercent, longest * 1000.0);
      std::fflush(stdout);
      last = current;
      serverLast = serverNow;
      lastReport = arrival;
      longest = 0.0;
    }
  }
  const Activity end = activityOf(pid);
  std::printf(
      "total: %.0f s, %zu events, %zu resynchronisations, %zu gaps, %zu restarts, rss %.1f MB\n",
      since(start), events, resyncs, gaps, restarts, end.residentMb);
  return process.finish(20s) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  try {
    return orvel::bench::run(orvel::bench::parse(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 1;
  }
}
