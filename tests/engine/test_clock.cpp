#include "test_clock.h"

#include <atomic>
#include <chrono>
#include <deque>

#include "clock.h"

namespace orvel::testing {

namespace {

// One stretch of the clock's history: from realBase on, the reading is virtualBase plus the
// real time passed times factor (0 when frozen), up to the reading limit; past it, real time.
struct Segment {
  std::int64_t virtualBase = 0;
  std::int64_t realBase = 0;
  double factor = 1.0;
  std::int64_t limit = TestClock::kNever;
};

std::int64_t realNowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Segments are never freed: a device thread may still be reading an older one while the
// test thread publishes the next. A deque keeps existing elements in place as it grows.
std::deque<Segment>& history() {
  static auto* segments = new std::deque<Segment>();
  return *segments;
}

std::atomic<const Segment*> current{nullptr};

std::int64_t reading(const Segment& segment, std::int64_t realNow) noexcept {
  const double elapsed = static_cast<double>(realNow - segment.realBase);
  const double fast = static_cast<double>(segment.virtualBase) + elapsed * segment.factor;
  if (fast <= static_cast<double>(segment.limit)) return static_cast<std::int64_t>(fast);
  const double fastPart = static_cast<double>(segment.limit - segment.virtualBase) / segment.factor;
  return segment.limit + static_cast<std::int64_t>(elapsed - fastPart);
}

std::int64_t read() noexcept {
  const Segment* segment = current.load(std::memory_order_acquire);
  return segment == nullptr ? realNowNs() : reading(*segment, realNowNs());
}

void publish(std::int64_t virtualBase, double factor, std::int64_t limit = TestClock::kNever) {
  history().push_back({virtualBase, realNowNs(), factor, limit});
  current.store(&history().back(), std::memory_order_release);
}

}  // namespace

TestClock::TestClock() {
  publish(realNowNs(), 1.0);
  clockOverride.store(read);
}

TestClock::~TestClock() {
  clockOverride.store(nullptr);
  current.store(nullptr, std::memory_order_release);
}

void TestClock::run(double factor, std::int64_t untilNs) {
  publish(read(), factor, untilNs);
}

void TestClock::freeze() {
  publish(read(), 0.0);
}

void TestClock::advance(std::int64_t ns) {
  const Segment* segment = current.load(std::memory_order_acquire);
  publish(read() + ns, segment == nullptr ? 1.0 : segment->factor);
}

std::int64_t TestClock::nowNs() noexcept {
  return read();
}

}  // namespace orvel::testing
