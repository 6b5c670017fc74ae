/*
 * Runs the audio process with the command line and runSystemAudio as its system-sound entry.
 */
#include "run_modes.h"
#include "system_audio.h"

int main(int argc, char** argv) {
  return orvel::runAudioProcess(argc, argv, orvel::runSystemAudio);
}
