// The reader's limits as a parent meets them: the longest line that is still a request, and
// the process giving up (exit code 1, nothing written about it) past either limit.
#include <string>

#include "audio_process.h"

namespace orvel::test {
namespace {

constexpr std::size_t kMaxLine = 1048576;

// A "stop" request with the given id, padded with blanks inside the object to `bytes` bytes.
std::string paddedStop(int id, std::size_t bytes) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"op\":\"stop\"";
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

class InputLimitsProcessTest : public AudioProcessTest {};

TEST_F(InputLimitsProcessTest, LineOfExactlyTheLimitIsHandled) {
  const std::string line = paddedStop(9, kMaxLine);
  ASSERT_EQ(line.size(), kMaxLine);
  const CommandResult result = run(line + "\n{\"id\":10,\"op\":\"stop\"}\n");
  EXPECT_EQ(result.out, "{\"id\":9,\"ok\":true}\n{\"id\":10,\"ok\":true}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(InputLimitsProcessTest, LineOneByteOverTheLimitEndsTheProcess) {
  for (const bool terminated : {true, false}) {
    SCOPED_TRACE(terminated ? "with its line feed" : "before any line feed");
    auto process = start();
    process->write(paddedStop(9, kMaxLine + 1) + (terminated ? "\n" : ""));
    // Standard input stays open: the process ends by itself.
    EXPECT_EQ(process->waitFor(kProcessTimeout), 1);
    EXPECT_EQ(process->wait(kProcessTimeout), 1);
    EXPECT_EQ(process->output(), "");
    EXPECT_EQ(process->errors(), "");
  }
}

// Far more lines arrive at once than the loop can take, so the queue fills whatever the
// machine's load. Lines handled before the reader gave up are answered in order, the line
// taken in the pass that first sees the reader's failure among them; the rest of the waiting
// ones and the one that overflowed are dropped without a word.
TEST_F(InputLimitsProcessTest, LineArrivingWithTheQueueFullEndsTheProcess) {
  for (const int kLines : {399, 2500}) {
    SCOPED_TRACE(kLines);
    // At most about 55 KB of replies: less than a pipe holds, so the child never blocks on
    // its output while this test is still writing.
    std::string input;
    for (int id = 1; id <= kLines; ++id)
      input += "{\"id\":" + std::to_string(id) + ",\"op\":\"stop\"}\n";
    auto process = start();
    process->write(input);  // may break off once the process has gone
    EXPECT_EQ(process->waitFor(kProcessTimeout), 1);
    EXPECT_EQ(process->wait(kProcessTimeout), 1);
    EXPECT_EQ(process->errors(), "");
    std::string expected;
    int answered = 0;
    while (expected.size() < process->output().size() && answered < kLines) {
      ++answered;
      expected += "{\"id\":" + std::to_string(answered) + ",\"ok\":true}\n";
    }
    EXPECT_EQ(process->output(), expected);
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, kLines - 128);
  }
}

}  // namespace
}  // namespace orvel::test
