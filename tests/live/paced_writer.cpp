#include "paced_writer.h"

#include <chrono>
#include <exception>
#include <vector>

#include "tones.h"

namespace orvel::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kLead = kRate / 4;
constexpr milliseconds kStep{5};
// A graph that reads the fifo takes one quantum (256 samples here) at a time, so the fill
// seen between two prompt writes moves within a quantum and a step of the writer. A graph
// held up 40 ms skips ahead when it runs again; its fifo shows that as 40 ms more fill.
constexpr std::size_t kHeldUpBytes = kRate * 30 / 1000 * sizeof(std::int16_t);
constexpr milliseconds kPrompt = kStep + milliseconds(10);
constexpr milliseconds kHeldUp = kStep + milliseconds(30);

}  // namespace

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
  const auto begin = Clock::now();
  auto lastWrite = begin;
  std::uint64_t position = 0;
  std::vector<std::int16_t> block;
  // The lowest fill seen between prompt writes, once the reader settled (half a second in).
  std::size_t settledFill = 0;
  bool settled = false;
  while (!stop_.load()) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - begin).count();
    const auto due = static_cast<std::uint64_t>(elapsed * kRate * speed_) + kLead;
    const bool watched = position >= kLead + kRate / 2;
    block.clear();
    for (; position < due; ++position) block.push_back(rampSample(position));
    if (!block.empty()) {
      try {
        if (watched) {
          const std::size_t fill = fifo_.queuedBytes();
          const auto gap = now - lastWrite;
          if (gap <= kPrompt && (!settled || fill < settledFill)) {
            settledFill = fill;
            settled = true;
          }
          if (gap > kHeldUp || (settled && fill > settledFill + kHeldUpBytes)) {
            steady_.store(false);
          }
        }
        fifo_.writeSamples(block);
      } catch (const std::exception&) {
        healthy_.store(false);
        return;
      }
      lastWrite = now;
      written_.store(position);
    }
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace orvel::test
