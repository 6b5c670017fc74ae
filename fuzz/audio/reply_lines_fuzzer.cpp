// Differential: error events, failure replies and success replies written directly give the
// bytes the JSON library gives for the same objects. The first four bytes are the id, the
// fifth says where the rest splits into the message and the generation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "reply_lines_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::int32_t id = 0;
  std::memcpy(&id, data, sizeof(id));
  const std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::size_t split = rest.empty() ? 0 : data[4] % (rest.size() + 1);
  const std::string difference =
      orvel::test::replyLinesDifference(rest.substr(0, split), rest.substr(split), id);
  if (!difference.empty()) {
    std::fprintf(stderr, "direct line differs: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
