#include "endpoint_closer.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "clock.h"

namespace orvel {

namespace {

constexpr std::int64_t kCloseDeadlineMs = 1500;

// Shared between the waiting caller and the closing threads; the last owner frees it.
struct ClosingCount {
  std::atomic<std::size_t> open{0};
};

}  // namespace

bool closeEndpoints(std::vector<std::unique_ptr<Endpoint>> endpoints) {
  auto count = std::make_shared<ClosingCount>();
  std::vector<std::unique_ptr<Endpoint>> unopened;
  for (auto& endpoint : endpoints) {
    if (!endpoint->opened) {
      unopened.push_back(std::move(endpoint));
      continue;
    }
    count->open.fetch_add(1);
    try {
      std::thread([endpoint = std::move(endpoint), count]() mutable {
        endpoint.reset();
        count->open.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: close it here and accept the wait.
      count->open.fetch_sub(1);
      endpoint.reset();
    }
  }
  unopened.clear();
  const std::int64_t deadline = steadyNowMs() + kCloseDeadlineMs;
  while (count->open.load() != 0) {
    if (steadyNowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvel
