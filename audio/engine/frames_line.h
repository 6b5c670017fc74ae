#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// The frames event's line, written straight into a buffer that is kept from event to event:
// the same bytes that serialising the event object compactly gives ("firstSample", "frames",
// "generation", "type" in that order, a line feed at the end), without building a JSON value
// for each of the thousands of samples an event carries.
class FramesLine {
 public:
  // Starts a new line; the one before is gone.
  void begin(std::uint64_t firstSample);
  // Appends one microphone's array.
  void add(const std::int16_t* samples, std::size_t count);
  // Closes the line with the generation, escaped as the JSON library escapes it.
  void finish(const std::string& generation);

  std::string_view line() const noexcept { return {buffer_.data(), size_}; }

 private:
  char* reserve(std::size_t bytes);

  std::string buffer_;
  std::size_t size_ = 0;
  bool firstArray_ = true;
  // The generation rarely changes; its escaped form is kept with it.
  std::string generation_;
  std::string quotedGeneration_ = "\"\"";
};

}  // namespace orvel
