/*
 * Turns the command line into one of three runs and the outcome into an exit code. The mode is
 * settled before the try block; the run itself happens inside it, so a standard exception from
 * whichever mode was chosen becomes one error event and status 1. The command loop is the fallback
 * when neither of the other two modes was picked.
 */
#include "run_modes.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "audio_backend.h"
#include "command_loop.h"
#include "emit.h"
#include "engine.h"
#include "mode_selection.h"
#include "self_test.h"

namespace orvel {

namespace {

int runSelfTestMode() {
  runBufferSelfTest();
  emit({{"ok", true}, {"test", "buffer-wrap-overflow-flush"}});
  return 0;
}

int runCommandLoopMode() {
  const LineSink writeLine = [](std::string_view line) { emitLine(line); };
  // The engine outlives the loop, and with it the reader thread the loop joins.
  Engine engine(platformAudioBackend(), [](const nlohmann::json& event) { emit(event); });
  // Engine and loop share one sink, so what either writes through it leaves by emitLine.
  engine.writeFramesTo(writeLine);
  return runCommandLoop(engine, STDIN_FILENO, writeLine);
}

}  // namespace

int runAudioProcess(int argc, const char* const* argv, SystemAudioEntry systemAudio) {
  const ModeSelection selection = selectMode(argc, argv);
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
    emit({{"error", error.what()}, {"type", "error"}});
    return 1;
  }
}

}  // namespace orvel
