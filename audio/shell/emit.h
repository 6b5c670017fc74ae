#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvel {

// One compact JSON line: members in ascending key order, non-ASCII as raw UTF-8, and any
// invalid UTF-8 (quoted back from a malformed request, for instance) replaced by U+FFFD so
// that the line stays valid JSON.
std::string serializeLine(const nlohmann::json& value);

// Writes serializeLine(value) to the stream and flushes it.
void emit(const nlohmann::json& value, std::FILE* stream = stdout);

// Writes a line already serialised that way (its line feed included) and flushes it.
void emitLine(std::string_view line, std::FILE* stream = stdout);

}  // namespace orvel
