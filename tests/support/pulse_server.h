// A real PulseAudio server on a private socket, for tests of code that talks to audio devices.
//
// The server runs from the configuration in tests/support/pulse/ (shared with
// scripts/pulse-private-server), loads nothing that needs D-Bus, udev, X11 or sound hardware,
// starts with no devices at all, and works as root on a machine without a system instance.
// Devices are added by the test through modules (null sinks, null sources, pipe sources).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace orvel::test {

// One sink or source as `pactl list` shows it.
struct PulseDevice {
  std::uint32_t index = 0;
  std::string name;         // what clients open the device by; a sink's monitor is name + ".monitor"
  std::string description;  // the human-readable name clients show
  std::string driver;       // e.g. "module-null-sink.c"
  std::string sampleSpec;   // e.g. "s16le 2ch 44100Hz"
  std::string state;        // "RUNNING", "IDLE" or "SUSPENDED"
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

class PulseServer {
 public:
  // Starts the server and waits (at most `startTimeout`) until it answers; throws
  // std::runtime_error with the server's log otherwise.
  explicit PulseServer(std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000));
  // Stops the server (SIGTERM, SIGKILL after 3 s) and removes its directory.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server process, for tests that freeze it (SIGSTOP) the way a hung sound server acts.
  pid_t pid() const { return server_->pid(); }
  // "unix:<directory>/native".
  const std::string& serverAddress() const { return address_; }
  // The private directory: socket, cookie, client.conf, home, runtime and state dirs, log.
  const std::string& directory() const { return directory_; }
  // The server's own standard output and error.
  std::string logPath() const { return directory_ + "/server.log"; }
  std::string log() const;

  // What a client process needs to reach this server and nothing else: PULSE_SERVER,
  // PULSE_COOKIE and PULSE_CLIENTCONFIG (client.conf with autospawn off) in the private
  // directory, HOME in the private directory so libpulse writes nothing into the real home.
  const EnvironmentOverrides& environment() const { return environment_; }
  // Sets environment() in this process, for in-process clients (miniaudio contexts).
  // setenv is not thread-safe: call it before threads that read the environment start.
  void applyEnvironment() const;

  // pactl with environment(); throws std::runtime_error with pactl's message on failure.
  std::string pactl(const std::vector<std::string>& args) const;

  std::uint32_t loadModule(const std::string& name, const std::vector<std::string>& args = {});
  void unloadModule(std::uint32_t index);

  // Descriptions may hold any text except quotes, backslashes and control characters (the
  // module argument syntax cannot carry them); other text throws std::invalid_argument.
  // `extraArgs` go to the module unchanged, e.g. {"rate=24000", "channels=1"}.
  // A null sink's monitor source is "<name>.monitor", described "Monitor of <description>".
  // An idle null sink renders 2 s ahead, so a client that opens its monitor would wait up to
  // 2 s for its first samples. addNullSink therefore keeps a 20 ms parec on the monitor for
  // the sink's lifetime (attached while the sink is suspended, so the sink never renders
  // ahead): clients of the monitor get data at once and steadily.
  std::uint32_t addNullSink(const std::string& name, const std::string& description,
                            const std::vector<std::string>& extraArgs = {});
  std::uint32_t addNullSource(const std::string& name, const std::string& description,
                              const std::vector<std::string>& extraArgs = {});
  // The module creates the fifo. The source delivers audio only while something writes
  // into the fifo; with no writer its clients get no data at all.
  // `format` is a PulseAudio sample format name such as "s16le" or "float32le".
  std::uint32_t addPipeSource(const std::string& name, const std::string& description,
                              const std::string& fifoPath, unsigned rate, unsigned channels,
                              const std::string& format = "s16le");

  std::vector<PulseDevice> listSources() const;
  std::vector<PulseDevice> listSinks() const;

  // Plays interleaved 16-bit samples into a sink with pacat; the process ends after the
  // samples have been played. Destroying the returned process stops it.
  ChildProcess play(const std::string& sink, const std::vector<std::int16_t>& samples,
                    unsigned rate, unsigned channels) const;
  // Starts parec on a source, 16-bit at the given rate and channel count.
  PulseRecording record(const std::string& source, unsigned rate, unsigned channels) const;

 private:
  void waitUntilAnswering(std::chrono::milliseconds timeout);
  void keepMonitorResponsive(std::uint32_t module, const std::string& sink);
  void shutDown() noexcept;

  std::string directory_;
  std::string address_;
  EnvironmentOverrides environment_;
  std::unique_ptr<ChildProcess> server_;
  mutable unsigned playCount_ = 0;
  // Per null sink module: the parec that keeps its monitor at low latency.
  std::map<std::uint32_t, ChildProcess> monitorKeepers_;
};

}  // namespace orvel::test
