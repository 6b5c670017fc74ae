// Bounded calls: the caller gets the work's results when it finishes in time, is let go when it
// does not, and a call held up that way never holds up the calls after it.
#include "bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace orvel {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGenerous{30000};

TEST(BoundedCallTest, FinishedWorkIsSeenByTheCallerAndRanOnAnotherThread) {
  for (int call = 0; call < 3; ++call) {
    int result = 0;
    std::thread::id worker;
    ASSERT_TRUE(finishesWithin(kGenerous, [&] {
      worker = std::this_thread::get_id();
      result = 40 + call;
    }));
    EXPECT_EQ(result, 40 + call);
    EXPECT_NE(worker, std::this_thread::get_id());
  }
}

TEST(BoundedCallTest, HeldWorkLetsTheCallerGoAndTheNextCallsRunMeanwhile) {
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = release->get_future().share();
  EXPECT_FALSE(finishesWithin(milliseconds(50), [released, held] {
    released.wait();
    held->store(true);
  }));

  // The held call keeps its thread; others get theirs.
  for (int call = 0; call < 3; ++call) {
    bool ran = false;
    EXPECT_TRUE(finishesWithin(kGenerous, [&] { ran = true; }));
    EXPECT_TRUE(ran);
  }
  EXPECT_FALSE(held->load());

  release->set_value();
  bool ran = false;
  EXPECT_TRUE(finishesWithin(kGenerous, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The held work ends on its own once the server lets it go.
  for (int i = 0; i < 3000 && !held->load(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(held->load());
}

TEST(BoundedCallTest, WorkThatNeverEndsHoldsNoCallAfterIt) {
  // Gives up on two held calls in a row, as a frozen server makes the engine do.
  auto never = std::make_shared<std::promise<void>>();
  std::shared_future<void> forever = never->get_future().share();
  for (int call = 0; call < 2; ++call) {
    EXPECT_FALSE(finishesWithin(milliseconds(20), [forever] { forever.wait(); }));
  }
  int result = 0;
  EXPECT_TRUE(finishesWithin(kGenerous, [&] { result = 7; }));
  EXPECT_EQ(result, 7);
  never->set_value();
}

}  // namespace
}  // namespace orvel
