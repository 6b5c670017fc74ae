/*
 * Drives a fresh sample ring through its edges: empty, exactly full, overfull, wrapped round and
 * flushed.
 */
#include "self_test.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "sample_ring.h"

namespace orvel {

namespace {

void check(bool holds) {
  if (!holds) throw std::runtime_error("Buffer contract failed");
}

}  // namespace

void runBufferSelfTest() {
  constexpr std::size_t kAll = SampleRing::kCapacity;
  auto ring = std::make_unique<SampleRing>();
  const std::vector<float> source(kAll, 0.25f);
  std::vector<float> destination(kAll, 0.0f);

  check(ring->pop(destination.data(), 480) == 0);
  check(ring->push(source.data(), kAll));
  check(!ring->push(source.data(), 1) && ring->size() == kAll);
  check(ring->pop(destination.data(), 480) == 480 && destination[479] == 0.25f);
  check(ring->push(source.data(), 480));
  // Reading starts at slot 480 and wraps: 65056 samples up to the end of the storage, then the 480
  // just pushed into slots 0 to 479.
  check(ring->pop(destination.data(), kAll) == kAll && destination == source);
  check(ring->push(source.data(), 480));
  ring->flush();
  check(ring->size() == 0);
}

}  // namespace orvel
