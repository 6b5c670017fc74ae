/*
 * Runs the process in one of three modes chosen from the command line and turns the outcome into
 * an exit status. The self-test and the command loop are set up here, while system sound is handed
 * to the entry the caller passed in. A std::exception that leaves a mode becomes one error event
 * and status 1.
 */
#include "run_modes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "audio_backend.h"
#include "command_loop.h"
#include "diagnostic_log.h"
#include "emit.h"
#include "engine.h"
#include "mode_selection.h"
#include "output_writer.h"
#include "self_test.h"

namespace orvel {

namespace {

const char* modeName(RunMode mode) {
  switch (mode) {
    case RunMode::selfTest:
      return "self-test";
    case RunMode::systemSound:
      return "system sound";
    case RunMode::commandLoop:
      // Leaves the switch so that a value without a case of its own still gets a name.
      break;
  }
  return "command loop";
}

int runSelfTestMode() {
  runBufferSelfTest();
  emit({{"ok", true}, {"test", "buffer-wrap-overflow-flush"}});
  return 0;
}

int runCommandLoopMode() {
  // The engine outlives the loop, and with it the reader thread the loop joins.
  Engine engine(platformAudioBackend(), [](const nlohmann::json& event) { emit(event); });
  // Nothing else writes to standard output while the loop runs.
  std::fflush(stdout);
  // The callback borrows the engine, which is declared first and so outlives this writer.
  OutputWriter output(STDOUT_FILENO, [&engine] { engine.waitUntilWritable(STDOUT_FILENO); });
  const LineSink writeLine = [&output](std::string_view line) { output.write(line); };
  // From here on the engine's frames take the same writer as the loop's replies.
  engine.writeFramesTo(writeLine);
  return runCommandLoop(engine, STDIN_FILENO, writeLine);
}

}  // namespace

int runAudioProcess(int argc, const char* const* argv, SystemAudioEntry systemAudio) {
  const ModeSelection selection = selectMode(argc, argv);
  diagnostics::openFromEnvironment();
  ORVEL_LOG("process", "orvel-audio started, pid %d, mode %s", static_cast<int>(::getpid()),
            modeName(selection.mode));
  try {
    switch (selection.mode) {
      case RunMode::selfTest:
        return runSelfTestMode();
      case RunMode::systemSound:
        return systemAudio(selection.rootPid);
      case RunMode::commandLoop:
        break;
    }
    return runCommandLoopMode();
  } catch (const std::exception& error) {
    ORVEL_LOG("error", "last resort, exit status 1: %s", error.what());
    emit({{"error", error.what()}, {"type", "error"}});
    return 1;
  }
}

}  // namespace orvel
