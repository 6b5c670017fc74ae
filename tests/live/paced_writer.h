// Feeds a pipe-source microphone the way a device clock would: the ramp of tones.h, written
// in 5 ms steps against the steady clock (fine steps: the tick's drift band is only 20 ms wide,
// and coarse writes would use up part of it), at 24000 samples per second times `speed`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sound_server.h"

namespace orvel::test {

class PacedWriter {
 public:
  PacedWriter(const std::string& fifoPath, double speed);
  ~PacedWriter();  // stops writing
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  void stop();
  std::uint64_t written() const { return written_.load(); }
  // False once a write failed (the server stopped reading).
  bool healthy() const { return healthy_.load(); }

 private:
  void run();

  PulseFifoWriter fifo_;
  const double speed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> healthy_{true};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

}  // namespace orvel::test
