#pragma once

#include <cstdint>

namespace orvel::testing {

// Stands in for the engine's steady clock while it lives (one at a time). It starts at the
// real steady clock's reading and runs at real speed; a test may speed it up, freeze it and
// move it by exact amounts. Readings never go backwards. Changes are made on one thread;
// readings may come from any thread and take no lock.
class TestClock {
 public:
  static constexpr std::int64_t kNever = INT64_MAX;

  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // From now on the clock runs `factor` times as fast as real time (and is not frozen); from
  // the reading `untilNs` on, if given, it runs at real speed again.
  void run(double factor, std::int64_t untilNs = kNever);
  // Holds the clock at its current reading.
  void freeze();
  // Moves the clock forward; a frozen clock stays frozen at the new reading.
  void advance(std::int64_t ns);
  void advanceMs(std::int64_t ms) { advance(ms * 1000000); }

  static std::int64_t nowNs() noexcept;
  static std::int64_t nowMs() noexcept { return nowNs() / 1000000; }
};

}  // namespace orvel::testing
