/*
 * Starts the process by giving runAudioProcess the command line and runSystemSoundMode.
 */
#include "run_modes.h"
#include "system_sound_mode.h"

int main(int argc, char** argv) {
  return orvel::runAudioProcess(argc, argv, orvel::runSystemSoundMode);
}
