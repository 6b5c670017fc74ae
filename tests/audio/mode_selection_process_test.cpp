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
// server has none, so the mode fails, unless it saw its standard input end first (then it
// ends quietly, status 0). Over PipeWire's graph it needs no sink: it is ready, and ends with
// its standard input.
const std::string kSystemSoundLine =
    "{\"code\":\"failed\",\"detail\":\"create-tap 5\",\"type\":\"error\"}\n";
const std::string kGraphReadyLine =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";

struct ModeRow {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int exitCode;
};

const ModeRow kLoop{{}, kLoopReply, "", 0};
const ModeRow kSelfTest{{}, kSelfTestLine, "", 0};
const ModeRow kSystemOverPulse{{}, "", kSystemSoundLine, 1};
const ModeRow kSystemOverGraph{{}, "", kGraphReadyLine, 0};

ModeRow with(std::vector<std::string> arguments, ModeRow outcome) {
  outcome.arguments = std::move(arguments);
  return outcome;
}

class ModeSelectionProcessTest : public AudioProcessTest {};

TEST_F(ModeSelectionProcessTest, EachCommandLineRunsItsMode) {
  const ModeRow& kSystem =
      offersPipeWireProtocol(server().kind()) ? kSystemOverGraph : kSystemOverPulse;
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
  for (const ModeRow& row : rows) {
    std::string line;
    for (const auto& argument : row.arguments) line += " [" + argument + "]";
    SCOPED_TRACE("arguments:" + line);
    const CommandResult result = run(kRequest, row.arguments);
    EXPECT_EQ(result.out, row.out);
    const bool systemEndedByInput = (row.err == kSystemSoundLine || row.err == kGraphReadyLine) &&
                                    result.err.empty() && result.exitStatus == 0;
    if (!systemEndedByInput) {
      EXPECT_EQ(result.err, row.err);
      EXPECT_EQ(result.exitStatus, row.exitCode);
    }
  }
}

}  // namespace
}  // namespace orvel::test
