#pragma once

#include <cstdint>

namespace orvel {

// Parent pid of a live process from /proc/<pid>/stat; false when the process is gone or
// the record cannot be read.
bool procParentPid(std::int32_t pid, std::int32_t& parent);

}  // namespace orvel
