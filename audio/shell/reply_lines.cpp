/*
 * Builds reply and event lines straight into a string, with member order and punctuation fixed in
 * literals. Only the variable parts need work: integers go through appendInt, text through
 * appendQuoted, which checks the UTF-8 and leaves the escaping to appendEscaped. That in turn
 * looks each byte up in a table built at compile time.
 */
#include "reply_lines.h"

#include <array>
#include <charconv>
#include <cstddef>

#include "utf8.h"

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
  // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room.
  char text[12];
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// Valid UTF-8, escaped; no quotes.
void appendEscaped(std::string& out, std::string_view text) {
  // Start of the run not yet copied; bytes between two escapes are appended in one go.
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

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  if (validUtf8(text)) {
    appendEscaped(out, text);
  } else {
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = begin;
      Utf8Sequence sequence{};
      // Extends over the longest well-formed stretch. When a bad sequence stops it, that
      // sequence's length says how many bytes the single U+FFFD below replaces.
      while (end < text.size() && (sequence = nextUtf8Sequence(text.substr(end))).wellFormed) {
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
