// The diagnostic log (ORVEL_AUDIO_LOG) as a developer reads it after a device failed in the
// field: the protocol chosen, the server, the devices opened, and the server's event that
// ended the conversation before the error the parent was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr char kDeviceFailed[] = "Audio device stopped, changed route, or exceeded its buffer: ";

// A log line without its timestamp, and the timestamp.
struct LogLine {
  double seconds = 0;
  std::string text;
};

std::vector<LogLine> readLog(const std::string& path) {
  std::ifstream file(path);
  std::vector<LogLine> lines;
  for (std::string line; std::getline(file, line);) {
    const std::size_t space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    std::size_t used = 0;
    const double seconds = std::stod(line.substr(0, space), &used);
    EXPECT_EQ(used, space) << line;
    lines.push_back({seconds, line.substr(space + 1)});
  }
  return lines;
}

std::string joined(const std::vector<LogLine>& lines) {
  std::ostringstream out;
  for (const LogLine& line : lines) out << line.seconds << " " << line.text << "\n";
  return out.str();
}

// Index of the first line at or after `from` that starts with `prefix` and holds every one of
// `parts`; lines.size() when there is none.
std::size_t find(const std::vector<LogLine>& lines, const std::string& prefix,
                 const std::vector<std::string>& parts, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].text.rfind(prefix, 0) != 0) continue;
    bool all = true;
    for (const std::string& part : parts)
      all = all && lines[i].text.find(part) != std::string::npos;
    if (all) return i;
  }
  return lines.size();
}

struct Removal {
  const char* name;
  const char* removed;  // the device whose module is unloaded
  const char* device;   // its name on the server
};

void PrintTo(const Removal& removal, std::ostream* out) {
  *out << removal.removed;
}

class DiagnosticLogTest : public ::testing::TestWithParam<std::tuple<ServerKind, Removal>> {};

TEST_P(DiagnosticLogTest, ARemovedDeviceLeavesTheServersEventBeforeTheError) {
  const ServerKind kind = std::get<0>(GetParam());
  const Removal& removal = std::get<1>(GetParam());
  const auto started = startSoundServer(kind);
  SoundServer& server = *started;
  std::map<std::string, std::uint32_t> modules;
  modules["native:out:speaker"] = server.addNullSink("speaker", "Speaker");
  modules["native:in:mic"] = server.addNullSource("mic", "Mic");
  const std::string path = server.directory() + "/orvel-audio.log";
  AudioProcess process(server, {{"ORVEL_AUDIO_LOG", path}});
  ASSERT_EQ(process.request(startRequest({"native:in:mic"}, {"native:out:speaker"}, "d-1")),
            R"({"generation":"d-1","id":1000,"ok":true})");
  process.nextEvent("frames", 2s);

  server.unloadModule(modules.at(removal.removed));
  const Line error = process.nextEvent("error", 5s);
  EXPECT_EQ(error.text, std::string(R"({"error":")") + kDeviceFailed + removal.removed +
                            R"(","generation":"d-1","type":"error"})");
  EXPECT_EQ(process.finish(10s), 0);
  // The log is the file's alone: nothing of it on the process's standard error.
  EXPECT_EQ(process.child().errors(), "");

  const std::vector<LogLine> lines = readLog(path);
  SCOPED_TRACE("The log:\n" + joined(lines));
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].seconds, lines[i].seconds);

  const bool pipewire = offersPipeWireProtocol(kind);
  EXPECT_LT(find(lines, "protocol: devices: ",
                 {pipewire ? "PipeWire's own protocol" : "the PulseAudio protocol"}),
            lines.size());
  // The server's name and version, as it reports them.
  EXPECT_LT(find(lines, pipewire ? "pipewire: daemon " : "pulse: server ", {", version "}),
            lines.size());
  for (const char* key : {"native:in:mic", "native:out:speaker"}) {
    EXPECT_LT(find(lines, std::string("device: opened ") + key, {" Hz", "period "}), lines.size());
  }

  // What the server told of the removed device: its stream ended (in the library's own
  // words), or the device's node or source went (servers that leave the stream without data),
  // then the engine's finding and the error the parent was sent, in that order.
  const std::string device = removal.device;
  const std::string protocol = pipewire ? "pipewire: " : "pulse: ";
  const std::size_t ended = pipewire
                                ? find(lines, "pipewire: stream of " + device, {"-> unconnected"})
                                : find(lines, "pulse: stream of " + device + ": failed: ", {});
  const std::size_t removed =
      find(lines, protocol, {" removed ", "the device of the stream of " + device});
  const std::size_t cause = std::min(ended, removed);
  ASSERT_LT(cause, lines.size());
  const std::size_t found =
      find(lines, std::string("device: ") + removal.removed, {" failed"}, cause);
  EXPECT_LT(found, lines.size());
  EXPECT_LT(
      find(lines, "error: configuration d-1 stopped: ", {kDeviceFailed, removal.removed}, found),
      lines.size());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DiagnosticLogTest,
    ::testing::Combine(::testing::ValuesIn(allServerKinds()),
                       ::testing::Values(Removal{"Output", "native:out:speaker", "speaker"},
                                         Removal{"Microphone", "native:in:mic", "mic"})),
    [](const auto& test) {
      return serverName(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
    });

}  // namespace
}  // namespace orvel::test
