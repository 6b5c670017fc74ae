// Speech round trip: synthesised speech played on a null sink and heard back on its monitor,
// by orvel-audio, by pw-play + pw-record (PipeWire's own protocol) and by pacat + parec (the
// PulseAudio protocol), one after the other on the same server in the same run; then each
// direction of orvel-audio alone against the first pair of tools (orvel-audio plays while
// the tool records; the tool plays while orvel-audio records), so that a fault shows its side.
//
// Each recording is aligned with what was played by cross-correlation: the best gain, the SNR
// of what is left over at the best integer lag and at the best sub-sample lag, and the lag of
// each one-second window (its integer lag, and the correlation peak refined to a fraction).
// The integer-lag SNR alone misleads: 24 kHz -> 48 kHz -> 24 kHz keeps either the even or the
// odd 48 kHz samples, whichever phase the stream happened to start on, so a path may carry a
// steady half-sample delay. Its integer SNR is then about 15 dB and its integer lag flips
// between the two neighbours from one second to the next, while the sub-sample SNR is that
// of any other path and the refined peak does not move. Movement is the refined peak's spread.
//
// Every client plays and records 16-bit mono at 24000 Hz, the format orvel-audio's parent
// speaks, so each takes the same trip through the graph (the null sink runs at 48 kHz); only
// where each conversion runs differs (in the client's own libpipewire for PipeWire's protocol,
// in pipewire-pulse or pulseaudio otherwise). ORVEL_BENCH_RECORDINGS names a folder to keep
// what was played and every recording in, as raw 16-bit samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alignment.h"
#include "audio_process.h"
#include "pipewire_server.h"
#include "server_kind_argument.h"
#include "speech.h"
#include "tones.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 4800;          // one "play" request per 200 ms of speech
constexpr double kAhead = 0.6;                // seconds of speech queued ahead of the clock
constexpr double kLead = 0.5;                 // recording before the speech starts
constexpr double kTail = 1.0;                 // recording after it ends
constexpr long kWindowSearch = 200;           // samples either side of the whole run's lag
constexpr std::size_t kWindow = test::kRate;  // one second

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Recording {
  std::vector<std::int16_t> samples;
  std::size_t gaps = 0;  // frames events that did not continue the previous one
};

// A server's own command-line recorder and player, and how to read what the recorder wrote.
struct Tools {
  std::string name;  // "pw" or "pulse"
  test::ChildOptions recorder, player;
  std::function<std::vector<std::int16_t>()> recording;
};

// pw-record on the sink's monitor and pw-play on the sink, over PipeWire's own protocol.
Tools pipeWireTools(const test::PipeWireServer& server) {
  const std::string file = server.directory() + "/pw-record.wav";
  Tools tools;
  tools.name = "pw";
  tools.recorder.argv = {"pw-record",
                         "--target=speaker",
                         "-P",
                         "{ stream.capture.sink = true }",
                         "--format=s16",
                         "--channels=1",
                         "--rate=24000",
                         "--latency=20ms",
                         file};
  tools.recorder.environment = server.pipeWireEnvironment();
  tools.recorder.stdinPath = "/dev/null";
  tools.player.argv = {"pw-play", "--target=speaker", "--latency=20ms",
                       server.directory() + "/speech.wav"};
  tools.player.environment = server.pipeWireEnvironment();
  tools.player.stdinPath = tools.player.stdoutPath = "/dev/null";
  tools.recording = [file] { return readWav(file, test::kRate); };
  return tools;
}

// parec on the monitor and pacat on the sink, over the PulseAudio protocol.
Tools pulseTools(const test::SoundServer& server) {
  const std::string file = server.directory() + "/parec.raw";
  const std::vector<std::string> format = {"--raw", "--format=s16le", "--channels=1",
                                           "--rate=24000", "--latency-msec=20"};
  Tools tools;
  tools.name = "pulse";
  tools.recorder.argv = {"parec", "--device=speaker.monitor"};
  tools.recorder.argv.insert(tools.recorder.argv.end(), format.begin(), format.end());
  tools.recorder.environment = server.environment();
  tools.recorder.stdinPath = "/dev/null";
  tools.recorder.stdoutPath = file;
  tools.player.argv = {"pacat", "--playback", "--device=speaker"};
  tools.player.argv.insert(tools.player.argv.end(), format.begin(), format.end());
  tools.player.environment = server.environment();
  tools.player.stdinPath = server.directory() + "/speech.raw";
  tools.player.stdoutPath = "/dev/null";
  tools.recording = [file] { return readRaw(file); };
  return tools;
}

void awaitPlayer(test::ChildProcess& player, const std::string& name, double length) {
  const auto limit = std::chrono::milliseconds(static_cast<long>((length + 10.0) * 1000));
  if (player.wait(limit) != 0) {
    throw std::runtime_error(name + " did not play the speech: " + player.errors());
  }
}

// A recorder started kLead before the speech and stopped with SIGINT (the tools' own way to
// end cleanly, the file complete) kTail after it.
class Recorder {
 public:
  explicit Recorder(const Tools& tools) : tools_(tools), process_(tools.recorder) {}
  Recording stop() {
    process_.signal(SIGINT);
    if (!process_.waitFor(5s)) throw std::runtime_error(tools_.recorder.argv[0] + " did not stop");
    return {tools_.recording(), 0};
  }

 private:
  const Tools& tools_;
  test::ChildProcess process_;
};

// orvel-audio with the sink's monitor as its microphone and the sink as its output. When
// `play`, it plays the speech, queued kAhead seconds ahead; otherwise `player` (if any) plays
// it, started kLead into the run. Frames are placed by their firstSample, so that a gap in the
// process's timeline shows as one. `midway`, when given, starts a client halfway through the
// speech (one that asks the graph for a shorter cycle), which runs until the end.
using Midway = std::function<test::ChildProcess()>;
Recording runOrvelAudio(const test::SoundServer& server, const std::vector<std::int16_t>& speech,
                        bool play, const test::ChildOptions* player = nullptr,
                        const Midway* midway = nullptr) {
  test::AudioProcess process(server);
  process.request(
      test::startRequest({"native:in:speaker.monitor"}, {"native:out:speaker"}, "speech"), 20s);
  Recording result;
  std::map<std::uint64_t, std::vector<std::int16_t>> frames;
  const double length = static_cast<double>(speech.size()) / test::kRate;
  std::unique_ptr<test::ChildProcess> playing;
  std::unique_ptr<test::ChildProcess> joined;
  const auto start = Clock::now();
  std::size_t sent = 0;
  std::uint64_t expected = 0;
  bool first = true;
  std::optional<Clock::time_point> firstPlay;
  while (secondsSince(start) < kLead + length + kTail) {
    const double clock = secondsSince(start) - kLead;
    // The output plays from its first block on, so the backlog is counted from then: kAhead
    // seconds queued at once, and kept queued.
    if (play && !firstPlay && clock >= 0.0) firstPlay = Clock::now();
    while (firstPlay && sent < speech.size() &&
           static_cast<double>(sent) < (secondsSince(*firstPlay) + kAhead) * test::kRate) {
      const std::size_t count = std::min(kBlock, speech.size() - sent);
      process.send({{"op", "play"},
                    {"generation", "speech"},
                    {"deviceId", "native:out:speaker"},
                    {"samples", std::vector<std::int16_t>(speech.begin() + long(sent),
                                                          speech.begin() + long(sent + count))}});
      sent += count;
    }
    if (player != nullptr && !playing && clock >= 0.0) {
      playing = std::make_unique<test::ChildProcess>(*player);
    }
    if (midway != nullptr && !joined && clock >= length / 2) {
      joined = std::make_unique<test::ChildProcess>((*midway)());
    }
    const auto event = process.nextEvent(2s);
    if (!event) throw std::runtime_error("orvel-audio: no frames event within 2 s");
    if (event->json.at("type") != "frames") throw std::runtime_error(event->text);
    const auto firstSample = event->json.at("firstSample").get<std::uint64_t>();
    if (!first && firstSample != expected) ++result.gaps;
    first = false;
    expected = firstSample + test::kFrame;
    frames[firstSample] = event->json.at("frames").at(0).get<std::vector<std::int16_t>>();
  }
  if (playing) awaitPlayer(*playing, player->argv[0], length);
  process.finish(20s);
  const std::uint64_t origin = frames.begin()->first;
  const std::uint64_t end = frames.rbegin()->first + test::kFrame;
  result.samples.assign(static_cast<std::size_t>(end - origin), 0);
  for (const auto& [at, block] : frames) {
    std::copy(block.begin(), block.end(), result.samples.begin() + long(at - origin));
  }
  return result;
}

// The tools alone: recorder, then player, which ends by itself once the speech is played.
Recording runTools(const Tools& tools, double length) {
  Recorder recorder(tools);
  std::this_thread::sleep_for(std::chrono::duration<double>(kLead));
  test::ChildProcess player(tools.player);
  awaitPlayer(player, tools.player.argv[0], length);
  std::this_thread::sleep_for(std::chrono::duration<double>(kTail));
  return recorder.stop();
}

std::vector<double> normalised(const std::vector<std::int16_t>& samples) {
  std::vector<double> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / 32768.0;
  return out;
}

void report(benchmark::State& state, const std::string& kind, const std::string& who,
            const std::vector<std::int16_t>& speech, const Recording& recording) {
  if (const char* folder = std::getenv("ORVEL_BENCH_RECORDINGS")) {
    // For a closer look: what was played and each recording, as raw 16-bit 24 kHz mono.
    const auto write = [](const std::string& path, const std::vector<std::int16_t>& samples) {
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(samples.data()),
                 static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    };
    write(std::string(folder) + "/speech.raw", speech);
    write(std::string(folder) + "/" + kind + "-" + who + ".raw", recording.samples);
  }
  const auto reference = normalised(speech);
  const auto heard = normalised(recording.samples);
  const Alignment whole = align(reference, heard);
  const auto windows = windowLags(reference, heard, whole, kWindow, kWindowSearch);
  long lowest = whole.lag, highest = whole.lag;
  double lowPeak = 1e9, highPeak = -1e9, worstSnr = 1e9;
  std::string lags, peaks;
  for (const auto& window : windows) {
    lowest = std::min(lowest, window.lag);
    highest = std::max(highest, window.lag);
    lowPeak = std::min(lowPeak, window.peak);
    highPeak = std::max(highPeak, window.peak);
    worstSnr = std::min(worstSnr, window.snrDb);
    char text[64];
    std::snprintf(text, sizeof text, " %zu:%ld(%.2f, %.1f dB)", window.window, window.lag,
                  window.peak, window.snrDb);
    lags += text;
  }
  std::printf(
      "%s %s: lag %ld%+.2f, gain %.2f dB, SNR %.1f dB (%.1f dB sub-sample); per second:%s\n",
      kind.c_str(), who.c_str(), whole.lag, whole.fraction, 20.0 * std::log10(whole.gain),
      whole.snrDb, whole.fractionalSnrDb, lags.c_str());
  std::fflush(stdout);
  state.counters[who + "_snr_db"] = whole.snrDb;
  state.counters[who + "_subsample_snr_db"] = whole.fractionalSnrDb;
  state.counters[who + "_gain_db"] = 20.0 * std::log10(whole.gain);
  state.counters[who + "_lag"] = static_cast<double>(whole.lag);
  state.counters[who + "_lag_spread"] = static_cast<double>(highest - lowest);
  state.counters[who + "_peak_spread"] = windows.empty() ? 0.0 : highPeak - lowPeak;
  state.counters[who + "_worst_second_snr_db"] = worstSnr;
  state.counters[who + "_seconds_aligned"] = static_cast<double>(windows.size());
  if (recording.gaps > 0 || who.find("orvel") != std::string::npos)
    state.counters[who + "_gaps"] = static_cast<double>(recording.gaps);
}

// Argument: the server kind (server_kind_argument.h).
void BM_SpeechRoundTrip(benchmark::State& state) {
  const auto kind = serverKindArgument(state.range(0));
  const std::string name = test::serverName(kind);
  state.SetLabel(name);
  for (auto _ : state) {
    const auto server = test::startSoundServer(kind);
    server->addNullSink("speaker", "Speaker", {"rate=48000", "channels=1"});
    const auto speech = synthesiseSpeech(server->directory());
    const double length = static_cast<double>(speech.size()) / test::kRate;
    report(state, name, "orvel", speech, runOrvelAudio(*server, speech, true));
    std::vector<Tools> tools;
    const auto* pipewire = dynamic_cast<const test::PipeWireServer*>(server.get());
    if (pipewire != nullptr) tools.push_back(pipeWireTools(*pipewire));
    tools.push_back(pulseTools(*server));
    for (const auto& pair : tools) report(state, name, pair.name, speech, runTools(pair, length));
    // Each direction of orvel-audio on its own, against the first pair of tools: it plays
    // while the recorder listens, and it listens while the player plays.
    const Tools& partner = tools.front();
    {
      Recorder recorder(partner);
      runOrvelAudio(*server, speech, true);
      report(state, name, "orvel_to_" + partner.name, speech, recorder.stop());
    }
    report(state, name, partner.name + "_to_orvel", speech,
           runOrvelAudio(*server, speech, false, &partner.player));
    // A client asking for 128 samples a cycle joins halfway through: the graph shortens its
    // cycle under the conversation, whose timeline goes on without a gap.
    if (pipewire != nullptr) {
      const Midway join = [pipewire, length] {
        return pipewire->playSilence("speaker", "128", static_cast<unsigned>(length / 2 + 2));
      };
      report(state, name, "orvel_joined", speech,
             runOrvelAudio(*server, speech, true, nullptr, &join));
    }
  }
}
BENCHMARK(BM_SpeechRoundTrip)
    ->DenseRange(0, 4)
    ->ArgName("server")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
