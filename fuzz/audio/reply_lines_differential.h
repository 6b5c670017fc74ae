// The reply lines written directly against the same objects serialised by the JSON library,
// as every other reply is. Shared by the differential fuzz target and its unit test.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "emit.h"
#include "reply_lines.h"

namespace orvel::test {

// Empty when all three lines equal the library's; otherwise what differs.
inline std::string replyLinesDifference(std::string_view message, std::string_view generation,
                                        std::int32_t id) {
  const std::string text(message);
  const nlohmann::json event = {
      {"error", text}, {"generation", std::string(generation)}, {"type", "error"}};
  const nlohmann::json failure = {{"error", text}, {"id", id}, {"ok", false}};
  const nlohmann::json success = {{"id", id}, {"ok", true}};
  const auto compare = [](const std::string& direct, const nlohmann::json& value) {
    const std::string reference = serializeLine(value);
    return direct == reference ? std::string() : direct + "  reference: " + reference;
  };
  std::string difference = compare(errorEventLine(message, generation), event);
  if (difference.empty()) difference = compare(errorReplyLine(message, id), failure);
  if (difference.empty()) difference = compare(okReplyLine(id), success);
  return difference;
}

}  // namespace orvel::test
