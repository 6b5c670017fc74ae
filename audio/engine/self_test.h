#pragma once

namespace orvel {

// Checks the sample ring's contract on a fresh ring; raises "Buffer contract failed" at the
// first check that does not hold.
void runBufferSelfTest();

}  // namespace orvel
