/*
 * Builds the agent's one-member answers and turns them into JSON text for the caller to write.
 */
#include "result.h"

#include <nlohmann/json.hpp>

namespace orvel::signin {

Result urlResult(std::string callbackUrl) {
  return Result{{"url", std::move(callbackUrl)}};
}

Result cancelledResult() {
  return Result{{"cancelled", true}};
}

Result errorResult(std::string_view code) {
  return Result{{"error", std::string(code)}};
}

std::optional<std::string> serialise(const Result& result) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : result) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      object[name] = *text;
    } else {
      // The variant holds a string or a bool, so get cannot meet another type here.
      object[name] = std::get<bool>(value);
    }
  }
  // Strict mode throws on invalid UTF-8 instead of replacing bytes, so a callback URL is never
  // altered silently.
  try {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvel::signin
