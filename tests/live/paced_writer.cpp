#include "paced_writer.h"

#include <chrono>
#include <exception>
#include <vector>

#include "tones.h"

namespace orvel::test {

PacedWriter::PacedWriter(const std::string& fifoPath, double speed)
    : fifo_(fifoPath), speed_(speed), thread_([this] { run(); }) {}

PacedWriter::~PacedWriter() {
  stop();
}

void PacedWriter::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PacedWriter::run() {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  std::uint64_t position = 0;
  std::vector<std::int16_t> block;
  while (!stop_.load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto due = static_cast<std::uint64_t>(elapsed * kRate * speed_);
    block.clear();
    for (; position < due; ++position) block.push_back(rampSample(position));
    if (!block.empty()) {
      try {
        fifo_.writeSamples(block);
      } catch (const std::exception&) {
        healthy_.store(false);
        return;
      }
      written_.store(position);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvel::test
