// Differential: any line through the "play" fast path (falling back to the general handling
// for what it leaves) gives the same reply bytes and leaves the engine as the general handling
// alone does. The first byte chooses how full the output's ring is beforehand; the rest is
// the line, cut at its first line feed as the reader would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "play_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Empty, nearly full to the last sample or two, or in between.
  const std::size_t queued[] = {0, 65536 - 24000, 65535, 65534, 41000, 65536 - 3, 65536, 100};
  const std::size_t before = queued[data[0] & 7];
  std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
  line = line.substr(0, line.find('\n'));
  if (line.empty()) return 0;  // the loop skips empty lines before any handling
  static orvel::test::PlayDifferential differential;
  const auto result = differential.run(line, before);
  if (!result.difference.empty()) {
    std::fprintf(stderr, "fast path differs: %s\n", result.difference.c_str());
    std::abort();
  }
  return 0;
}
