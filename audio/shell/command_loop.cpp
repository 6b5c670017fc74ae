#include "command_loop.h"

#include <chrono>
#include <exception>

#include "clock.h"
#include "line_reader.h"
#include "reply_lines.h"
#include "request_handler.h"

namespace orvel {

namespace {

// How long the command thread may sleep before the tick has work: until the next frame is
// due while a configuration runs, for ever (until a line comes) while none does. Measured on
// the engine's own clock, so that the frame clock alone decides when a tick is due.
std::chrono::nanoseconds untilTickDue(const Engine& engine) {
  if (engine.generation.empty()) return std::chrono::nanoseconds(-1);
  const std::int64_t remaining = engine.nextTick - steadyNowNs();
  return std::chrono::nanoseconds(remaining > 0 ? remaining : 0);
}

}  // namespace

// A pass takes at most one line, handles it and ticks, as it always has; between passes the
// thread sleeps until there is work (a line waiting, the next frame due, or the reader
// stopped) instead of waking every millisecond to find none.
int runCommandLoop(Engine& engine, int inputFd, const LineSink& writeLine) {
  LineReader reader(inputFd);
  reader.start();
  for (;;) {
    LineReader::Next next = reader.next();
    if (!next.line && next.ended) break;
    if (next.line && !next.line->empty()) handleRequest(engine, *next.line, writeLine);
    try {
      engine.tick();
    } catch (const std::exception& error) {
      const std::string generation = engine.generation;
      engine.stop();
      writeLine(errorEventLine(error.what(), generation));
    }
    if (reader.readerFailed()) break;
    const std::chrono::nanoseconds timeout = untilTickDue(engine);
    if (timeout.count() != 0) reader.waitForWork(timeout);
  }
  reader.join();
  return reader.readerFailed() ? 1 : 0;
}

}  // namespace orvel
