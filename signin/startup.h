#pragma once

#include "signin_platform.h"

namespace orvel::signin {

// The agent's start-up: builds the one agent over the platform and runs the main loop until
// the agent ends it. Answers the process's exit status, 0.
int runSignIn(SigninPlatform& platform);

}  // namespace orvel::signin
