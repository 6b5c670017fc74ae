// The writer over a pipe whose reader is slow: every byte arrives, in order, the writer waits
// by the function it was given instead of inside a write, and the descriptor gets its flags
// back. Other kinds of descriptor are left as they are.
#include "output_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace orvel {
namespace {

TEST(OutputWriterTest, AFullPipeIsWaitedForByTheGivenFunctionAndGetsItsFlagsBack) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int before = ::fcntl(ends[1], F_GETFL);
  std::string line(1 << 20, '\0');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line.back() = '\n';
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    while (received.size() < line.size()) {
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  int waits = 0;
  {
    OutputWriter writer(ends[1], [&] {
      ++waits;
      EXPECT_NE(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
      struct pollfd writable = {ends[1], POLLOUT, 0};
      ::poll(&writable, 1, -1);
    });
    writer.write(line);
  }
  reader.join();
  EXPECT_GT(waits, 0);  // a megabyte does not fit in a pipe
  EXPECT_EQ(received, line);
  EXPECT_EQ(::fcntl(ends[1], F_GETFL), before);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(OutputWriterTest, ADescriptorThatIsNoPipeIsWrittenAsItIs) {
  const int sink = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(sink, 0);
  const int before = ::fcntl(sink, F_GETFL);
  {
    OutputWriter writer(sink,
                        [] { ADD_FAILURE() << "a device that takes everything was waited for"; });
    EXPECT_EQ(::fcntl(sink, F_GETFL), before);
    writer.write("{}\n");
  }
  EXPECT_EQ(::fcntl(sink, F_GETFL), before);
  ::close(sink);
}

}  // namespace
}  // namespace orvel
