// The reader on its own, with nobody taking lines: its limits are exact, not racy, here.
#include "line_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

constexpr std::size_t kMaxLine = LineReader::kMaxLineBytes;
constexpr std::size_t kMaxWaiting = LineReader::kMaxWaitingLines;

struct ReaderOutcome {
  std::vector<std::string> lines;
  bool failed = false;
};

// Feeds `input` through a pipe (from a thread of its own, since it may exceed what a pipe
// holds), lets the reader run to its end, then takes every queued line.
ReaderOutcome readAll(const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer meets a closed pipe once the reader gave up
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  ReaderOutcome outcome;
  {
    LineReader reader(ends[0]);
    reader.start();
    std::thread writer([&input, fd = ends[1]] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;  // the reader gave up and the test closed its end
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    reader.join();
    // A reader that gave up leaves the writer blocked on a full pipe: release it.
    ::close(ends[0]);
    writer.join();
    outcome.failed = reader.readerFailed();
    for (;;) {
      LineReader::Next next = reader.next();
      if (!next.line) {
        EXPECT_TRUE(next.ended);
        break;
      }
      outcome.lines.push_back(*next.line);
    }
  }
  return outcome;
}

std::string lines(std::size_t count, const std::string& text = "x") {
  std::string input;
  for (std::size_t i = 0; i < count; ++i) input += text + std::to_string(i) + "\n";
  return input;
}

std::vector<std::string> expectedLines(std::size_t count, const std::string& text = "x") {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(text + std::to_string(i));
  return result;
}

struct ReaderRow {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
  bool failed;
};

TEST(LineReaderTest, CutsInputIntoLines) {
  const std::vector<ReaderRow> rows = {
      {"nothing", "", {}, false},
      {"one line", "abc\n", {"abc"}, false},
      {"empty lines are lines", "\n\na\n", {"", "", "a"}, false},
      {"carriage returns stay", "\r\na\r\n\r", {"\r", "a\r"}, false},
      {"unterminated last line dropped", "a\nb", {"a"}, false},
      {"NUL bytes are line content", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, false},
      {"line of exactly the limit",
       std::string(kMaxLine, 'y') + "\nz\n",
       {std::string(kMaxLine, 'y'), "z"},
       false},
      {"one byte over the limit", "a\n" + std::string(kMaxLine + 1, 'y') + "\nz\n", {"a"}, true},
      {"over the limit without a line feed", std::string(kMaxLine + 1, 'y'), {}, true},
      {"limit reached, then the end", std::string(kMaxLine, 'y'), {}, false},
      {"exactly the queue's capacity", lines(kMaxWaiting), expectedLines(kMaxWaiting), false},
      {"one line more than fits", lines(kMaxWaiting + 1), expectedLines(kMaxWaiting), true},
      {"queue full, last line unterminated", lines(kMaxWaiting) + "tail",
       expectedLines(kMaxWaiting), false},
      {"queue full, then much more", lines(kMaxWaiting + 500), expectedLines(kMaxWaiting), true},
  };
  for (const ReaderRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ReaderOutcome outcome = readAll(row.input);
    EXPECT_EQ(outcome.failed, row.failed);
    ASSERT_EQ(outcome.lines.size(), row.lines.size());
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      EXPECT_EQ(outcome.lines[i], row.lines[i]) << "line " << i;
    }
  }
}

TEST(LineReaderTest, TakingLinesMakesRoomForMore) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  LineReader reader(ends[0]);
  reader.start();
  // Written in steps below the queue's capacity, each step taken before the next is written.
  std::size_t taken = 0;
  for (int step = 0; step < 4; ++step) {
    const std::string input = lines(kMaxWaiting, "s" + std::to_string(step) + "-");
    ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::size_t stepTaken = 0;
    for (int spins = 0; stepTaken < kMaxWaiting && spins < 600000; ++spins) {
      LineReader::Next next = reader.next();
      if (next.line) {
        EXPECT_EQ(*next.line, "s" + std::to_string(step) + "-" + std::to_string(stepTaken));
        ++stepTaken;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    ASSERT_EQ(stepTaken, kMaxWaiting);
    taken += stepTaken;
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_FALSE(reader.readerFailed());
  EXPECT_EQ(taken, 4 * kMaxWaiting);
  EXPECT_TRUE(reader.next().ended);
}

bool readable(int fd, int timeoutMs) {
  struct pollfd watched = {fd, POLLIN, 0};
  return ::poll(&watched, 1, timeoutMs) == 1;
}

TEST(LineReaderTest, TheReadyDescriptorIsReadableExactlyWhileThereIsWork) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  LineReader reader(ends[0]);
  reader.start();
  EXPECT_FALSE(readable(reader.readyFd(), 0));
  ASSERT_EQ(::write(ends[1], "a\nb\n", 4), 4);
  std::vector<std::string> taken;
  while (taken.size() < 2 && readable(reader.readyFd(), 5000)) {
    LineReader::Next next = reader.next();
    if (next.line) taken.push_back(*next.line);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(readable(reader.readyFd(), 0));
  // The end of input is work too, and stays so.
  ::close(ends[1]);
  EXPECT_TRUE(readable(reader.readyFd(), 5000));
  reader.join();
  EXPECT_TRUE(reader.next().ended);
  EXPECT_TRUE(readable(reader.readyFd(), 0));
  ::close(ends[0]);
}

}  // namespace
}  // namespace orvel
