#pragma once

#include <spa/utils/string.h>

#include <cstdint>

namespace orvel::platform {

// The process id in a stream's "application.process.id" text, as both protocols' properties
// give it; 0 when there is none or it is no pid.
inline std::int32_t parseProcessId(const char* text) {
  std::int32_t pid = 0;
  return spa_atoi32(text, &pid, 10) && pid >= 0 ? pid : 0;
}

}  // namespace orvel::platform
