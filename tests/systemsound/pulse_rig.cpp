/*
 * Supports the tests with three things: sine players, measurement of how loud a tone is in
 * captured audio, and a sound server with the program's process run against it. toneSamples is the
 * one source of sound, fed straight to the server or written to a file that a shell command plays.
 * Captured floats come back through level or steadyLevel, which read the left channel alone.
 * Players start asynchronously, so a test calls awaitStreams before it relies on them, and census
 * counts what the PipeWire graph then holds.
 */
#include "pulse_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pipewire_server.h"

namespace orvel::test {

const std::string kReadyLine =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";

// The dropped count is fixed at 0, so a test that compares against this line also asserts that no
// audio was lost before the restart.
std::string restartedLine(const std::string& reason) {
  return "{\"dropped\":0,\"reason\":\"" + reason + "\",\"type\":\"restarted\"}\n";
}

// Both channels get the same value, so a reader of the left channel alone misses nothing. The peak
// is 0.25 * 32767, about 8192, and a fraction of a frame at the end is cut off.
std::vector<std::int16_t> toneSamples(double frequency, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = kToneAmplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / kRate);
    samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(value));
  }
  return samples;
}

// Correlates the windowed samples with a cosine and a sine, so the phase at which the tone starts
// does not matter. The caller must keep first + frames within the stream and frames above zero,
// since neither is checked.
double level(const std::vector<float>& stereo, std::size_t first, std::size_t frames,
             double frequency) {
  double re = 0, im = 0, weights = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / frames);
    const double phase = 2 * M_PI * frequency * i / kRate;
    re += w * stereo[2 * (first + i)] * std::cos(phase);
    im += w * stereo[2 * (first + i)] * std::sin(phase);
    weights += w;
  }
  // A sine of amplitude A that fills the window gives a correlation of about A / 2 times the sum
  // of the weights. Doubling and dividing by that sum gives A back, so a full player tone reads
  // 0.25.
  return 2 * std::hypot(re, im) / weights;
}

namespace {

constexpr std::size_t kBlockFrames = 480;
// Two unknowns per tone, its cosine and its sine part: four for 440 and 550 Hz. A tone added to
// the list widens the fit by itself.
constexpr std::size_t kTerms = 2 * std::size(kOutsiderTones);
using Fit = std::array<double, kTerms>;

// Solves the normal equations `a x = b` by Gaussian elimination with partial pivoting.
Fit solve(std::array<Fit, kTerms> a, Fit b) {
  for (std::size_t column = 0; column < kTerms; ++column) {
    std::size_t pivot = column;
    for (std::size_t row = column + 1; row < kTerms; ++row)
      if (std::abs(a[row][column]) > std::abs(a[pivot][column])) pivot = row;
    // The largest remaining entry becomes the divisor, which keeps rounding errors small. The
    // right-hand side must swap along with the matrix rows.
    std::swap(a[column], a[pivot]);
    std::swap(b[column], b[pivot]);
    // Rows above the pivot are cleared as well as those below, so the matrix ends up diagonal and
    // each unknown is a single division, with no back substitution.
    for (std::size_t row = 0; row < kTerms; ++row) {
      if (row == column) continue;
      const double factor = a[row][column] / a[column][column];
      for (std::size_t k = column; k < kTerms; ++k) a[row][k] -= factor * a[column][k];
      b[row] -= factor * b[column];
    }
  }
  Fit x{};
  for (std::size_t i = 0; i < kTerms; ++i) x[i] = b[i] / a[i][i];
  return x;
}

// The cosine and sine of every outsider tone at `frame`.
Fit basis(std::size_t frame) {
  Fit terms{};
  for (std::size_t tone = 0; tone < std::size(kOutsiderTones); ++tone) {
    const double phase = 2 * M_PI * kOutsiderTones[tone] * static_cast<double>(frame) / kRate;
    terms[2 * tone] = std::cos(phase);
    terms[2 * tone + 1] = std::sin(phase);
  }
  return terms;
}

std::string playFileCommand(const SoundServer& server, double frequency, double seconds) {
  // Numbers the files across all calls in the process, so a later player never overwrites the file
  // an earlier one is still reading.
  static int count = 0;
  const std::string path = server.directory() + "/shell-" + std::to_string(++count) + ".raw";
  const auto samples = toneSamples(frequency, seconds);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // anyone gets the command that plays it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * 2));
  // Input comes from /dev/null so that the player cannot swallow lines meant for the shell that
  // started it, and its messages are discarded so that they stay out of the error output that
  // tests compare exactly.
  return "pacat --playback --raw --format=s16le --rate=48000 --channels=2 " + path +
         " </dev/null >/dev/null 2>&1";
}

}  // namespace

double steadyLevel(const std::vector<float>& stereo, std::size_t end, std::size_t frames,
                   double frequency) {
  const double* tone = std::find(std::begin(kOutsiderTones), std::end(kOutsiderTones), frequency);
  if (tone == std::end(kOutsiderTones))
    throw std::invalid_argument("not an outsider's tone: " + std::to_string(frequency));
  // At least one block guarantees a median to return, and frames <= end keeps the unsigned end -
  // frames from wrapping around.
  if (frames < kBlockFrames || frames > end || 2 * end > stereo.size())
    throw std::invalid_argument("no whole block before frame " + std::to_string(end));
  const auto term = static_cast<std::size_t>(2 * (tone - std::begin(kOutsiderTones)));
  std::vector<double> amplitudes;
  // Half a second, 24000 frames, gives 50 blocks. Frames left over at the end that do not fill a
  // block are ignored.
  for (std::size_t first = end - frames; first + kBlockFrames <= end; first += kBlockFrames) {
    // A 10 ms block holds 4.4 periods of 440 Hz and 5.5 of 550 Hz, too few to tell them apart by
    // correlation alone. The matrix records how much the terms overlap, and solving with it
    // removes each tone's share from the other.
    std::array<Fit, kTerms> gram{};
    Fit projection{};
    for (std::size_t frame = first; frame < first + kBlockFrames; ++frame) {
      const Fit terms = basis(frame);
      for (std::size_t i = 0; i < kTerms; ++i) {
        projection[i] += terms[i] * stereo[2 * frame];
        for (std::size_t j = 0; j < kTerms; ++j) gram[i][j] += terms[i] * terms[j];
      }
    }
    const Fit x = solve(gram, projection);
    amplitudes.push_back(std::hypot(x[term], x[term + 1]));
  }
  // With an even number of blocks this is the upper of the two middle values: index 25 of 50.
  const auto middle = amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2);
  std::nth_element(amplitudes.begin(), middle, amplitudes.end());
  return *middle;
}

// A shell that runs each line it reads in a child of its own; `exec` keeps the player itself
// the shell's child.
PlayerTree::PlayerTree(const SoundServer& server)
    : server_(server),
      shell_("/bin/sh", {"-c", "while read -r line; do eval \"$line\" & done; wait"},
             server.environment()) {}

// Returns without waiting for the player to be heard. The server is held by reference and must
// outlive the tree.
void PlayerTree::play(double frequency, double seconds) {
  shell_.write("exec " + playFileCommand(server_, frequency, seconds) + "\n");
}

PulseRig::PulseRig(ServerKind kind)
    : server_(startSoundServer(kind, std::chrono::milliseconds(30000))) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker", {"channels=2"});
}

EnvironmentOverrides libpulseSanitizerEnvironment() {
  EnvironmentOverrides environment;
#if defined(ORVEL_PULSE_TSAN_SUPPRESSIONS)
  // libpulse's own lock-free hand-overs are not ours to check, and without the symbolizer
  // nothing but a real report reaches standard error.
  environment["TSAN_OPTIONS"] =
      "halt_on_error=1:second_deadlock_stack=1:symbolize=0:"
      "suppressions=" ORVEL_PULSE_TSAN_SUPPRESSIONS;
#endif
  return environment;
}

EnvironmentOverrides PulseRig::environment() const {
  EnvironmentOverrides environment = server_->environment();
  // The sanitizer's entries are applied last and win over any of the same name from the server.
  for (const auto& entry : libpulseSanitizerEnvironment()) environment[entry.first] = entry.second;
  return environment;
}

ChildProcess PulseRig::mode(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{ORVEL_AUDIO_SHIPPED};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ChildProcess(modeOptions(std::move(argv)));
}

ChildOptions PulseRig::modeOptions(std::vector<std::string> argv) const {
  ChildOptions options;
  options.argv = std::move(argv);
  options.environment = environment();
  // The mode holds 0.68 s of audio in its ring and then drops what the server delivers, as it
  // must for a parent that stopped reading, and says so in its next status line. A test
  // process held up beside the whole suite for that long, with the system's 64 KiB pipe
  // (0.17 s) full, made a mode that kept up report a drop. 1 MiB holds 2.7 s, and is as much
  // as the kernel's default pipe-max-size lets an unprivileged process ask for.
  options.stdoutPipeBytes = 1 << 20;
  return options;
}

// An empty name means "orvel_speaker" itself, whatever the server's default is by then, so a test
// that unloaded that sink must name another.
ChildProcess PulseRig::play(double frequency, double seconds, const std::string& sink) const {
  return server_->play(sink.empty() ? "orvel_speaker" : sink, toneSamples(frequency, seconds),
                       kRate, 2);
}

}  // namespace orvel::test

namespace orvel::test {

std::string PulseRig::playCommand(double frequency, double seconds) const {
  return playFileCommand(*server_, frequency, seconds);
}

void PulseRig::awaitStreams(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t streams = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string list = server_->pactl({"list", "short", "sink-inputs"});
    // Each playback stream is one line of the short list, so newlines count streams. Players
    // inside the excluded tree count too.
    streams = static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
    if (streams >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server has " + std::to_string(streams) + " playback streams, not " +
                           std::to_string(count));
}

}  // namespace orvel::test

namespace orvel::test {

std::vector<ServerKind> serverKindsWhere(bool (*wanted)(ServerKind)) {
  std::vector<ServerKind> kinds;
  for (const ServerKind kind : allServerKinds())
    if (wanted(kind)) kinds.push_back(kind);
  return kinds;
}

bool offersOnlyPulseProtocol(ServerKind kind) {
  return !offersPipeWireProtocol(kind);
}

PulseRig::GraphCensus PulseRig::census(const std::string& nodeName) const {
  const auto* pipewire = dynamic_cast<const PipeWireServer*>(server_.get());
  if (pipewire == nullptr) throw std::logic_error("no PipeWire graph to count");
  std::vector<std::string> named;
  // Nodes and links come from two separate queries, between which the graph can change, so a
  // caller that expects exact numbers has to ask again until they settle.
  for (const auto& [id, props] : pipewire->objects("Node")) {
    const auto name = props.find("node.name");
    // Ids are kept as text because a link names its input node in a text property. With two stereo
    // players linked to both the sink and one capture node, the census is 8 links, 1 node and 4
    // links into it.
    if (name != props.end() && name->second == nodeName) named.push_back(std::to_string(id));
  }
  GraphCensus census;
  census.nodes = named.size();
  for (const auto& [id, props] : pipewire->objects("Link")) {
    ++census.links;
    const auto input = props.find("link.input.node");
    if (input != props.end() && std::find(named.begin(), named.end(), input->second) != named.end())
      ++census.linksIntoNodes;
  }
  return census;
}

}  // namespace orvel::test
