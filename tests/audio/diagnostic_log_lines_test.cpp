// The diagnostic log's lines: one per call, each whole, whatever the text holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostic_log.h"

namespace orvel::diagnostics {
namespace {

// Sets ORVEL_AUDIO_LOG, reopens the log from it, writes through ORVEL_LOG and reads the file back
// line by line. The log is process-wide, so the fixture closes it after each test, then clears the
// variable and removes the file.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    close();
    ::unsetenv("ORVEL_AUDIO_LOG");
    ::unlink(path_.c_str());
  }
  // The process id keeps test programs running at the same time off each other's file.
  const std::string path_ =
      ::testing::TempDir() + "orvel-diagnostic-log-" + std::to_string(::getpid()) + ".log";
};

TEST_F(DiagnosticLogTest, OffUnlessTheVariableNamesAFile) {
  ::unsetenv("ORVEL_AUDIO_LOG");
  openFromEnvironment();
  EXPECT_FALSE(on());
  ::setenv("ORVEL_AUDIO_LOG", "", 1);
  openFromEnvironment();
  EXPECT_FALSE(on());
  ::setenv("ORVEL_AUDIO_LOG", "/nonexistent-folder/orvel.log", 1);
  // A file that cannot be opened leaves the log off.
  openFromEnvironment();
  EXPECT_FALSE(on());
  // Off, a call writes nothing and evaluates none of its arguments.
  int evaluated = 0;
  ORVEL_LOG("test", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

TEST_F(DiagnosticLogTest, OneLinePerCallWithItsTimeAndTopic) {
  ::setenv("ORVEL_AUDIO_LOG", path_.c_str(), 1);
  openFromEnvironment();
  ASSERT_TRUE(on());
  ORVEL_LOG("device", "opened %s at %u Hz", "native:in:mic", 24000u);
  // The line feed and the tab each come out as a question mark; a raw line feed would make four
  // lines of three calls.
  ORVEL_LOG("pulse", "name with\na line feed\tand a tab");
  ORVEL_LOG("long", "%s", std::string(5000, 'x').c_str());
  // The log is still open here, so each line must have reached the file by the time its call
  // returned.
  const std::vector<std::string> lines = linesOf(path_);
  ASSERT_EQ(lines.size(), 3u);
  std::istringstream first(lines[0]);
  double seconds = -1;
  std::string rest;
  // Extraction stops at the blank after the number, which is why the rest starts with one.
  first >> seconds;
  std::getline(first, rest);
  EXPECT_GT(seconds, 0);
  EXPECT_EQ(rest, " device: opened native:in:mic at 24000 Hz");
  EXPECT_NE(lines[1].find(" pulse: name with?a line feed?and a tab"), std::string::npos);
  // Cut to one line of at most 1023 bytes before its line feed.
  EXPECT_EQ(lines[2].size(), 1022u);
  EXPECT_EQ(lines[2].back(), 'x');
}

}  // namespace
}  // namespace orvel::diagnostics
