// The PulseAudio server as a SoundServer.
//
// The server runs from the configuration in tests/support/pulse/ (shared with
// scripts/pulse-private-server), loads nothing that needs D-Bus, udev, X11 or sound hardware,
// starts with no devices at all, and works as root on a machine without a system instance.
#pragma once

#include <map>
#include <memory>

#include "sound_server.h"

namespace orvel::test {

class PulseServer : public SoundServer {
 public:
  // Starts the server and waits (at most `startTimeout`) until it answers; throws
  // std::runtime_error with the server's log otherwise.
  explicit PulseServer(std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000));
  // Stops the server (SIGTERM, SIGKILL after 3 s) and removes its directory.
  ~PulseServer() override;

  pid_t pid() const override { return server_->pid(); }
  std::vector<pid_t> pids() const override { return {server_->pid()}; }
  void signal(int number) override;
  void kill() override;
  void restart(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) override;

  void unloadModule(std::uint32_t index) override;
  // An idle null sink renders 2 s ahead, so a client that opens its monitor would wait up to
  // 2 s for its first samples. addNullSink therefore keeps a 20 ms parec on the monitor for
  // the sink's lifetime (attached while the sink is suspended, so the sink never renders
  // ahead): clients of the monitor get data at once and steadily.
  std::uint32_t addNullSink(const std::string& name, const std::string& description,
                            const std::vector<std::string>& extraArgs = {}) override;
  // module-null-source.
  std::uint32_t addNullSource(const std::string& name, const std::string& description,
                              const std::vector<std::string>& extraArgs = {}) override;
  bool pipeSourceFollowsTheWriter() const override { return true; }

 private:
  void launch(std::chrono::milliseconds timeout);
  void keepMonitorResponsive(std::uint32_t module, const std::string& sink);

  std::unique_ptr<ChildProcess> server_;
  // Per null sink module: the parec that keeps its monitor at low latency.
  std::map<std::uint32_t, ChildProcess> monitorKeepers_;
};

}  // namespace orvel::test
