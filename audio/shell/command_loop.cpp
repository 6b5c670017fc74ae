#include "command_loop.h"

#include <exception>

#include "diagnostic_log.h"
#include "line_reader.h"
#include "reply_lines.h"
#include "request_handler.h"

namespace orvel {

// A pass takes at most one line, handles it and ticks. Before the tick the thread sleeps
// until there is work (a line waiting, the next frame due, or the reader stopped) instead of
// waking every millisecond to find none. The wait comes every pass, even with lines waiting,
// because the device callbacks may run in it: the tick then sees what they handed over while
// the line was handled. While they run in it, a line that comes during the wait is taken when
// the devices' next message wakes the thread, before that message is dispatched, instead of
// waking the thread on its own: a reply may come up to a period later, and a "play" still
// reaches its output's next request. Whether the reader gave up is read with the line the
// pass takes, so the wait cannot put the reader's failure before that line's answer.
int runCommandLoop(Engine& engine, int inputFd, const LineSink& writeLine) {
  LineReader reader(inputFd);
  reader.start();
  for (;;) {
    LineReader::Next next = reader.next();
    if (!next.line && next.ended) break;
    if (next.line && !next.line->empty()) handleRequest(engine, *next.line, writeLine);
    engine.waitForWork(reader.readyFd(), [&reader] { return reader.hasWork(); });
    try {
      engine.tick();
    } catch (const std::exception& error) {
      const std::string generation = engine.generation;
      ORVEL_LOG("error", "configuration %s stopped: %s", generation.c_str(), error.what());
      engine.stop();
      writeLine(errorEventLine(error.what(), generation));
    }
    if (next.readerFailed) break;
  }
  reader.join();
  ORVEL_LOG("process", "command loop ended, exit status %d: %s", reader.readerFailed() ? 1 : 0,
            reader.readerFailed() ? "a line over 1048576 bytes or a 129th line waiting"
                                  : "standard input ended");
  return reader.readerFailed() ? 1 : 0;
}

}  // namespace orvel
