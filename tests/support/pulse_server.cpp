#include "pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

constexpr milliseconds kCommandTimeout{5000};
// The longest socket path a sockaddr_un holds, less room for the name inside the directory.
constexpr std::size_t kMaxDirectoryLength = 90;

std::string configFile(const char* name) { return std::string(ORVEL_PULSE_CONFIG_DIR) + "/" + name; }

std::string makePrivateDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (base.size() + 20 > kMaxDirectoryLength) base = "/tmp";
  std::string pattern = base + "/orvel-pulse-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Cannot create a directory for the PulseAudio server in " + base +
                             ": " + std::strerror(errno));
  }
  for (const char* sub : {"/home", "/runtime", "/state"}) {
    if (::mkdir((pattern + sub).c_str(), 0700) != 0) {
      const int error = errno;
      std::filesystem::remove_all(pattern);
      throw std::runtime_error("Cannot create " + pattern + sub + ": " + std::strerror(error));
    }
  }
  return pattern;
}

// Module arguments are parsed by PulseAudio's own quoting rules, which cannot carry quotes,
// backslashes or control characters inside a quoted value.
void requireQuotable(const std::string& text, const char* what) {
  for (const unsigned char c : text) {
    if (c == '\'' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      throw std::invalid_argument(std::string(what) +
                                  " must not contain quotes, backslashes or control characters: " +
                                  text);
    }
  }
}

void requireName(const std::string& name) {
  if (name.empty()) throw std::invalid_argument("A device name must not be empty");
  for (const unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) {
      throw std::invalid_argument("A device name may hold letters, digits, '_', '-' and '.': " +
                                  name);
    }
  }
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Parses the long form of `pactl list sinks|sources` (run with LC_ALL=C); the short form
// lacks the descriptions, and pactl's JSON form drops non-ASCII descriptions.
std::vector<PulseDevice> parseDeviceList(const std::string& text, const std::string& heading) {
  std::vector<PulseDevice> devices;
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = heading + " #";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      PulseDevice device;
      device.index = static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
      devices.push_back(device);
      continue;
    }
    if (devices.empty() || line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(1, colon - 1);
    const std::string value = line.substr(colon + 2);
    PulseDevice& device = devices.back();
    if (key == "Name") {
      device.name = value;
    } else if (key == "Description") {
      device.description = value;
    } else if (key == "Driver") {
      device.driver = value;
    } else if (key == "Sample Specification") {
      device.sampleSpec = value;
    } else if (key == "State") {
      device.state = value;
    } else if (key == "Owner Module") {
      device.ownerModule = value == "n/a" ? -1 : std::stoll(value);
    }
  }
  return devices;
}

void writeFile(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!file) throw std::runtime_error("Cannot write " + path);
}

}  // namespace

// ---- PulseFifoWriter ----

PulseFifoWriter::PulseFifoWriter(const std::string& fifoPath) {
  // The pipe source keeps its own end open, so a non-blocking open finds a reader.
  fd_ = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::runtime_error("Cannot open the pipe source fifo " + fifoPath + ": " +
                             std::strerror(errno));
  }
}

PulseFifoWriter::~PulseFifoWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void PulseFifoWriter::write(const void* data, std::size_t bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const char* next = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t written = ::write(fd_, next, bytes);
    if (written > 0) {
      next += written;
      bytes -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::runtime_error(std::string("Writing the pipe source fifo failed: ") +
                               std::strerror(errno));
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw std::runtime_error("The pipe source did not take its samples within " +
                               std::to_string(timeout.count()) + " ms");
    }
    pollfd entry{fd_, POLLOUT, 0};
    ::poll(&entry, 1, static_cast<int>(left));
  }
}

void PulseFifoWriter::writeSamples(const std::vector<std::int16_t>& samples,
                                   milliseconds timeout) {
  write(samples.data(), samples.size() * sizeof(std::int16_t), timeout);
}

void PulseFifoWriter::writeSamples(const std::vector<float>& samples, milliseconds timeout) {
  write(samples.data(), samples.size() * sizeof(float), timeout);
}

// ---- PulseRecording ----

PulseRecording::PulseRecording(ChildProcess process, unsigned channels)
    : process_(std::move(process)), channels_(channels) {}

std::vector<std::int16_t> PulseRecording::read(std::size_t frames, milliseconds timeout) {
  const std::size_t bytes = frames * channels_ * sizeof(std::int16_t);
  const std::string data = process_.readOutput(bytes, timeout);
  if (data.size() != bytes) {
    throw std::runtime_error("parec delivered " + std::to_string(data.size()) + " of " +
                             std::to_string(bytes) + " bytes within " +
                             std::to_string(timeout.count()) + " ms");
  }
  std::vector<std::int16_t> samples(frames * channels_);
  std::memcpy(samples.data(), data.data(), bytes);
  return samples;
}

// ---- PulseServer ----

PulseServer::PulseServer(milliseconds startTimeout) {
  directory_ = makePrivateDirectory();
  try {
    const std::string socket = directory_ + "/native";
    const std::string cookie = directory_ + "/cookie";
    address_ = "unix:" + socket;
    environment_ = {
        {"PULSE_SERVER", address_},
        {"PULSE_COOKIE", cookie},
        {"PULSE_CLIENTCONFIG", configFile("client.conf")},
        {"HOME", directory_ + "/home"},
    };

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
    EnvironmentOverrides serverEnvironment = {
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
    ChildOptions options;
    options.argv = {"pulseaudio",
                    "-n",
                    "-F",
                    configFile("server.pa"),
                    "-L",
                    "module-native-protocol-unix socket='" + socket +
                        "' auth-anonymous=1 auth-cookie='" + cookie + "'"};
    options.environment = serverEnvironment;
    options.stdinPath = "/dev/null";
    options.stdoutPath = logPath();
    options.stderrPath = logPath();
    server_ = std::make_unique<ChildProcess>(options);
    waitUntilAnswering(startTimeout);
  } catch (...) {
    shutDown();
    throw;
  }
}

PulseServer::~PulseServer() { shutDown(); }

void PulseServer::shutDown() noexcept {
  server_.reset();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

void PulseServer::waitUntilAnswering(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string socket = directory_ + "/native";
  std::string lastAnswer;
  while (true) {
    if (!server_->running()) {
      throw std::runtime_error("The PulseAudio server exited during start-up with status " +
                               std::to_string(server_->waitFor(milliseconds(0)).value_or(-1)) +
                               ". Its log:\n" + log());
    }
    if (::access(socket.c_str(), F_OK) == 0) {
      auto environment = environment_;
      environment["LC_ALL"] = "C";
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      try {
        const auto result = runCommand({"pactl", "info"}, environment,
                                       std::max(left, milliseconds(500)));
        if (result.exitStatus == 0) return;
        lastAnswer = result.err;
      } catch (const std::runtime_error& error) {
        lastAnswer = error.what();
      }
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("The PulseAudio server did not answer on " + address_ +
                               " within " + std::to_string(timeout.count()) +
                               " ms (pactl: " + trim(lastAnswer) + "). Its log:\n" + log());
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string PulseServer::log() const {
  std::ifstream file(logPath());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void PulseServer::applyEnvironment() const {
  for (const auto& [key, value] : environment_) ::setenv(key.c_str(), value.c_str(), 1);
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = environment_;
  environment["LC_ALL"] = "C";
  const auto result = runCommand(argv, environment, kCommandTimeout);
  if (result.exitStatus != 0) {
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + " failed with status " +
                             std::to_string(result.exitStatus) + ": " + trim(result.err));
  }
  return result.out;
}

std::uint32_t PulseServer::loadModule(const std::string& name,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> pactlArgs = {"load-module", name};
  pactlArgs.insert(pactlArgs.end(), args.begin(), args.end());
  const std::string answer = trim(pactl(pactlArgs));
  try {
    std::size_t used = 0;
    const unsigned long index = std::stoul(answer, &used);
    if (used == answer.size()) return static_cast<std::uint32_t>(index);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("pactl load-module " + name + " answered '" + answer +
                           "' instead of a module index");
}

void PulseServer::unloadModule(std::uint32_t index) {
  monitorKeepers_.erase(index);
  pactl({"unload-module", std::to_string(index)});
}

std::uint32_t PulseServer::addNullSink(const std::string& name, const std::string& description,
                                       const std::vector<std::string>& extraArgs) {
  requireName(name);
  requireQuotable(description, "A device description");
  std::vector<std::string> args = {"sink_name=" + name,
                                   "sink_properties='device.description=\"" + description + "\"'"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const auto module = loadModule("module-null-sink", args);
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
  options.argv = {"parec",         "--device=" + sink + ".monitor", "--raw", "--format=s16le",
                  "--channels=1",  "--latency-msec=20"};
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
  const auto deadline = Clock::now() + kCommandTimeout;
  while (!attached()) {
    if (!keeper.running() || Clock::now() >= deadline) {
      throw std::runtime_error("parec did not attach to " + sink + ".monitor; see " +
                               directory_ + "/parec.log");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pactl({"suspend-sink", sink, "0"});
  monitorKeepers_.emplace(module, std::move(keeper));
}

std::uint32_t PulseServer::addNullSource(const std::string& name, const std::string& description,
                                         const std::vector<std::string>& extraArgs) {
  requireName(name);
  requireQuotable(description, "A device description");
  // module-null-source takes its description directly, not as a property list.
  std::vector<std::string> args = {"source_name=" + name, "description='" + description + "'"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return loadModule("module-null-source", args);
}

std::uint32_t PulseServer::addPipeSource(const std::string& name, const std::string& description,
                                         const std::string& fifoPath, unsigned rate,
                                         unsigned channels, const std::string& format) {
  requireName(name);
  requireQuotable(description, "A device description");
  requireQuotable(fifoPath, "A fifo path");
  requireName(format);
  return loadModule("module-pipe-source",
                    {"source_name=" + name, "file='" + fifoPath + "'", "format=" + format,
                     "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                     "source_properties='device.description=\"" + description + "\"'"});
}

std::vector<PulseDevice> PulseServer::listSources() const {
  return parseDeviceList(pactl({"list", "sources"}), "Source");
}

std::vector<PulseDevice> PulseServer::listSinks() const {
  return parseDeviceList(pactl({"list", "sinks"}), "Sink");
}

ChildProcess PulseServer::play(const std::string& sink, const std::vector<std::int16_t>& samples,
                               unsigned rate, unsigned channels) const {
  const std::string file = directory_ + "/play-" + std::to_string(++playCount_) + ".raw";
  writeFile(file, samples.data(), samples.size() * sizeof(std::int16_t));
  ChildOptions options;
  options.argv = {"pacat",
                  "--playback",
                  "--device=" + sink,
                  "--raw",
                  "--format=s16le",
                  "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels),
                  file};
  options.environment = environment_;
  options.stdinPath = "/dev/null";
  options.stdoutPath = directory_ + "/pacat.log";
  options.stderrPath = directory_ + "/pacat.log";
  return ChildProcess(options);
}

PulseRecording PulseServer::record(const std::string& source, unsigned rate,
                                   unsigned channels) const {
  ChildOptions options;
  options.argv = {"parec",
                  "--device=" + source,
                  "--raw",
                  "--format=s16le",
                  "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels),
                  "--latency-msec=20"};
  options.environment = environment_;
  options.stdinPath = "/dev/null";
  options.stderrPath = directory_ + "/parec.log";
  return PulseRecording(ChildProcess(options), channels);
}

}  // namespace orvel::test
