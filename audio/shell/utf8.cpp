/*
 * Reads UTF-8 by letting the lead byte fix how many bytes follow and which range the second must
 * fall in, while validUtf8 steps by the returned lengths until a sequence is malformed.
 */
#include "utf8.h"

namespace orvel {

Utf8Sequence nextUtf8Sequence(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  if (lead < 0x80) return {1, true};
  std::size_t continuations = 0;
  unsigned char low = 0x80;  // the range of the second byte; later ones are 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    continuations = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
  } else if (lead == 0xF0) {
    continuations = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else if (lead == 0xF4) {
    continuations = 3;
    high = 0x8F;  // nothing past U+10FFFF
  } else {
    // 80..C1 and F5..FF start no character, so just this byte is consumed.
    return {1, false};
  }
  for (std::size_t k = 1; k <= continuations; ++k) {
    // Here k counts the bytes accepted so far, so the breaking byte is left out: E2 82 41 gives
    // length 2, and 41 starts the next sequence.
    if (k == rest.size()) return {k, false};
    const auto byte = static_cast<unsigned char>(rest[k]);
    if (byte < low || byte > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = nextUtf8Sequence(text.substr(at));
    if (!sequence.wellFormed) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace orvel
