/*
 * Ties the agent to the platform's main loop.
 */
#include "startup.h"

#include "allow_list.h"
#include "google_authentication.h"

namespace orvel::signin {

int runSignIn(SigninPlatform& platform) {
  GoogleAuthentication delegate(platform, builtInHosts());
  // Capturing by reference holds because run returns before delegate is destroyed.
  platform.run([&delegate] { delegate.applicationDidFinishLaunching(); });
  return 0;
}

}  // namespace orvel::signin
