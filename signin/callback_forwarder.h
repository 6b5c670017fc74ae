#pragma once

namespace orvel::signin {

// Runs when the desktop starts the program as the handler of a callback URL (the URL is the
// one argument): hands the URL to the waiting agent through GApplication's "open" over the
// session bus and ends. With no agent waiting, the URL is dropped. Answers the exit status.
int forwardCallback(int argc, char** argv);

}  // namespace orvel::signin
