#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvel::signin {

// The most bytes a request line may hold once its terminator is removed.
inline constexpr std::size_t kRequestLineLimit = 16384;

// Reads into the buffer, blocking until at least one byte is there; 0 means end of input.
using ReadInput = std::function<std::size_t(char* buffer, std::size_t size)>;

// Reads the request line: everything up to the first line feed, or up to the end of input,
// without the line feed and without a carriage return right before it. Answers nothing when
// the input ends before its first byte or when the line is longer than kRequestLineLimit;
// an over-long line is refused as soon as it is certain, without waiting for its end.
// Bytes after the line feed are read and dropped: nothing after the request is interpreted.
std::optional<std::string> readRequestLine(const ReadInput& read);

}  // namespace orvel::signin
