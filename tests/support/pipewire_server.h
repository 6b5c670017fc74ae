// PipeWire as a SoundServer: pipewire, the wireplumber session manager and pipewire-pulse,
// which serves the PulseAudio protocol, as a desktop runs them (Debian's packages with their
// own configuration), on a private runtime folder with a private session bus.
//
// Two versions: the machine's own (0.3.65, Debian 12), and 1.4 from a Debian 13 root that
// scripts/pipewire-root builds once and keeps. The 1.4 daemons run inside that root, each in a
// mount namespace of its own in which /proc, /dev, a fresh /tmp and the private directory
// (at its own path) are bind-mounted (tests/support/pipewire/trixie/enter-root): nothing is
// mounted on the machine, so nothing outlives the daemons, and no removal of the root can
// reach the machine's /dev. The clients stay on the machine and use the same paths, since the
// private directory has the same path inside the root; the daemons' pids are the machine's.
//
// Differences from PulseAudio that tests meet:
//  - There is no module-null-source: a silent microphone is a null sink created with the
//    media class of a virtual source, which PipeWire lists as a source of that name.
//  - module-pipe-source exists (over PipeWire's pipe tunnel), but the graph's clock paces it:
//    what the writer did not provide in time is silence, and a writer running a little fast
//    or slow does not make its clock drift.
//  - Null sinks are mono unless asked otherwise (see addNullSink).
//  - pipewire-pulse's placeholder sink ("auto_null", module-always-sink) is unloaded at start,
//    so that the server starts without devices like the PulseAudio fixture.
// wireplumber reads tests/support/pipewire/wireplumber/ (0.4, Lua) or
// tests/support/pipewire/trixie/wireplumber/ (0.5), which keep it away from the machine's
// sound cards, cameras and Bluetooth.
#pragma once

#include <memory>

#include "sound_server.h"

namespace orvel::test {

// The Debian 13 root holding PipeWire 1.4, built by scripts/pipewire-root when the cache holds
// none; throws std::runtime_error with the script's message when it cannot be built. One
// answer per test process: the script's lock makes processes that start at once wait for a
// single build.
std::string pipeWire14Root();

class PipeWireServer : public SoundServer {
 public:
  // Starts the stack and waits (at most `startTimeout`) until it answers; throws
  // std::runtime_error with the log otherwise.
  // `kind` is one of the PipeWire kinds. The 1.4 root is built first when the cache holds
  // none (a minute or two, not counted in `startTimeout`).
  explicit PipeWireServer(
      ServerKind kind, std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000));
  // Stops the stack and its session bus and removes the directory.
  ~PipeWireServer() override;

  pid_t pid() const override { return pulse_->pid(); }
  std::vector<pid_t> pids() const override {
    return {pipewire_->pid(), wireplumber_->pid(), pulse_->pid()};
  }
  void signal(int number) override;
  void kill() override;
  void restart(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) override;

  // One channel unless `extraArgs` say otherwise: PipeWire's channel mixer puts a mono stream
  // on both channels of a stereo sink at full level and folds the monitor back to mono at
  // -3 dB each, so a mono round trip would come back 3 dB louder than it went in; through a
  // mono sink it comes back as it was, as on PulseAudio.
  std::uint32_t addNullSink(const std::string& name, const std::string& description,
                            const std::vector<std::string>& extraArgs = {}) override;
  std::uint32_t addNullSource(const std::string& name, const std::string& description,
                              const std::vector<std::string>& extraArgs = {}) override;
  bool pipeSourceFollowsTheWriter() const override { return false; }
  bool graphMissedACycleSince(std::chrono::steady_clock::time_point from) const override;

  // The pid of the pipewire daemon itself (the graph), beside pid() (the protocol server).
  pid_t graphPid() const { return pipewire_->pid(); }
  // An environment in which libpipewire reaches this server's daemon whatever the kind offers
  // its clients, for PipeWire's own tools (pw-cli, pw-cat) in fixtures and benchmarks.
  const EnvironmentOverrides& pipeWireEnvironment() const { return pipeWireEnvironment_; }
  // The graph's objects of one type ("Node", "Link", ...), each its id and its properties. (pw-cli
  // rather than pw-dump: the machine's pw-dump writes JSON that does not parse for some objects of
  // PipeWire 1.4.)
  using GraphObject = std::pair<std::int64_t, std::map<std::string, std::string>>;
  // A few properties each, as `pw-cli ls` shows them.
  std::vector<GraphObject> objects(const std::string& type) const;
  // Sets a key of the graph's "settings" metadata (pw-metadata), such as clock.force-quantum
  // or clock.force-rate; "0" releases what such a key forced. Throws with pw-metadata's
  // message when it fails.
  void setGraphSetting(const std::string& key, const std::string& value) const;
  // pw-play playing `seconds` of silence (48 kHz mono) into `sink`, asking the graph for
  // `latency` (pw-play's --latency: samples, or a time such as "5ms").
  ChildProcess playSilence(const std::string& sink, const std::string& latency,
                           unsigned seconds) const;
  // How long the graph's cycles took, in microseconds, over `span` (pw-profiler): a cycle of
  // 1024 samples at 48 kHz is 21333 us.
  std::vector<std::int64_t> graphCyclesUs(std::chrono::milliseconds span) const;
  // Every property of one object (`pw-cli info`).
  std::map<std::string, std::string> properties(std::int64_t id) const;

 private:
  // The private configuration folder: wireplumber's, for its version.
  void prepareConfiguration();
  void launch(std::chrono::milliseconds timeout);
  // `argv` with the daemons' environment, inside the root for 1.4.
  ChildProcess startProcess(const std::vector<std::string>& argv,
                            const EnvironmentOverrides& extra = {}) const;
  void stopStack() noexcept;

  // Empty for the machine's PipeWire; the Debian 13 root for 1.4.
  std::string root_;
  EnvironmentOverrides serverEnvironment_;
  EnvironmentOverrides pipeWireEnvironment_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> wireplumber_;
  std::unique_ptr<ChildProcess> pulse_;
};

}  // namespace orvel::test
