// PipeWire as a SoundServer: pipewire, the wireplumber session manager and pipewire-pulse,
// which serves the PulseAudio protocol, as a desktop runs them (Debian's packages with their
// own configuration), on a private runtime folder with a private session bus.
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
// wireplumber reads tests/support/pipewire/wireplumber/, which keeps it away from the
// machine's sound cards, cameras and Bluetooth.
#pragma once

#include <memory>

#include "sound_server.h"

namespace orvel::test {

class PipeWireServer : public SoundServer {
 public:
  // Starts the stack and waits (at most `startTimeout`) until it answers; throws
  // std::runtime_error with the log otherwise.
  explicit PipeWireServer(
      std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000));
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

 private:
  void launch(std::chrono::milliseconds timeout);
  ChildProcess startProcess(const std::vector<std::string>& argv,
                            const EnvironmentOverrides& extra = {}) const;
  void stopStack() noexcept;

  EnvironmentOverrides serverEnvironment_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> wireplumber_;
  std::unique_ptr<ChildProcess> pulse_;
};

}  // namespace orvel::test
