#include "pulse_server.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORVEL_PULSE_CONFIG_DIR
#error "ORVEL_PULSE_CONFIG_DIR must name tests/support/pulse"
#endif

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string configFile(const char* name) {
  return std::string(ORVEL_PULSE_CONFIG_DIR) + "/" + name;
}

}  // namespace

PulseServer::PulseServer(milliseconds startTimeout) : SoundServer(ServerKind::PulseAudio) {
  const std::string socket = directory_ + "/native";
  address_ = "unix:" + socket;
  environment_ = {
      {"PULSE_SERVER", address_},
      {"PULSE_COOKIE", directory_ + "/cookie"},
      {"PULSE_CLIENTCONFIG", configFile("client.conf")},
      // No PipeWire here: libpipewire, looking in a folder that never exists, fails at once
      // and never finds the machine's own daemon.
      {"PIPEWIRE_RUNTIME_DIR", directory_ + "/no-pipewire"},
      {"PIPEWIRE_REMOTE", directory_ + "/no-pipewire/pipewire-0"},
      {"HOME", directory_ + "/home"},
  };
  try {
    launch(startTimeout);
  } catch (...) {
    server_.reset();
    throw;
  }
}

PulseServer::~PulseServer() {
  monitorKeepers_.clear();
  server_.reset();
}

void PulseServer::launch(milliseconds timeout) {
  const std::string socket = directory_ + "/native";
  const std::string cookie = directory_ + "/cookie";
  // PulseAudio 16 runs as root in per-user mode: it only warns "This program is not
  // intended to be run as root". What it must not do as root is pick up root's real
  // session, so every path it derives is pointed into the private directory:
  //  - HOME / XDG_CONFIG_HOME: cookie and per-user config lookups;
  //  - XDG_RUNTIME_DIR / PULSE_RUNTIME_PATH: runtime dir (otherwise /run/user/0 or /tmp);
  //  - PULSE_STATE_PATH: the machine-id-named state dir (otherwise ~/.config/pulse);
  //  - PULSE_CONFIG: our daemon.conf instead of /etc/pulse/daemon.conf;
  //  - no DISPLAY and no DBUS_SESSION_BUS_ADDRESS: the server's D-Bus lookup fails at once
  //    (one warning in the log) instead of registering on, or autolaunching, a session bus.
  // `-n -F server.pa` keeps /etc/pulse/default.pa (udev, X11, D-Bus modules) out, and the
  // native protocol is loaded with `-L` on the private socket with anonymous access.
  const std::string home = directory_ + "/home";
  ChildOptions options;
  options.argv = {"pulseaudio",
                  "-n",
                  "-F",
                  configFile("server.pa"),
                  "-L",
                  "module-native-protocol-unix socket='" + socket +
                      "' auth-anonymous=1 auth-cookie='" + cookie + "'"};
  options.environment = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_RUNTIME_DIR", directory_ + "/runtime"},
      {"PULSE_RUNTIME_PATH", directory_ + "/runtime"},
      {"PULSE_STATE_PATH", directory_ + "/state"},
      {"PULSE_CONFIG", configFile("daemon.conf")},
      {"PULSE_CLIENTCONFIG", configFile("client.conf")},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"PULSE_SERVER", ""},
      {"PULSE_COOKIE", ""},
  };
  options.stdinPath = "/dev/null";
  options.stdoutPath = logPath();
  options.stderrPath = logPath();
  server_ = std::make_unique<ChildProcess>(options);
  waitUntilAnswering(timeout, *server_);
}

void PulseServer::signal(int number) {
  server_->signal(number);
}

void PulseServer::kill() {
  server_->signal(SIGKILL);
  server_->wait(milliseconds(5000));
  monitorKeepers_.clear();
}

void PulseServer::restart(milliseconds timeout) {
  kill();
  server_.reset();
  // A killed server leaves its socket behind; the new one replaces it.
  launch(timeout);
}

void PulseServer::unloadModule(std::uint32_t index) {
  monitorKeepers_.erase(index);
  SoundServer::unloadModule(index);
}

std::uint32_t PulseServer::addNullSink(const std::string& name, const std::string& description,
                                       const std::vector<std::string>& extraArgs) {
  const auto module = SoundServer::addNullSink(name, description, extraArgs);
  try {
    keepMonitorResponsive(module, name);
  } catch (...) {
    unloadModule(module);
    throw;
  }
  return module;
}

void PulseServer::keepMonitorResponsive(std::uint32_t module, const std::string& sink) {
  pactl({"suspend-sink", sink, "1"});
  ChildOptions options;
  options.argv = {"parec",        "--device=" + sink + ".monitor",
                  "--raw",        "--format=s16le",
                  "--channels=1", "--latency-msec=20"};
  options.environment = environment_;
  options.stdinPath = "/dev/null";
  options.stdoutPath = "/dev/null";
  options.stderrPath = directory_ + "/parec.log";
  auto keeper = ChildProcess(options);

  // The keeper's latency request must reach the sink before it resumes.
  std::uint32_t monitorIndex = 0;
  for (const auto& source : listSources()) {
    if (source.name == sink + ".monitor") monitorIndex = source.index;
  }
  const auto attached = [&] {
    std::istringstream lines(pactl({"list", "short", "source-outputs"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string output, source;
      if (std::getline(fields, output, '\t') && std::getline(fields, source, '\t') &&
          source == std::to_string(monitorIndex))
        return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + milliseconds(5000);
  while (!attached()) {
    if (!keeper.running() || Clock::now() >= deadline) {
      throw std::runtime_error("parec did not attach to " + sink + ".monitor; see " + directory_ +
                               "/parec.log");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pactl({"suspend-sink", sink, "0"});
  monitorKeepers_.emplace(module, std::move(keeper));
}

std::uint32_t PulseServer::addNullSource(const std::string& name, const std::string& description,
                                         const std::vector<std::string>& extraArgs) {
  requireDeviceNaming(name, description);
  // module-null-source takes its description directly, not as a property list.
  std::vector<std::string> args = {"source_name=" + name, "description='" + description + "'"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return loadModule("module-null-source", args);
}

}  // namespace orvel::test
