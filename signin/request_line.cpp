#include "request_line.h"

#include <array>
#include <string_view>

namespace orvel::signin {

namespace {

// A carriage return may still precede the line feed, so one byte over the limit is not yet
// proof of an over-long line; two bytes over are.
constexpr std::size_t kUndecidedLength = kRequestLineLimit + 1;

std::optional<std::string> finished(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kRequestLineLimit) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> readRequestLine(const ReadInput& read) {
  std::string line;
  bool anyByte = false;
  std::array<char, 4096> buffer{};
  for (;;) {
    const std::size_t count = read(buffer.data(), buffer.size());
    if (count == 0) {
      if (!anyByte) return std::nullopt;
      // At the end of input there is no line feed, so a trailing carriage return stays.
      if (line.size() > kRequestLineLimit) return std::nullopt;
      return line;
    }
    anyByte = true;
    const std::string_view chunk(buffer.data(), count);
    const std::size_t feed = chunk.find('\n');
    line.append(chunk.substr(0, feed));
    if (feed != std::string_view::npos) return finished(std::move(line));
    if (line.size() > kUndecidedLength ||
        (line.size() == kUndecidedLength && line.back() != '\r')) {
      return std::nullopt;
    }
  }
}

}  // namespace orvel::signin
