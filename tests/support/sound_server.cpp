/*
 * Drives a sound server through PulseAudio's command-line tools and moves audio in and out of it.
 * Device control funnels through pactl(): addNullSink and addPipeSource check and quote their
 * arguments, loadModule turns the answer into a module index, and parseDeviceList turns listings
 * into PulseDevice records. Samples travel by child processes (pacat from a file, parec to
 * PulseRecording) or through a fifo by PulseFifoWriter. These paths share environment_ and
 * directory_; the constructor makes the directory, but address_ and environment_ must be filled in
 * before waitUntilAnswering runs. A pipe source must be loaded before a writer opens its fifo.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pipewire_server.h"
#include "pulse_server.h"

#ifndef ORVEL_SERVER_KINDS
#error "ORVEL_SERVER_KINDS must list the server kinds the tests run against"
#endif

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds each pactl() call. waitUntilAnswering does not use it, since its attempts are cut to the
// time left for start-up.
constexpr milliseconds kCommandTimeout{5000};
// The longest socket path a sockaddr_un holds, less room for the names inside the directory
// (PipeWire's is runtime/pulse/native).
constexpr std::size_t kMaxDirectoryLength = 80;

std::string makePrivateDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // The suffix added below is 19 characters, so 20 leaves one spare. A 60-character base passes
  // and gives a 79-character directory; with "/runtime/pulse/native" that makes 100, within the
  // 107 a Linux socket path can hold. A 61-character base falls back to /tmp.
  if (base.size() + 20 > kMaxDirectoryLength) base = "/tmp";
  std::string pattern = base + "/orvel-sound-XXXXXX";
  // mkdtemp replaces the X's in place and creates the directory with mode 0700, so from here on
  // pattern is the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Cannot create a directory for a sound server in " + base + ": " +
                             std::strerror(errno));
  }
  for (const char* sub : {"/home", "/runtime", "/state"}) {
    if (::mkdir((pattern + sub).c_str(), 0700) != 0) {
      // Saved first because remove_all makes system calls of its own that can overwrite errno.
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
  // The bytes must be unsigned: as signed chars, UTF-8 bytes would be negative, compare below 0x20
  // and be refused. "Ü" is 0xC3 0x9C and passes.
  for (const unsigned char c : text) {
    if (c == '\'' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      throw std::invalid_argument(
          std::string(what) +
          " must not contain quotes, backslashes or control characters: " + text);
    }
  }
}

// Names go into module arguments without quotes, so a space would end the value early. This is
// therefore an allow-list, stricter than requireQuotable. The unsigned char matters here too,
// because isalnum is undefined for negative values other than EOF.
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
    // rfind with position 0 matches at the start of the line and nowhere else. "Sink #3" opens a
    // new device with index 3, and the property lines after it belong to that device until the
    // next heading.
    if (line.rfind(prefix, 0) == 0) {
      PulseDevice device;
      device.index = static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
      devices.push_back(device);
      continue;
    }
    // A device's own properties are indented by one tab; lines with two tabs are nested details
    // whose keys must not be mistaken for them. Lines before the first heading have no device to
    // go to.
    if (devices.empty() || line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    // Splitting at the first ": " keeps later colons in the value. For "\tName: kept" colon is 5,
    // so the key is the 4 characters from 1, "Name", and the value starts at 7, "kept".
    // "\tDescription: Mic: left" yields "Mic: left".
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

std::string serverName(ServerKind kind) {
  switch (kind) {
    case ServerKind::PulseAudio:
      return "PulseAudio";
    case ServerKind::PipeWirePulse:
      return "PipeWirePulse";
    case ServerKind::PipeWire:
      return "PipeWire";
    case ServerKind::PipeWire14Pulse:
      return "PipeWire14Pulse";
    case ServerKind::PipeWire14:
      return "PipeWire14";
  }
  return "Unknown";
}

std::optional<ServerKind> serverKindNamed(const std::string& name) {
  // This list has to grow with the enum: a kind missing here cannot be selected through
  // ORVEL_SERVER_KINDS even if serverName knows it.
  for (const auto kind : {ServerKind::PulseAudio, ServerKind::PipeWirePulse, ServerKind::PipeWire,
                          ServerKind::PipeWire14Pulse, ServerKind::PipeWire14}) {
    if (serverName(kind) == name) return kind;
  }
  return std::nullopt;
}

// Splits the macro at commas and keeps its order and any repeats. Names are not trimmed, so
// "PulseAudio, PipeWire" throws over " PipeWire"; an unknown name is an error so that a
// misspelling cannot silently drop a server from the tests.
std::vector<ServerKind> allServerKinds() {
  std::vector<ServerKind> kinds;
  std::istringstream names(ORVEL_SERVER_KINDS);
  for (std::string name; std::getline(names, name, ',');) {
    const auto kind = serverKindNamed(name);
    if (!kind) throw std::logic_error("ORVEL_SERVER_KINDS names no server kind " + name);
    kinds.push_back(*kind);
  }
  return kinds;
}

bool isPipeWire(ServerKind kind) {
  // Defined by exclusion, so a newly added kind counts as PipeWire, and startSoundServer builds a
  // PipeWireServer for it, unless this changes.
  return kind != ServerKind::PulseAudio;
}

bool isPipeWire14(ServerKind kind) {
  return kind == ServerKind::PipeWire14Pulse || kind == ServerKind::PipeWire14;
}

bool offersPipeWireProtocol(ServerKind kind) {
  return kind == ServerKind::PipeWire || kind == ServerKind::PipeWire14;
}

// GoogleTest finds this function by argument-dependent lookup when it prints a test parameter, so
// it must stay in the enum's namespace.
void PrintTo(ServerKind kind, std::ostream* out) {
  *out << serverName(kind);
}

std::unique_ptr<SoundServer> startSoundServer(ServerKind kind, milliseconds startTimeout) {
  if (isPipeWire(kind)) return std::make_unique<PipeWireServer>(kind, startTimeout);
  return std::make_unique<PulseServer>(startTimeout);
}

// ---- PulseFifoWriter ----

PulseFifoWriter::PulseFifoWriter(const std::string& fifoPath) {
  // The pipe source keeps its own end open, so a non-blocking open finds a reader.
  fd_ = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening a fifo for non-blocking writing fails with ENXIO when nobody has it open for reading,
  // so a writer made before its pipe source ends up here instead of hanging.
  if (fd_ < 0) {
    throw std::runtime_error("Cannot open the pipe source fifo " + fifoPath + ": " +
                             std::strerror(errno));
  }
}

std::size_t PulseFifoWriter::queuedBytes() const {
  int bytes = 0;
  // On a pipe FIONREAD counts the unread bytes, and it works from the writing end as well.
  if (::ioctl(fd_, FIONREAD, &bytes) != 0) {
    throw std::runtime_error(std::string("Cannot read the pipe source fifo's fill: ") +
                             std::strerror(errno));
  }
  return static_cast<std::size_t>(bytes);
}

PulseFifoWriter::~PulseFifoWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The fifo is non-blocking, so a write may take part of the data or none. Progress advances next
// and tries again at once; a full pipe (EAGAIN) or an interrupted call (EINTR) leads to the
// deadline check and a wait. Zero bytes return immediately.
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
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired. The check also
    // keeps negative values from poll, which would take them as a wait without end.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw std::runtime_error("The pipe source did not take its samples within " +
                               std::to_string(timeout.count()) + " ms");
    }
    // The result of poll is not needed: whether it woke for room, a signal or the time limit, the
    // next write or deadline check decides what happens.
    pollfd entry{fd_, POLLOUT, 0};
    ::poll(&entry, 1, static_cast<int>(left));
  }
}

void PulseFifoWriter::writeSamples(const std::vector<std::int16_t>& samples, milliseconds timeout) {
  write(samples.data(), samples.size() * sizeof(std::int16_t), timeout);
}

void PulseFifoWriter::writeSamples(const std::vector<float>& samples, milliseconds timeout) {
  write(samples.data(), samples.size() * sizeof(float), timeout);
}

// ---- PulseRecording ----

PulseRecording::PulseRecording(ChildProcess process, unsigned channels)
    : process_(std::move(process)), channels_(channels) {}

std::vector<std::int16_t> PulseRecording::read(std::size_t frames, milliseconds timeout) {
  // A frame holds one sample per channel: 12000 mono frames are 24000 bytes, and in stereo 48000.
  const std::size_t bytes = frames * channels_ * sizeof(std::int16_t);
  const std::string data = process_.readOutput(bytes, timeout);
  if (data.size() != bytes) {
    throw std::runtime_error("parec delivered " + std::to_string(data.size()) + " of " +
                             std::to_string(bytes) + " bytes within " +
                             std::to_string(timeout.count()) + " ms");
  }
  std::vector<std::int16_t> samples(frames * channels_);
  // Copied rather than cast, since a string's buffer promises no alignment for 16-bit values.
  // parec is asked for s16le, so the bytes match the samples on a little-endian host.
  std::memcpy(samples.data(), data.data(), bytes);
  return samples;
}

// ---- SoundServer ----

SoundServer::SoundServer(ServerKind kind) : kind_(kind), directory_(makePrivateDirectory()) {}

SoundServer::~SoundServer() {
  removeDirectory();
}

void SoundServer::removeDirectory() noexcept {
  std::error_code ignored;
  // The error_code overload reports file system errors without throwing, which in a noexcept
  // function would end the process. A directory that is already gone is no error, so calling this
  // twice does no harm.
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

void SoundServer::waitUntilAnswering(milliseconds timeout, ChildProcess& server) {
  const auto deadline = Clock::now() + timeout;
  // Drops the 5 characters of "unix:" to leave the file system path, which is why address_ must be
  // set before this call.
  const std::string socket = address_.substr(5);
  std::string lastAnswer;
  while (true) {
    // Checked first in every round, so a server that dies at start-up is reported with its status
    // and log instead of using up the whole timeout. The status is -1 if none can be had.
    if (!server.running()) {
      throw std::runtime_error("The " + name() + " server exited during start-up with status " +
                               std::to_string(server.waitFor(milliseconds(0)).value_or(-1)) +
                               ". Its log:\n" + log());
    }
    // Saves starting pactl before there is a socket to connect to. The file alone proves nothing,
    // as a killed server can leave one behind; success needs an answer from pactl info.
    if (::access(socket.c_str(), F_OK) == 0) {
      auto environment = environment_;
      environment["LC_ALL"] = "C";
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      try {
        // Each attempt gets at least 500 ms, because near the deadline the time left may be too
        // short for pactl to finish, or negative. With 30 ms left it still gets 500, so the whole
        // wait can overrun its timeout by about that much.
        const auto result =
            runCommand({"pactl", "info"}, environment, std::max(left, milliseconds(500)));
        if (result.exitStatus == 0) return;
        lastAnswer = result.err;
      } catch (const std::runtime_error& error) {
        // An attempt that throws, for instance by running out of time, is not final: its message
        // is kept for the error below and polling goes on.
        lastAnswer = error.what();
      }
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("The " + name() + " server did not answer on " + address_ +
                               " within " + std::to_string(timeout.count()) +
                               " ms (pactl: " + trim(lastAnswer) + "). Its log:\n" + log());
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A log that cannot be opened gives an empty string rather than an error, so the start-up failures
// that quote it still report their own cause.
std::string SoundServer::log() const {
  std::ifstream file(logPath());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void SoundServer::applyEnvironment() const {
  for (const auto& [key, value] : environment_) ::setenv(key.c_str(), value.c_str(), 1);
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = environment_;
  // Set on a copy: the parsers need pactl's untranslated English, while clients given
  // environment() keep their own locale.
  environment["LC_ALL"] = "C";
  const auto result = runCommand(argv, environment, kCommandTimeout);
  if (result.exitStatus != 0) {
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + " failed with status " + std::to_string(result.exitStatus) +
                             ": " + trim(result.err));
  }
  return result.out;
}

std::uint32_t SoundServer::loadModule(const std::string& name,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> pactlArgs = {"load-module", name};
  pactlArgs.insert(pactlArgs.end(), args.begin(), args.end());
  const std::string answer = trim(pactl(pactlArgs));
  try {
    std::size_t used = 0;
    // The whole answer must be a number: "7" is accepted, while "7 x" leaves used at 1 and falls
    // through. Text without a number makes stoul throw; both cases end in the one error below,
    // which shows the answer.
    const unsigned long index = std::stoul(answer, &used);
    if (used == answer.size()) return static_cast<std::uint32_t>(index);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("pactl load-module " + name + " answered '" + answer +
                           "' instead of a module index");
}

void SoundServer::unloadModule(std::uint32_t index) {
  pactl({"unload-module", std::to_string(index)});
}

void SoundServer::requireDeviceNaming(const std::string& name, const std::string& description) {
  requireName(name);
  requireQuotable(description, "A device description");
}

std::uint32_t SoundServer::addNullSink(const std::string& name, const std::string& description,
                                       const std::vector<std::string>& extraArgs) {
  requireDeviceNaming(name, description);
  std::vector<std::string> args = {"sink_name=" + name,
                                   "sink_properties='device.description=\"" + description + "\"'"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return loadModule("module-null-sink", args);
}

std::uint32_t SoundServer::addPipeSource(const std::string& name, const std::string& description,
                                         const std::string& fifoPath, unsigned rate,
                                         unsigned channels, const std::string& format) {
  requireName(name);
  requireQuotable(description, "A device description");
  requireQuotable(fifoPath, "A fifo path");
  // The format is passed unquoted like a name, so it is held to the same characters; "s16le"
  // passes.
  requireName(format);
  return loadModule("module-pipe-source",
                    {"source_name=" + name, "file='" + fifoPath + "'", "format=" + format,
                     "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                     "source_properties='device.description=\"" + description + "\"'"});
}

std::vector<PulseDevice> SoundServer::listSources() const {
  return parseDeviceList(pactl({"list", "sources"}), "Source");
}

std::vector<PulseDevice> SoundServer::listSinks() const {
  return parseDeviceList(pactl({"list", "sinks"}), "Sink");
}

ChildProcess SoundServer::play(const std::string& sink, const std::vector<std::int16_t>& samples,
                               unsigned rate, unsigned channels) const {
  // Every call gets its own file, play-1.raw, play-2.raw and so on, because a pacat still running
  // may be reading an earlier one. The files stay until the directory is removed.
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

PulseRecording SoundServer::record(const std::string& source, unsigned rate, unsigned channels,
                                   const std::string& channelMap) const {
  ChildOptions options;
  options.argv = {"parec",
                  "--device=" + source,
                  "--raw",
                  "--format=s16le",
                  "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels),
                  "--latency-msec=20"};
  if (!channelMap.empty()) options.argv.push_back("--channel-map=" + channelMap);
  options.environment = environment_;
  options.stdinPath = "/dev/null";
  // Messages go to a file of their own, and no stdoutPath is set: standard output carries the raw
  // samples that PulseRecording::read collects.
  options.stderrPath = directory_ + "/parec.log";
  return PulseRecording(ChildProcess(options), channels);
}

}  // namespace orvel::test
