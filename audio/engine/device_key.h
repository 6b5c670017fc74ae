#pragma once

#include <miniaudio.h>

#include <string>

namespace orvel {

// The device identifier the parent holds: "native:in:" or "native:out:" followed by the
// platform's persistent id text, so that it stays stable across runs and enumerations.
std::string key(const ma_device_id& id, bool input);

}  // namespace orvel
