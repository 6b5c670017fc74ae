// A real sound server on a private socket, for tests of code that talks to audio devices.
//
// Linux desktops run PulseAudio, or PipeWire, which clients reach through its own protocol or,
// where only the PulseAudio socket is passed to them (a sandbox), through pipewire-pulse.
// SoundServer is what a test sees of any of them: the socket and environment a client needs,
// devices added and removed through the PulseAudio protocol's modules (pipewire-pulse serves
// them on every PipeWire kind), and pacat/parec playing and recording. Each server starts with
// no devices at all, loads nothing that touches the machine's sound cards, and lives in a
// private directory that its destructor removes. startSoundServer() picks the implementation,
// so that a test runs against every kind with one parameter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

namespace orvel::test {

// A server, and the protocol its clients are given to reach it with.
enum class ServerKind {
  PulseAudio,       // PulseAudio 16.1, the machine's own package
  PipeWirePulse,    // PipeWire 0.3.65 (the machine's), its own socket hidden from clients
  PipeWire,         // PipeWire 0.3.65, both sockets offered, as on a desktop
  PipeWire14Pulse,  // PipeWire 1.4 from a Debian 13 root, its own socket hidden from clients
  PipeWire14,       // PipeWire 1.4 from a Debian 13 root, both sockets offered
};

// The enumerator's name: readable, and usable in test names.
std::string serverName(ServerKind kind);
// The kind serverName() names so, if any.
std::optional<ServerKind> serverKindNamed(const std::string& name);
// Every server the tests run against in this build: ORVEL_SERVER_KINDS of tests/CMakeLists.txt
// (the sanitizer builds leave a kind out).
std::vector<ServerKind> allServerKinds();
// Whether the server is PipeWire (pipewire, wireplumber and pipewire-pulse), of either version.
bool isPipeWire(ServerKind kind);
// Whether it is the PipeWire 1.4 that runs in a Debian 13 root.
bool isPipeWire14(ServerKind kind);
// Whether environment() lets libpipewire reach the server's PipeWire daemon. Where it does not,
// libpipewire finds no daemon at all and a client speaks the PulseAudio protocol (PULSE_SERVER).
bool offersPipeWireProtocol(ServerKind kind);
void PrintTo(ServerKind kind, std::ostream* out);
// Names parameterised tests by their server:
// INSTANTIATE_TEST_SUITE_P(Servers, T, ::testing::ValuesIn(allServerKinds()), ServerKindName());
struct ServerKindName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& param) const {
    return serverName(param.param);
  }
};

// One sink or source as `pactl list` shows it.
struct PulseDevice {
  std::uint32_t index = 0;
  std::string name;  // what clients open the device by; a sink's monitor is name + ".monitor"
  std::string description;        // the human-readable name clients show
  std::string driver;             // e.g. "module-null-sink.c"
  std::string sampleSpec;         // e.g. "s16le 2ch 44100Hz"
  std::string state;              // "RUNNING", "IDLE" or "SUSPENDED"
  std::int64_t ownerModule = -1;  // -1 when the device belongs to no module
};

// The writing end of a pipe source's fifo. Writes are bounded in time: a server that stops
// reading fails the write instead of blocking the test.
class PulseFifoWriter {
 public:
  explicit PulseFifoWriter(const std::string& fifoPath);
  ~PulseFifoWriter();
  PulseFifoWriter(const PulseFifoWriter&) = delete;
  PulseFifoWriter& operator=(const PulseFifoWriter&) = delete;

  // Writes every byte or throws std::runtime_error after `timeout`.
  void write(const void* data, std::size_t bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Bytes written and not yet read by the server.
  std::size_t queuedBytes() const;
  void writeSamples(const std::vector<std::int16_t>& samples,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  void writeSamples(const std::vector<float>& samples,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  int fd_ = -1;
};

// parec reading a source as 16-bit samples while the test does something else.
class PulseRecording {
 public:
  PulseRecording(ChildProcess process, unsigned channels);

  // Reads the next `frames` frames (interleaved); throws when they do not come within
  // `timeout`.
  std::vector<std::int16_t> read(std::size_t frames, std::chrono::milliseconds timeout);

 private:
  ChildProcess process_;
  unsigned channels_;
};

class SoundServer {
 public:
  // Stops every process of the server and removes its directory.
  virtual ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ServerKind kind() const { return kind_; }
  std::string name() const { return serverName(kind_); }

  // The process that serves the PulseAudio protocol (pulseaudio, or pipewire-pulse): the one
  // a client's connection ends in.
  virtual pid_t pid() const = 0;
  // Every process of the server, for whole-system CPU accounting: pulseaudio alone, or
  // pipewire, wireplumber and pipewire-pulse.
  virtual std::vector<pid_t> pids() const = 0;
  // Sends `number` to every process of the server, e.g. SIGSTOP and SIGCONT to freeze and
  // thaw the whole of it the way a hung sound server acts.
  virtual void signal(int number) = 0;
  // Kills every process of the server with SIGKILL, as a crash does, and waits until they are
  // gone. The devices the test added go with them.
  virtual void kill() = 0;
  // Starts the server again on the same socket, with no devices, and waits (at most
  // `timeout`) until it answers. Whatever still ran of the old server is killed first.
  virtual void restart(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) = 0;

  // "unix:<path of the PulseAudio-protocol socket>", inside directory().
  const std::string& serverAddress() const { return address_; }
  // The private directory: socket, home, runtime and state folders, logs, fifos.
  const std::string& directory() const { return directory_; }
  // The server's own standard output and error.
  std::string logPath() const { return directory_ + "/server.log"; }
  std::string log() const;

  // What a client process needs to reach this server and nothing else: PULSE_SERVER,
  // PULSE_COOKIE and PULSE_CLIENTCONFIG (client.conf with autospawn off) in the private
  // directory, HOME in the private directory so libpulse writes nothing into the real home,
  // and PIPEWIRE_RUNTIME_DIR and PIPEWIRE_REMOTE: the server's PipeWire socket where the kind
  // offers PipeWire's protocol, and otherwise a path in the private directory where nothing
  // exists, so libpipewire fails at once and never finds the machine's own daemon.
  const EnvironmentOverrides& environment() const { return environment_; }
  // Sets environment() in this process, for in-process clients (miniaudio contexts).
  // setenv is not thread-safe: call it before threads that read the environment start.
  void applyEnvironment() const;

  // pactl with environment(); throws std::runtime_error with pactl's message on failure.
  std::string pactl(const std::vector<std::string>& args) const;

  std::uint32_t loadModule(const std::string& name, const std::vector<std::string>& args = {});
  virtual void unloadModule(std::uint32_t index);

  // Descriptions may hold any text except quotes, backslashes and control characters (the
  // module argument syntax cannot carry them); other text throws std::invalid_argument.
  // `extraArgs` go to the module unchanged, e.g. {"rate=24000", "channels=1"}.
  // A null sink's monitor source is "<name>.monitor", described "Monitor of <description>";
  // it serves as a microphone that hears what is played to the sink.
  virtual std::uint32_t addNullSink(const std::string& name, const std::string& description,
                                    const std::vector<std::string>& extraArgs = {});
  // A source named `name` that delivers steady silence.
  virtual std::uint32_t addNullSource(const std::string& name, const std::string& description,
                                      const std::vector<std::string>& extraArgs = {}) = 0;
  // A source fed by writing raw samples into `fifoPath` (created by the server).
  // `format` is a PulseAudio sample format name such as "s16le" or "float32le".
  // PulseAudio delivers exactly what is written, paced by the writer, and nothing while
  // nobody writes; PipeWire paces the source by its own clock and fills what the writer did
  // not provide in time with silence (see pipeSourceFollowsTheWriter()).
  std::uint32_t addPipeSource(const std::string& name, const std::string& description,
                              const std::string& fifoPath, unsigned rate, unsigned channels,
                              const std::string& format = "s16le");
  // True when a pipe source's clock is its writer's, so that a writer paced a little fast or
  // slow makes a microphone whose clock drifts against the machine's.
  virtual bool pipeSourceFollowsTheWriter() const = 0;
  // True when the server's graph ran a cycle without one of its nodes at or after `from`.
  // PipeWire's graph does not wait for a node that is late: that node's quantum is lost or
  // replaced by the next one's, and the next quantum is silence, so a recording carries a
  // glitch the recording client could not have prevented. PulseAudio has no such graph.
  virtual bool graphMissedACycleSince(std::chrono::steady_clock::time_point /*from*/) const {
    return false;
  }

  std::vector<PulseDevice> listSources() const;
  std::vector<PulseDevice> listSinks() const;

  // Plays interleaved 16-bit samples into a sink with pacat; the process ends after the
  // samples have been played. Destroying the returned process stops it.
  ChildProcess play(const std::string& sink, const std::vector<std::int16_t>& samples,
                    unsigned rate, unsigned channels) const;
  // Starts parec on a source, 16-bit at the given rate and channel count, in the order of
  // `channelMap` (pactl's names, e.g. "front-left,front-right"; parec's default when empty).
  PulseRecording record(const std::string& source, unsigned rate, unsigned channels,
                        const std::string& channelMap = "") const;

 protected:
  // Creates the private directory with home/, runtime/ and state/ (all 0700).
  explicit SoundServer(ServerKind kind);
  // Polls `pactl info` until it succeeds; throws with the log when `running` turns false or
  // the time runs out.
  void waitUntilAnswering(std::chrono::milliseconds timeout, ChildProcess& server);
  // Throws std::invalid_argument unless `name` is letters, digits, '_', '-' and '.', and
  // `description` something module arguments can quote.
  static void requireDeviceNaming(const std::string& name, const std::string& description);
  // Removes the directory; derived destructors stop their processes first.
  void removeDirectory() noexcept;

  ServerKind kind_;
  std::string directory_;
  std::string address_;
  EnvironmentOverrides environment_;
  mutable unsigned playCount_ = 0;
};

// Starts the server of the given kind with no devices; throws with its log when it does not
// answer within `startTimeout`.
std::unique_ptr<SoundServer> startSoundServer(
    ServerKind kind, std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000));

}  // namespace orvel::test
