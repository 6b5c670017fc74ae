// The shipped orvel-audio in its system-sound mode against a real sound server (PulseAudio or
// PipeWire) on a private socket, with players (pacat) inside and outside the excluded process
// tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sound_server.h"

namespace orvel::test {

constexpr unsigned kRate = 48000;
constexpr double kToneAmplitude = 0.25;
// -60 dBFS: what a tone that is not heard must stay below.
constexpr double kInaudible = 0.001;
// -90 dBFS: what a tone of the excluded tree must stay below. Its streams never reach the mix,
// so its bin holds nothing but what the other tones leak into it.
constexpr double kExcludedSilence = 3.1623e-5;

// What a process running libpulse needs in its environment under ThreadSanitizer (the
// suppressions of libpulse's own hand-overs); nothing in other builds.
EnvironmentOverrides libpulseSanitizerEnvironment();

// Interleaved stereo 16-bit samples of a sine of kToneAmplitude.
std::vector<std::int16_t> toneSamples(double frequency, double seconds);

// The amplitude of a sine at `frequency` in the left channel of `frames` stereo frames
// starting at `first`, through a Hann window, so that tones starting, stopping or sitting
// beside it in other bins leak almost nothing into it.
double level(const std::vector<float>& stereo, std::size_t first, std::size_t frames,
             double frequency);

// What the players outside the excluded tree play.
constexpr double kOutsiderTones[] = {440, 550};

// The level of one of kOutsiderTones in the left channel of the `frames` stereo frames before
// frame `end`: the median, over its 10 ms blocks, of that tone's amplitude in a least-squares
// fit of every outsider tone to the block. Under load, PipeWire's graph breaks a stream's
// sound every few tenths of a second (a short stretch skipped, repeated or silent, mostly in
// every stream at once), and a 100 ms window holding one such break reads a fifth or half
// low; in a 10 ms block only the block with the break reads off. Beside two whole suites at
// once, at most 10 of the last 50 blocks did, while a tone that is too quiet or too loud, or
// missing for more than half the time, reads so in the median. Throws std::invalid_argument
// for a frequency that is not an outsider's.
double steadyLevel(const std::vector<float>& stereo, std::size_t end, std::size_t frames,
                   double frequency);

// A process that starts players as its own children on request: the root of a tree to exclude.
class PlayerTree {
 public:
  explicit PlayerTree(const SoundServer& server);
  int root() const { return shell_.pid(); }
  // Starts pacat playing the tone on the default sink as a child of the root.
  void play(double frequency, double seconds);

 private:
  const SoundServer& server_;
  ChildProcess shell_;
};

// The server with one stereo null sink, "orvel_speaker", and what the mode's process needs to
// reach it.
class PulseRig {
 public:
  explicit PulseRig(ServerKind kind = ServerKind::PulseAudio);
  SoundServer& server() { return *server_; }
  EnvironmentOverrides environment() const;
  // orvel-audio (shipped) with these arguments.
  ChildProcess mode(const std::vector<std::string>& arguments) const;
  // `argv` with the mode's environment and an output pipe that holds seconds of its audio.
  ChildOptions modeOptions(std::vector<std::string> argv) const;
  // A player outside every tree the mode excludes (a child of the test), on `sink` (default
  // sink when empty).
  ChildProcess play(double frequency, double seconds, const std::string& sink = "") const;
  // A file of toneSamples for pacat, and the shell command that plays it on the default sink.
  std::string playCommand(double frequency, double seconds) const;
  // Until the server has `count` playback streams; throws std::runtime_error after 10 s.
  void awaitStreams(std::size_t count) const;

  // What pw-dump shows of the graph (PipeWire kinds only): every link, the nodes named
  // `nodeName`, and the links into those nodes.
  struct GraphCensus {
    std::size_t links = 0;
    std::size_t nodes = 0;
    std::size_t linksIntoNodes = 0;
  };
  GraphCensus census(const std::string& nodeName) const;

 private:
  std::unique_ptr<SoundServer> server_;
};

// The server kinds for which `wanted` holds.
std::vector<ServerKind> serverKindsWhere(bool (*wanted)(ServerKind));
// Kinds whose clients speak the PulseAudio protocol, and those whose clients reach PipeWire's
// own.
bool offersOnlyPulseProtocol(ServerKind kind);

// The first status line.
extern const std::string kReadyLine;
std::string restartedLine(const std::string& reason);

}  // namespace orvel::test
