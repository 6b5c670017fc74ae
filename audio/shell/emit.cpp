/*
 * Serialises a JSON value to one line and writes it; the flush after each write keeps a line from
 * waiting in the stream's buffer.
 */
#include "emit.h"

namespace orvel {

std::string serializeLine(const nlohmann::json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

void emit(const nlohmann::json& value, std::FILE* stream) {
  emitLine(serializeLine(value), stream);
}

void emitLine(std::string_view line, std::FILE* stream) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace orvel
