// The shipped binary picks its run mode from the command line alone: what each command line
// makes the process write and return, with the same request waiting on standard input.
#include <string>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

const std::string kRequest = "{\"id\":1,\"op\":\"stop\"}\n";
const std::string kLoopReply = "{\"id\":1,\"ok\":true}\n";
const std::string kSelfTestLine = "{\"ok\":true,\"test\":\"buffer-wrap-overflow-flush\"}\n";
// Over the PulseAudio protocol the system-sound mode records the server's default sink; this
// server has none, so the mode fails at once, unless it saw its standard input end first (then
// it ends quietly, status 0). Over PipeWire's own protocol it needs no sink: it is ready, or
// has not yet said so, when its input ends, and ends quietly either way.
const std::string kSystemSoundLine =
    "{\"code\":\"failed\",\"detail\":\"create-tap 5\",\"type\":\"error\"}\n";
const std::string kSystemSoundReady =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";

struct ModeRow {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int exitCode;
};

const ModeRow kLoop{{}, kLoopReply, "", 0};
const ModeRow kSelfTest{{}, kSelfTestLine, "", 0};
const ModeRow kSystem{{}, "", kSystemSoundLine, 1};

ModeRow with(std::vector<std::string> arguments, ModeRow outcome) {
  outcome.arguments = std::move(arguments);
  return outcome;
}

class ModeSelectionProcessTest : public AudioProcessTest {};

TEST_F(ModeSelectionProcessTest, EachCommandLineRunsItsMode) {
  const std::vector<ModeRow> rows = {
      with({}, kLoop),
      with({"--self-test"}, kSelfTest),
      with({"--self-test", "--self-test"}, kLoop),
      with({"--self-test", "x"}, kLoop),
      with({"--Self-Test"}, kLoop),
      with({"--self-test "}, kLoop),
      with({"--self-testx"}, kLoop),
      with({"x", "--self-test"}, kLoop),
      with({""}, kLoop),
      with({"--system-audio"}, kSystem),
      with({"--system-audio", "--exclude-tree"}, kSystem),
      with({"--system-audio", "--exclude-tree", "4711"}, kSystem),
      with({"--system-audio", "--exclude-tree", "4711", "x"}, kSystem),
      with({"--system-audio", "x", "4711"}, kSystem),
      with({"--System-Audio"}, kLoop),
      with({"--exclude-tree", "4711", "--system-audio"}, kLoop),
  };
  const bool graph = offersPipeWireProtocol(server().kind());
  for (const ModeRow& row : rows) {
    std::string line;
    for (const auto& argument : row.arguments) line += " [" + argument + "]";
    SCOPED_TRACE("arguments:" + line);
    const CommandResult result = run(kRequest, row.arguments);
    EXPECT_EQ(result.out, row.out);
    const bool system = row.err == kSystemSoundLine;
    if (system && graph) {
      EXPECT_TRUE(result.err.empty() || result.err == kSystemSoundReady) << result.err;
      EXPECT_EQ(result.exitStatus, 0);
    } else if (!(system && result.err.empty() && result.exitStatus == 0)) {
      EXPECT_EQ(result.err, row.err);
      EXPECT_EQ(result.exitStatus, row.exitCode);
    }
  }
}

}  // namespace
}  // namespace orvel::test
