#include "mode_selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace orvel {

ModeSelection selectMode(int argc, const char* const* argv) {
  ModeSelection selection;
  const int arguments = argc - 1;
  if (arguments == 1 && std::strcmp(argv[1], "--self-test") == 0) {
    selection.mode = RunMode::selfTest;
  } else if (arguments >= 1 && std::strcmp(argv[1], "--system-audio") == 0) {
    selection.mode = RunMode::systemSound;
    if (arguments == 3 && std::strcmp(argv[2], "--exclude-tree") == 0) {
      // Leading blanks, a sign and digits up to the first other character, as the parent
      // has always written it. A value beyond int is held at the limit: wrapped, it could
      // name an unrelated process whose tree would then be left out of the capture.
      const long long value = std::strtoll(argv[3], nullptr, 10);
      selection.rootPid = static_cast<int>(std::clamp<long long>(
          value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
  }
  return selection;
}

}  // namespace orvel
