#include "callback_forwarder.h"
#include "gio_platform.h"
#include "startup.h"

int main(int argc, char** argv) {
  orvel::signin::silenceGLib();
  // The parent starts the agent without arguments; the desktop starts the same program with
  // a callback URL when the browser hands one over.
  if (argc > 1) return orvel::signin::forwardCallback(argc, argv);
  orvel::signin::GioPlatform platform;
  return orvel::signin::runSignIn(platform);
}
