// The diagnostic log (ORVEL_AUDIO_LOG) is the developer's and never the parent's: with it on
// or off the process writes the same bytes on its streams, and with it off no file is open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

constexpr char kVariable[] = "ORVEL_AUDIO_LOG";

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct StreamsRow {
  std::string name;
  std::vector<std::string> arguments;
  std::string input;
  std::string out;
  int exitStatus;
};

class DiagnosticLogStreamsTest : public AudioProcessTest {};

TEST_F(DiagnosticLogStreamsTest, TheSameBytesWithTheLogOnAndOff) {
  const std::string overlong(1048577, ' ');
  const std::vector<StreamsRow> rows = {
      {"replies, failures and an error event",
       {},
       "{\"id\":1,\"op\":\"list\"}\n{\"id\":2,\"op\":\"nope\"}\n{\"id\":3,\"op\":\"play\","
       "\"generation\":\"g\",\"deviceId\":\"native:out:x\",\"samples\":[1]}\n"
       "{\"op\":\"volume\"}\n{\"id\":4,\"op\":\"stop\"}\n",
       "{\"devices\":[],\"id\":1,\"ok\":true}\n"
       "{\"error\":\"Unknown native audio command.\",\"id\":2,\"ok\":false}\n"
       "{\"error\":\"Stale audio generation.\",\"id\":3,\"ok\":false}\n"
       "{\"error\":\"Stale audio generation.\",\"generation\":\"\",\"type\":\"error\"}\n"
       "{\"id\":4,\"ok\":true}\n",
       0},
      {"a line over the limit: status 1, nothing written", {}, overlong + "\n", "", 1},
      {"self-test",
       {"--self-test"},
       "",
       "{\"ok\":true,\"test\":\"buffer-wrap-overflow-flush\"}\n",
       0},
  };
  const std::string path = server().directory() + "/orvel-audio.log";
  for (const StreamsRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(path);
    // An empty value takes the variable out of the process's environment.
    for (const std::string& value : {std::string(), path}) {
      SCOPED_TRACE(value.empty() ? "log off" : "log on");
      const CommandResult result = run(row.input, row.arguments, {{kVariable, value}});
      EXPECT_EQ(result.out, row.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitStatus, row.exitStatus);
    }
    // Only the run with the log on wrote it: the start and, for the loop, how it ended.
    const std::string log = readFile(path);
    EXPECT_NE(log.find(" process: orvel-audio started, pid "), std::string::npos) << log;
    if (row.arguments.empty()) {
      const std::string end = row.exitStatus == 0 ? "exit status 0: standard input ended"
                                                  : "exit status 1: a line over 1048576 bytes";
      EXPECT_NE(log.find(" process: command loop ended, " + end), std::string::npos) << log;
    }
  }
}

// Whether the descriptor is closed on exec, from the flags in /proc/<pid>/fdinfo/<fd>.
bool closedOnExec(const std::string& folder, const std::string& fd) {
  std::ifstream info(folder + "info/" + fd);
  for (std::string field; info >> field;) {
    if (field != "flags:") continue;
    unsigned long flags = 0;
    info >> std::oct >> flags;
    return (flags & O_CLOEXEC) != 0;
  }
  return false;
}

// The regular files a process holds open, by path; shared memory is no file. With
// `inheritableOnly`, only those a child it starts inherits.
std::set<std::string> openFiles(pid_t pid, bool inheritableOnly = false) {
  std::set<std::string> files;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (inheritableOnly && closedOnExec(folder, entry.path().filename().string())) continue;
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind("/memfd:", 0) == 0 || target.rfind("/dev/shm/", 0) == 0) continue;
    files.insert(target);
  }
  return files;
}

class DiagnosticLogFilesTest : public AudioProcessTest {};

TEST_F(DiagnosticLogFilesTest, OffNoFileIsOpenOnTheLogFileAlone) {
  server().addNullSink("speaker", "Speaker");
  server().addNullSource("mic", "Mic");
  const std::string path = server().directory() + "/orvel-audio.log";
  for (const std::string& value : {std::string(), path}) {
    SCOPED_TRACE(value.empty() ? "log off" : "log on");
    auto process = start({}, {{kVariable, value}});
    // Devices open and running, the process's connections made.
    process->write(
        "{\"id\":1,\"op\":\"start\",\"inputs\":[\"native:in:mic\"],\"outputs\":[\"native:out:"
        "speaker\"],\"generation\":\"g\"}\n");
    EXPECT_EQ(process->readLine(kProcessTimeout), "{\"generation\":\"g\",\"id\":1,\"ok\":true}")
        << serverHealth();
    // What the test runner left open for this test goes on to the process; nothing else.
    std::set<std::string> expected = openFiles(::getpid(), true);
    if (!value.empty()) expected.insert(path);
    EXPECT_EQ(openFiles(process->pid()), expected);
    process->closeInput();
    EXPECT_EQ(process->wait(kProcessTimeout), 0);
    EXPECT_EQ(process->errors(), "");
  }
}

}  // namespace
}  // namespace orvel::test
