#include "command_loop.h"

#include <chrono>
#include <exception>
#include <thread>

#include "line_reader.h"
#include "request_handler.h"

namespace orvel {

int runCommandLoop(Engine& engine, int inputFd, const EventSink& write) {
  LineReader reader(inputFd);
  reader.start();
  for (;;) {
    LineReader::Next next = reader.next();
    if (!next.line && next.ended) break;
    if (next.line && !next.line->empty()) handleRequest(engine, *next.line, write);
    try {
      engine.tick();
    } catch (const std::exception& error) {
      const std::string generation = engine.generation;
      engine.stop();
      write({{"error", error.what()}, {"generation", generation}, {"type", "error"}});
    }
    if (reader.readerFailed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  return reader.readerFailed() ? 1 : 0;
}

}  // namespace orvel
