// The loop's own implementation of libpulse's main-loop interface, driven as libpulse drives
// it: events made, re-armed and freed from the loop's callbacks and, under the lock, from
// another thread while the loop sleeps in its poll.
#include "pulse_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = PulseLoop::Clock;

constexpr suseconds_t kRealTimeClockMark = suseconds_t{1} << 30;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int readEnd() const { return ends_[0]; }
  void put() const { EXPECT_EQ(::write(ends_[1], "x", 1), 1); }
  void take() const {
    char byte = 0;
    EXPECT_EQ(::read(ends_[0], &byte, 1), 1);
  }

 private:
  int ends_[2] = {-1, -1};
};

struct Seen {
  explicit Seen(PulseLoop* owner) : loop(owner) {}
  PulseLoop* loop;
  int calls = 0;
  int destroyed = 0;
  std::vector<pa_io_event_flags_t> flags;
  std::vector<std::int64_t> atUs;
  timeval handed{};
  bool onLoopThread = true;
};

std::int64_t monotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

timeval onRealTimeClock(std::int64_t us) {
  timeval when{};
  when.tv_sec = static_cast<time_t>(us / 1000000);
  when.tv_usec = static_cast<suseconds_t>(us % 1000000) | kRealTimeClockMark;
  return when;
}

bool waitFor(PulseLoop& loop, PulseLoop::Lock& held, const std::function<bool()>& done) {
  return loop.waitUntil(held, Clock::now() + 5s, done);
}

TEST(PulseLoop, AnIoEventMadeFromAnotherThreadWakesThePollAndReportsEachReadiness) {
  auto loop = PulseLoop::start();
  ASSERT_NE(loop, nullptr);
  Pipe pipe;
  pipe.put();  // readable before the event exists: only the wakeup can tell the sleeping loop
  Seen seen(loop.get());
  pa_io_event* event = nullptr;
  auto held = loop->lock();
  event = loop->api()->io_new(
      loop->api(), pipe.readEnd(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* api, pa_io_event* self, int, pa_io_event_flags_t flags, void* data) {
        auto& reported = *static_cast<Seen*>(data);
        reported.flags.push_back(flags);
        reported.onLoopThread = reported.onLoopThread && reported.loop->onLoopThread();
        // As libpulse's channels do: stop listening until the reader has taken the data.
        api->io_enable(self, PA_IO_EVENT_NULL);
        reported.loop->signal();
      },
      &seen);
  ASSERT_TRUE(waitFor(*loop, held, [&] { return seen.flags.size() == 1; }));
  EXPECT_EQ(seen.flags[0], PA_IO_EVENT_INPUT);
  // Disabled: more data is not reported until the event listens again.
  pipe.take();
  pipe.put();
  EXPECT_FALSE(loop->waitUntil(held, Clock::now() + 100ms, [&] { return seen.flags.size() > 1; }));
  loop->api()->io_enable(event, PA_IO_EVENT_INPUT);
  ASSERT_TRUE(waitFor(*loop, held, [&] { return seen.flags.size() == 2; }));
  EXPECT_TRUE(seen.onLoopThread);
  loop->api()->io_free(event);
}

// Both ways of running the loop: on its own thread, and on the thread that waits on it.
struct LoopKind {
  const char* name;
  std::unique_ptr<PulseLoop> (*make)();
};

class EitherLoop : public ::testing::TestWithParam<LoopKind> {};

TEST_P(EitherLoop, TimersFireOnceWhenDueOnEitherClockAndGetTheirTimeBack) {
  auto loop = GetParam().make();
  ASSERT_NE(loop, nullptr);
  Seen monotonic(loop.get()), wall(loop.get()), cancelled(loop.get());
  const auto fired = [](pa_mainloop_api*, pa_time_event*, const timeval* when, void* data) {
    auto& seen = *static_cast<Seen*>(data);
    seen.atUs.push_back(monotonicUs());
    seen.handed = *when;
    ++seen.calls;
    seen.loop->signal();
  };
  auto held = loop->lock();
  const std::int64_t start = monotonicUs();
  const timeval due = onRealTimeClock(start + 60000);
  pa_time_event* first = loop->api()->time_new(loop->api(), &due, fired, &monotonic);
  timeval wallDue{};
  gettimeofday(&wallDue, nullptr);
  wallDue.tv_usec += 30000;
  if (wallDue.tv_usec >= 1000000) {
    wallDue.tv_usec -= 1000000;
    ++wallDue.tv_sec;
  }
  pa_time_event* second = loop->api()->time_new(loop->api(), &wallDue, fired, &wall);
  pa_time_event* third = loop->api()->time_new(loop->api(), &due, fired, &cancelled);
  loop->api()->time_restart(third, nullptr);
  ASSERT_TRUE(waitFor(*loop, held, [&] { return monotonic.calls == 1 && wall.calls == 1; }));
  EXPECT_GE(monotonic.atUs[0], start + 60000);
  EXPECT_GE(wall.atUs[0], start + 29000);  // the two clocks read a moment apart
  EXPECT_EQ(monotonic.handed.tv_sec, due.tv_sec);
  EXPECT_EQ(monotonic.handed.tv_usec, due.tv_usec);
  EXPECT_EQ(wall.handed.tv_sec, wallDue.tv_sec);
  EXPECT_EQ(wall.handed.tv_usec, wallDue.tv_usec);
  // One-shot: nothing more until restarted, and a disarmed timer never fires.
  EXPECT_FALSE(loop->waitUntil(held, Clock::now() + 100ms,
                               [&] { return monotonic.calls + wall.calls + cancelled.calls > 2; }));
  const timeval again = onRealTimeClock(monotonicUs() + 10000);
  loop->api()->time_restart(first, &again);
  ASSERT_TRUE(waitFor(*loop, held, [&] { return monotonic.calls == 2; }));
  EXPECT_EQ(cancelled.calls, 0);
  for (pa_time_event* event : {first, second, third}) loop->api()->time_free(event);
}

TEST_P(EitherLoop, DeferredWorkRunsEveryPassUntilDisabledAndFreedEventsAreDestroyedOnce) {
  auto loop = GetParam().make();
  ASSERT_NE(loop, nullptr);
  Seen deferred(loop.get()), freedInCallback(loop.get()), leftOver(loop.get());
  const auto destroyed = [](pa_mainloop_api*, pa_defer_event*, void* data) {
    ++static_cast<Seen*>(data)->destroyed;
  };
  {
    auto held = loop->lock();
    pa_defer_event* counting = loop->api()->defer_new(
        loop->api(),
        [](pa_mainloop_api* api, pa_defer_event* self, void* data) {
          auto& seen = *static_cast<Seen*>(data);
          if (++seen.calls >= 3) api->defer_enable(self, 0);
          seen.loop->signal();
        },
        &deferred);
    pa_defer_event* once = loop->api()->defer_new(
        loop->api(),
        [](pa_mainloop_api* api, pa_defer_event* self, void* data) {
          auto& seen = *static_cast<Seen*>(data);
          ++seen.calls;
          api->defer_free(self);  // freed from its own callback, as one-shot work is
          seen.loop->signal();
        },
        &freedInCallback);
    loop->api()->defer_set_destroy(once, destroyed);
    ASSERT_TRUE(waitFor(*loop, held,
                        [&] { return deferred.calls == 3 && freedInCallback.destroyed == 1; }));
    EXPECT_FALSE(loop->waitUntil(held, Clock::now() + 100ms, [&] { return deferred.calls > 3; }));
    EXPECT_EQ(freedInCallback.calls, 1);
    loop->api()->defer_enable(counting, 1);  // from outside the loop: wakes it, if it sleeps
    ASSERT_TRUE(waitFor(*loop, held, [&] { return deferred.calls == 4; }));
    loop->api()->defer_free(counting);
    pa_defer_event* never = loop->api()->defer_new(loop->api(), nullptr, &leftOver);
    loop->api()->defer_enable(never, 0);
    loop->api()->defer_set_destroy(never, destroyed);
  }
  loop.reset();  // an event still there when the loop goes is destroyed with it
  EXPECT_EQ(leftOver.destroyed, 1);
  EXPECT_EQ(freedInCallback.destroyed, 1);
}

// Reads a connection as libpulse's channels do: the callback that reports the socket readable
// frees its event, takes one piece of what is there, and makes a new event on the same
// descriptor to hear about the rest.
struct Reader {
  explicit Reader(PulseLoop* owner) : loop(owner) {}
  PulseLoop* loop;
  pa_io_event* current = nullptr;
  int calls = 0;
  int reads = 0;
  int byFreedEvent = 0;
};

void readOnePiece(pa_mainloop_api* api, pa_io_event* self, int fd, pa_io_event_flags_t,
                  void* data) {
  auto& reader = *static_cast<Reader*>(data);
  ++reader.calls;
  if (self != reader.current) ++reader.byFreedEvent;
  api->io_free(self);
  char byte = 0;
  if (::read(fd, &byte, 1) == 1) ++reader.reads;
  reader.current = api->io_new(api, fd, PA_IO_EVENT_INPUT, &readOnePiece, data);
  reader.loop->signal();
}

TEST_P(EitherLoop, AReaderThatRemakesItsEventOnEveryReadGetsAllThatCameAtOnce) {
  auto loop = GetParam().make();
  ASSERT_NE(loop, nullptr);
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK), 0);  // a call too many reads nothing
  constexpr int kPieces = 64;
  Reader reader(loop.get());
  auto held = loop->lock();
  reader.current =
      loop->api()->io_new(loop->api(), pipe.readEnd(), PA_IO_EVENT_INPUT, &readOnePiece, &reader);
  for (int i = 0; i < kPieces; ++i) pipe.put();
  // Nothing but the descriptor can wake the loop: each piece is heard through the event made
  // while the one before was read.
  ASSERT_TRUE(waitFor(*loop, held, [&] { return reader.reads == kPieces; }));
  EXPECT_FALSE(loop->waitUntil(held, Clock::now() + 100ms, [&] { return reader.calls > kPieces; }));
  EXPECT_EQ(reader.calls, kPieces);
  EXPECT_EQ(reader.byFreedEvent, 0);
  loop->api()->io_free(reader.current);
}

INSTANTIATE_TEST_SUITE_P(Loops, EitherLoop,
                         ::testing::Values(LoopKind{"OwnThread", &PulseLoop::start},
                                           LoopKind{"WithoutThread", &PulseLoop::withoutThread}),
                         [](const ::testing::TestParamInfo<LoopKind>& kind) {
                           return std::string(kind.param.name);
                         });

// An io event's callback that records the thread it ran on, and stops listening.
struct Heard {
  explicit Heard(PulseLoop* owner) : loop(owner) {}
  PulseLoop* loop;
  int calls = 0;
  std::thread::id on;
};

pa_io_event* listen(PulseLoop& loop, const Pipe& pipe, Heard& heard) {
  return loop.api()->io_new(
      loop.api(), pipe.readEnd(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* api, pa_io_event* self, int, pa_io_event_flags_t, void* data) {
        auto& seen = *static_cast<Heard*>(data);
        ++seen.calls;
        seen.on = std::this_thread::get_id();
        api->io_enable(self, PA_IO_EVENT_NULL);
        seen.loop->signal();
      },
      &heard);
}

TEST(PulseLoopWithoutThread, WaitersRunItInTurnAndTheLastOneTakesItOver) {
  auto loop = PulseLoop::withoutThread();
  ASSERT_NE(loop, nullptr);
  Pipe early, late;
  Heard first(loop.get()), second(loop.get());
  pa_io_event* events[2] = {};
  {
    auto held = loop->lock();
    events[0] = listen(*loop, early, first);
    events[1] = listen(*loop, late, second);
  }
  bool firstCame = false;
  std::thread other([&] {
    auto held = loop->lock();
    firstCame = loop->waitUntil(held, Clock::now() + 5s, [&] { return first.calls == 1; });
  });
  // The other waiter has the loop, or gets it; this one sleeps or runs it meanwhile, and
  // runs it alone once the other has what it waited for.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    early.put();
    other.join();
    late.put();
  });
  bool secondCame = false;
  {
    auto held = loop->lock();
    secondCame = loop->waitUntil(held, Clock::now() + 5s, [&] { return second.calls == 1; });
  }
  writer.join();
  EXPECT_TRUE(firstCame);
  EXPECT_TRUE(secondCame);
  EXPECT_EQ(second.on, std::this_thread::get_id());
  auto held = loop->lock();
  for (pa_io_event* event : events) loop->api()->io_free(event);
}

TEST(PulseLoopWithoutThread, AWaitDispatchesWhatIsReadyEvenWhenItHasNothingToWaitFor) {
  auto loop = PulseLoop::withoutThread();
  ASSERT_NE(loop, nullptr);
  Pipe ready, notYet;
  Heard heard(loop.get()), later(loop.get());
  auto held = loop->lock();
  pa_io_event* event = listen(*loop, ready, heard);
  ready.put();
  // Done from the start: one pass all the same, without sleeping.
  EXPECT_TRUE(loop->waitUntil(held, Clock::now() + 5s, [] { return true; }));
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.on, std::this_thread::get_id());
  // Past its deadline: one pass, and the answer that it is not done.
  pa_io_event* other = listen(*loop, notYet, later);
  notYet.put();
  EXPECT_FALSE(loop->waitUntil(held, Clock::now() - 1ms, [] { return false; }));
  EXPECT_EQ(later.calls, 1);
  loop->api()->io_free(event);
  loop->api()->io_free(other);
}

TEST(PulseLoopWithoutThread, AnInterruptEndsTheWaitOnlyWhenItWakesAndBeforeItDispatches) {
  auto loop = PulseLoop::withoutThread();
  ASSERT_NE(loop, nullptr);
  Pipe message;
  Heard heard(loop.get());
  std::atomic<bool> queued{false}, messageSent{false};
  const std::function<bool()> interrupt = [&] { return queued.load(); };
  auto held = loop->lock();
  pa_io_event* event = listen(*loop, message, heard);
  // Work queued while the loop sleeps does not wake it; the message that comes after does,
  // and the wait ends on it without dispatching it.
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    queued = true;
    std::this_thread::sleep_for(100ms);
    messageSent = true;
    message.put();
  });
  EXPECT_FALSE(loop->waitUntil(
      held, Clock::now() + 5s, [&] { return heard.calls == 1; }, &interrupt));
  EXPECT_TRUE(messageSent.load());
  EXPECT_EQ(heard.calls, 0);
  sender.join();
  // The next wait finds the message still ready.
  EXPECT_TRUE(loop->waitUntil(held, Clock::now() + 5s, [&] { return heard.calls == 1; }));
  loop->api()->io_free(event);
}

}  // namespace
}  // namespace orvel::platform
