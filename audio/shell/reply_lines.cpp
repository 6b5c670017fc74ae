#include "reply_lines.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstddef>

namespace orvel {

namespace {

// What each byte of valid UTF-8 becomes inside a JSON string: nothing (0, copied as it is), a
// two-character escape (its letter), or \u00XX ('u').
constexpr std::array<char, 256> escapes() {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscapes = escapes();

void appendInt(std::string& out, std::int32_t value) {
  char text[12];
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// Valid UTF-8, escaped; no quotes.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

// What starts `rest` (not empty): one well-formed character, or the bytes one U+FFFD stands
// for. Those are the longest start of a well-formed character there, or the first byte when
// it starts none; the byte that broke the character is read again as the start of the next.
// This is the library's rule, and the differential tests hold the two to it.
struct Sequence {
  std::size_t length;
  bool wellFormed;
};

Sequence nextSequence(std::string_view rest) {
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
    return {1, false};
  }
  for (std::size_t k = 1; k <= continuations; ++k) {
    if (k == rest.size()) return {k, false};
    const auto byte = static_cast<unsigned char>(rest[k]);
    if (byte < low || byte > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  if (simdjson::validate_utf8(text.data(), text.size())) {
    appendEscaped(out, text);
  } else {
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = begin;
      Sequence sequence{};
      while (end < text.size() && (sequence = nextSequence(text.substr(end))).wellFormed) {
        end += sequence.length;
      }
      appendEscaped(out, text.substr(begin, end - begin));
      if (end == text.size()) break;
      out += "\xEF\xBF\xBD";
      begin = end + sequence.length;
    }
  }
  out += '"';
}

std::string errorEventLine(std::string_view message, std::string_view generation) {
  std::string line = "{\"error\":";
  appendQuoted(line, message);
  line += ",\"generation\":";
  appendQuoted(line, generation);
  line += ",\"type\":\"error\"}\n";
  return line;
}

std::string errorReplyLine(std::string_view message, std::int32_t id) {
  std::string line = "{\"error\":";
  appendQuoted(line, message);
  line += ",\"id\":";
  appendInt(line, id);
  line += ",\"ok\":false}\n";
  return line;
}

std::string okReplyLine(std::int32_t id) {
  std::string line = "{\"id\":";
  appendInt(line, id);
  line += ",\"ok\":true}\n";
  return line;
}

}  // namespace orvel
