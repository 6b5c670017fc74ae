#include "pipewire_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORVEL_PIPEWIRE_CONFIG_DIR
#error "ORVEL_PIPEWIRE_CONFIG_DIR must name tests/support/pipewire"
#endif
#ifndef ORVEL_PIPEWIRE_ROOT_SCRIPT
#error "ORVEL_PIPEWIRE_ROOT_SCRIPT must name scripts/pipewire-root"
#endif

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until `path` exists, or throws naming `what` once `process` ended or time ran out.
void waitForFile(const std::string& path, ChildProcess& process, const std::string& what,
                 Clock::time_point deadline, const SoundServer& server) {
  while (::access(path.c_str(), F_OK) != 0) {
    if (!process.running() || Clock::now() >= deadline) {
      throw std::runtime_error(what + " did not create " + path + ". The log:\n" + server.log());
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Building the root takes a minute or two the first time; later calls find it at once.
constexpr milliseconds kRootBuildTimeout{20 * 60 * 1000};

}  // namespace

std::string pipeWire14Root() {
  static const std::string root = [] {
    const auto result = runCommand({ORVEL_PIPEWIRE_ROOT_SCRIPT}, {}, kRootBuildTimeout);
    std::string path = result.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (result.exitStatus != 0 || path.empty() ||
        ::access((path + "/usr/bin/pipewire").c_str(), X_OK) != 0) {
      throw std::runtime_error("No Debian 13 root with PipeWire 1.4: " ORVEL_PIPEWIRE_ROOT_SCRIPT
                               " exited with status " +
                               std::to_string(result.exitStatus) +
                               " (run it as root to build the root): " + result.err);
    }
    return path;
  }();
  return root;
}

PipeWireServer::PipeWireServer(ServerKind kind, milliseconds startTimeout) : SoundServer(kind) {
  if (!isPipeWire(kind)) {
    throw std::invalid_argument("PipeWireServer cannot be a " + serverName(kind) + " server");
  }
  if (isPipeWire14(kind)) root_ = pipeWire14Root();
  const std::string runtime = directory_ + "/runtime";
  address_ = "unix:" + runtime + "/pulse/native";
  // libpipewire looks for its daemon at PIPEWIRE_REMOTE (an absolute path) first, then in
  // PIPEWIRE_RUNTIME_DIR and XDG_RUNTIME_DIR. Both point at the daemon's socket where the kind
  // offers PipeWire's protocol; otherwise at a folder that never exists, so that libpipewire
  // fails at once and a client falls back to the PulseAudio protocol, as in a sandbox that
  // passes only the PulseAudio socket.
  const std::string nowhere = directory_ + "/no-pipewire";
  pipeWireEnvironment_ = {
      {"PIPEWIRE_RUNTIME_DIR", runtime},
      {"PIPEWIRE_REMOTE", runtime + "/pipewire-0"},
      {"HOME", directory_ + "/home"},
  };
  // pipewire-pulse asks for no cookie; client.conf keeps libpulse from spawning a server of
  // its own.
  environment_ = {
      {"PULSE_SERVER", address_},
      {"PULSE_COOKIE", directory_ + "/cookie"},
      {"PULSE_CLIENTCONFIG", std::string(ORVEL_PULSE_CONFIG_DIR) + "/client.conf"},
      {"PIPEWIRE_RUNTIME_DIR", offersPipeWireProtocol(kind) ? runtime : nowhere},
      {"PIPEWIRE_REMOTE",
       offersPipeWireProtocol(kind) ? runtime + "/pipewire-0" : nowhere + "/pipewire-0"},
      {"HOME", directory_ + "/home"},
  };
  // Every folder the three programs derive is private: the runtime folder (the sockets of
  // PipeWire, of the PulseAudio protocol and of the session bus), home, state (wireplumber's
  // remembered volumes) and the configuration, which is Debian's own except for
  // wireplumber's hardware monitors (tests/support/pipewire/wireplumber/, linked into the
  // private configuration folder, where pipewire-pulse also writes its cookie). Nothing points
  // at an X or Wayland display, and the session bus is a dbus-daemon of this server's own.
  serverEnvironment_ = {
      {"HOME", directory_ + "/home"},
      {"XDG_RUNTIME_DIR", runtime},
      {"XDG_CONFIG_HOME", directory_ + "/config"},
      {"XDG_STATE_HOME", directory_ + "/state"},
      {"XDG_DATA_HOME", directory_ + "/home/.local/share"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"PIPEWIRE_RUNTIME_DIR", ""},
      {"PIPEWIRE_REMOTE", ""},
      {"PULSE_SERVER", ""},
      {"PULSE_COOKIE", ""},
      {"PULSE_RUNTIME_PATH", ""},
      {"PULSE_CLIENTCONFIG", ""},
  };
  try {
    prepareConfiguration();
    const auto deadline = Clock::now() + startTimeout;
    bus_ = std::make_unique<ChildProcess>(
        startProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                      "--address=unix:path=" + runtime + "/bus"}));
    waitForFile(runtime + "/bus", *bus_, "dbus-daemon", deadline, *this);
    launch(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  } catch (...) {
    stopStack();
    throw;
  }
}

PipeWireServer::~PipeWireServer() {
  stopStack();
}

void PipeWireServer::stopStack() noexcept {
  // Clients first, the graph last, the bus after everything that uses it.
  pulse_.reset();
  wireplumber_.reset();
  pipewire_.reset();
  bus_.reset();
}

void PipeWireServer::prepareConfiguration() {
  const std::string config = directory_ + "/config";
  if (::mkdir(config.c_str(), 0700) != 0) {
    throw std::runtime_error("Cannot create the configuration folder " + config + ": " +
                             std::strerror(errno));
  }
  if (root_.empty()) {
    if (::symlink(ORVEL_PIPEWIRE_CONFIG_DIR "/wireplumber", (config + "/wireplumber").c_str()) !=
        0) {
      throw std::runtime_error("Cannot link wireplumber's configuration into " + config + ": " +
                               std::strerror(errno));
    }
    return;
  }
  // Inside the root the source tree is out of sight: wireplumber 0.5's configuration is
  // copied into the private directory, which the root shares.
  std::error_code error;
  std::filesystem::copy(ORVEL_PIPEWIRE_CONFIG_DIR "/trixie/wireplumber", config + "/wireplumber",
                        std::filesystem::copy_options::recursive, error);
  if (error) {
    throw std::runtime_error("Cannot copy wireplumber's configuration into " + config + ": " +
                             error.message());
  }
}

ChildProcess PipeWireServer::startProcess(const std::vector<std::string>& argv,
                                          const EnvironmentOverrides& extra) const {
  ChildOptions options;
  options.argv = argv;
  if (!root_.empty()) {
    options.argv = {ORVEL_PIPEWIRE_CONFIG_DIR "/trixie/enter-root", root_, directory_};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  }
  options.environment = serverEnvironment_;
  for (const auto& [key, value] : extra) options.environment[key] = value;
  options.stdinPath = "/dev/null";
  options.stdoutPath = logPath();
  options.stderrPath = logPath();
  return ChildProcess(options);
}

void PipeWireServer::launch(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string runtime = directory_ + "/runtime";
  // The order a desktop session starts them in: the graph, its session manager, then the
  // protocol server, which is a client of the graph.
  // The graph reports a node that missed its cycle ("client too slow!") only at the info level
  // of its node topic; that topic alone is raised, which adds a few dozen lines to the log.
  // 1.4 stamps its lines with the time of day unless told to use the monotonic clock.
  pipewire_ = std::make_unique<ChildProcess>(startProcess(
      {"pipewire"}, {{"PIPEWIRE_DEBUG", "2,pw.node:3"}, {"PIPEWIRE_LOG_TIMESTAMP", "monotonic"}}));
  waitForFile(runtime + "/pipewire-0", *pipewire_, "pipewire", deadline, *this);
  wireplumber_ = std::make_unique<ChildProcess>(startProcess({"wireplumber"}));
  pulse_ = std::make_unique<ChildProcess>(startProcess({"pipewire-pulse"}));
  waitUntilAnswering(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), *pulse_);

  // Streams are linked to devices by wireplumber: the server is ready for them only once the
  // session manager is connected.
  for (;;) {
    if (pactl({"list", "short", "clients"}).find("wireplumber") != std::string::npos) break;
    if (!wireplumber_->running() || Clock::now() >= deadline) {
      throw std::runtime_error("wireplumber did not connect to pipewire. The log:\n" + log());
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pactl({"unload-module", "module-always-sink"});
}

bool PipeWireServer::graphMissedACycleSince(Clock::time_point from) const {
  // Each log line starts with its level and the time on the monotonic clock, which is the
  // steady clock's: "[I][23915.172126] pw.node ... (pipe_mic1-34) client too slow! ..." on
  // 0.3.65, "[I][01030.017587] pw.node ... (s1-49) graph xrun not-triggered (0 suppressed)" on
  // 1.4. 1.4 logs one such line in 2 s and counts the others as suppressed in the next line it
  // logs, which may never come: a line up to 2 s before `from` may stand for misses after it.
  const auto seen = root_.empty() ? from : from - std::chrono::seconds(2);
  const char* message = root_.empty() ? "client too slow!" : ") graph xrun ";
  const double fromSeconds = std::chrono::duration<double>(seen.time_since_epoch()).count();
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) == std::string::npos || line.rfind("[I][", 0) != 0) continue;
    if (std::strtod(line.c_str() + 4, nullptr) >= fromSeconds) return true;
  }
  return false;
}

void PipeWireServer::signal(int number) {
  for (auto* process : {pulse_.get(), wireplumber_.get(), pipewire_.get()}) {
    if (process != nullptr) process->signal(number);
  }
}

void PipeWireServer::kill() {
  signal(SIGKILL);
  for (auto* process : {pulse_.get(), wireplumber_.get(), pipewire_.get()}) {
    if (process != nullptr) process->wait(milliseconds(5000));
  }
}

void PipeWireServer::restart(milliseconds timeout) {
  kill();
  pulse_.reset();
  wireplumber_.reset();
  pipewire_.reset();
  // A killed graph leaves its sockets behind. Were they still there, the wait for the new
  // graph's socket would end at once, and the session manager, started next, could find only
  // the dead one and give up.
  const std::string runtime = directory_ + "/runtime";
  for (const char* socket : {"/pipewire-0", "/pipewire-0-manager"}) {
    ::unlink((runtime + socket).c_str());
  }
  launch(timeout);
}

std::uint32_t PipeWireServer::addNullSink(const std::string& name, const std::string& description,
                                          const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = extraArgs;
  const bool channelsGiven = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.rfind("channels=", 0) == 0;
  });
  if (!channelsGiven) args.push_back("channels=1");
  return SoundServer::addNullSink(name, description, args);
}

std::uint32_t PipeWireServer::addNullSource(const std::string& name, const std::string& description,
                                            const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"media.class=Audio/Source/Virtual"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return SoundServer::addNullSink(name, description, args);
}

namespace {

// The properties of pw-cli's listing, one `key = "value"` a line; a line naming an object
// ("id 31, type ...") begins the next one's.
std::vector<PipeWireServer::GraphObject> parseObjects(const std::string& listing) {
  std::vector<PipeWireServer::GraphObject> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t id = line.find("id ");
    const std::size_t equals = line.find(" = ");
    if (id != std::string::npos && line.find(", type ") != std::string::npos) {
      found.emplace_back(std::stoll(line.substr(id + 3)), std::map<std::string, std::string>{});
    } else if (equals != std::string::npos && !found.empty()) {
      const std::size_t key = line.find_first_not_of(" \t*");
      std::string value = line.substr(equals + 3);
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      found.back().second[line.substr(key, equals - key)] = value;
    }
  }
  return found;
}

}  // namespace

std::vector<PipeWireServer::GraphObject> PipeWireServer::objects(const std::string& type) const {
  const CommandResult listing =
      runCommand({"pw-cli", "ls", type}, pipeWireEnvironment_, std::chrono::milliseconds(10000));
  if (listing.exitStatus != 0) throw std::runtime_error("pw-cli ls failed: " + listing.err);
  return parseObjects(listing.out);
}

std::map<std::string, std::string> PipeWireServer::properties(std::int64_t id) const {
  const CommandResult info = runCommand({"pw-cli", "info", std::to_string(id)},
                                        pipeWireEnvironment_, std::chrono::milliseconds(10000));
  if (info.exitStatus != 0) throw std::runtime_error("pw-cli info failed: " + info.err);
  auto found = parseObjects("id " + std::to_string(id) + ", type (pw-cli info)\n" + info.out);
  return found.empty() ? std::map<std::string, std::string>{} : found.front().second;
}

std::vector<std::int64_t> PipeWireServer::graphCyclesUs(std::chrono::milliseconds span) const {
  const std::string log = directory_ + "/profiler.log";
  ChildOptions options;
  options.argv = {"pw-profiler", "--output=" + log};
  options.environment = pipeWireEnvironment_;
  options.stdinPath = "/dev/null";
  ChildProcess profiler(options);
  std::this_thread::sleep_for(span);
  profiler.signal(SIGINT);
  if (profiler.wait(std::chrono::milliseconds(5000)) != 0) {
    throw std::runtime_error("pw-profiler failed: " + profiler.errors());
  }
  // Each line is one cycle; its fourth column is the cycle's length.
  std::vector<std::int64_t> cycles;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream columns(line);
    std::int64_t column[4] = {};
    if (columns >> column[0] >> column[1] >> column[2] >> column[3]) cycles.push_back(column[3]);
  }
  std::filesystem::remove(log);
  return cycles;
}

void PipeWireServer::setGraphSetting(const std::string& key, const std::string& value) const {
  const CommandResult result = runCommand({"pw-metadata", "-n", "settings", "0", key, value},
                                          pipeWireEnvironment_, std::chrono::milliseconds(5000));
  if (result.exitStatus != 0) throw std::runtime_error("pw-metadata failed: " + result.err);
}

ChildProcess PipeWireServer::playSilence(const std::string& sink, const std::string& latency,
                                         unsigned seconds) const {
  const std::uint32_t rate = 48000;
  const std::uint32_t dataBytes = rate * seconds * 2;
  std::string header = "RIFF....WAVEfmt ....aabbccccddddeeffdata....";
  const auto put = [&header](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) header[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(4, 36 + dataBytes, 4);
  put(16, 16, 4);        // the format chunk's size
  put(20, 1, 2);         // integer PCM
  put(22, 1, 2);         // one channel
  put(24, rate, 4);      // frames a second
  put(28, rate * 2, 4);  // bytes a second
  put(32, 2, 2);         // bytes a frame
  put(34, 16, 2);        // bits a sample
  put(40, dataBytes, 4);
  const std::string file = directory_ + "/silence-" + std::to_string(seconds) + "s.wav";
  std::ofstream(file, std::ios::binary) << header << std::string(dataBytes, '\0');
  ChildOptions player;
  player.argv = {"pw-play", "--target=" + sink, "--latency=" + latency, file};
  player.environment = pipeWireEnvironment_;
  player.stdinPath = player.stdoutPath = "/dev/null";
  return ChildProcess(player);
}

}  // namespace orvel::test
