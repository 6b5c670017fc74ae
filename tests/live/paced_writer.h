// Feeds a pipe-source microphone the way a device clock would: the ramp of tones.h, written
// in 5 ms steps against the steady clock (fine steps: the tick's drift band is only 20 ms wide,
// and coarse writes would use up part of it), at 24000 samples per second times `speed`.
//
// The writer keeps a quarter of a second written ahead of that clock. A source that follows
// its writer (PulseAudio) takes the lead at once, before anyone records it, and from then on
// runs on the writer's clock. A source on its graph's clock (PipeWire) pads with silence
// whatever the writer has not provided when the graph asks for it; the lead stays queued in
// the fifo there, so that a loaded machine holding up the writer for less than that pads
// nothing, and steady() tells when it did.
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
  // False once the writer or the reader of the fifo was held up for 30 ms or more, from half
  // a second after the first write on: the writer's own gaps between writes, and the fifo's
  // fill growing past where it settled. Where a graph's clock reads the fifo (PipeWire), the
  // stream it made of such a stretch may not be what was written: a graph held up for 40 ms
  // skips ahead when it runs again, and a writer held up past its lead leaves silence. Where
  // the source follows its writer (PulseAudio), the stream keeps every sample whatever the
  // delays.
  bool steady() const { return steady_.load(); }

 private:
  void run();

  PulseFifoWriter fifo_;
  const double speed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> healthy_{true};
  std::atomic<bool> steady_{true};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

}  // namespace orvel::test
