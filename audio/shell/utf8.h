// The one reading of UTF-8 that request and reply lines share: what a well-formed character
// is, by the JSON library's rule, which the differential tests hold this reading to.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvel {

// What starts `rest` (not empty): one well-formed character, or the bytes one U+FFFD stands
// for. Those are the longest start of a well-formed character there, or the first byte when
// it starts none; the byte that broke the character is read again as the start of the next.
struct Utf8Sequence {
  std::size_t length;
  bool wellFormed;
};
Utf8Sequence nextUtf8Sequence(std::string_view rest);

// Whether every byte of `text` belongs to a well-formed character.
bool validUtf8(std::string_view text);

}  // namespace orvel
