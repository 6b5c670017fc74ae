/*
 * Checks how a command line becomes a run mode and a tree root, by calling selectMode directly and
 * starting no process. Each row of the table at the end is one parameterised test: its arguments
 * are put behind a program name in a C-style argv, and both returned fields are compared. The root
 * is compared for every mode, so a row that names no usable tree still requires 0.
 */
#include "mode_selection.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace orvel {
namespace {

struct ModeCase {
  std::vector<std::string> arguments;  // after the program name
  RunMode mode;
  int rootPid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. The quotes make blanks visible, as in '  +12'.
void PrintTo(const ModeCase& row, std::ostream* out) {
  *out << "[";
  for (const auto& argument : row.arguments) *out << " '" << argument << "'";
  *out << " ]";
}

class ModeSelectionTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelectionTest, FirstArgumentPicksTheModeAndTheTreeRoot) {
  const ModeCase& row = GetParam();
  // Holds pointers into the strings of row, which outlive the call.
  std::vector<const char*> argv{"orvel-audio"};
  for (const auto& argument : row.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  // The closing null is not counted but the program name is: three arguments make five entries and
  // an argc of 4.
  const ModeSelection selection = selectMode(static_cast<int>(argv.size() - 1), argv.data());
  EXPECT_EQ(selection.mode, row.mode);
  EXPECT_EQ(selection.rootPid, row.rootPid);
}

constexpr auto kLoop = RunMode::commandLoop;
constexpr auto kSelfTest = RunMode::selfTest;
constexpr auto kSystem = RunMode::systemSound;

// A number counts only as the third of exactly three arguments, after "--exclude-tree". Leading
// digits suffice, so "42abc" gives 42 and "abc" gives 0. Wrapping would turn 4294967297 into 1.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ModeSelectionTest,
    ::testing::Values(ModeCase{{}, kLoop, 0}, ModeCase{{"--self-test"}, kSelfTest, 0},
                      ModeCase{{"--self-test", "x"}, kLoop, 0}, ModeCase{{"--Self-Test"}, kLoop, 0},
                      ModeCase{{"--self-test2"}, kLoop, 0},
                      ModeCase{{"x", "--self-test"}, kLoop, 0},
                      ModeCase{{"--system-audio"}, kSystem, 0},
                      ModeCase{{"--system-audio", "--exclude-tree"}, kSystem, 0},
                      ModeCase{{"--system-audio", "--exclude-tree", "4711"}, kSystem, 4711},
                      ModeCase{{"--system-audio", "--exclude-tree", "abc"}, kSystem, 0},
                      ModeCase{{"--system-audio", "--exclude-tree", "42abc"}, kSystem, 42},
                      ModeCase{{"--system-audio", "--exclude-tree", "-7"}, kSystem, -7},
                      ModeCase{{"--system-audio", "--exclude-tree", "  +12"}, kSystem, 12},
                      // Out of range: held at the nearest int, which is no process, rather
                      // than wrapped onto some other process's tree.
                      ModeCase{{"--system-audio", "--exclude-tree", "4294967297"},
                               kSystem,
                               std::numeric_limits<int>::max()},
                      ModeCase{{"--system-audio", "--exclude-tree", "-4294967297"},
                               kSystem,
                               std::numeric_limits<int>::min()},
                      ModeCase{{"--system-audio", "--exclude-tree", "4711", "x"}, kSystem, 0},
                      ModeCase{{"--system-audio", "--exclude", "4711"}, kSystem, 0},
                      ModeCase{{"--system-audio", "4711"}, kSystem, 0},
                      ModeCase{{"--exclude-tree", "4711", "--system-audio"}, kLoop, 0},
                      ModeCase{{"--SYSTEM-AUDIO"}, kLoop, 0}));

}  // namespace
}  // namespace orvel
