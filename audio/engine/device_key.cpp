#include "device_key.h"

#include <cstring>

namespace orvel {

std::string key(const ma_device_id& id, bool input) {
  // The record is a union of per-backend forms; every byte of it may hold text, and the
  // identifier is the record's bytes up to the first NUL (at most the whole record).
  const char* bytes = reinterpret_cast<const char*>(&id);
  const std::size_t length = strnlen(bytes, sizeof(ma_device_id));
  std::string result = input ? "native:in:" : "native:out:";
  result.append(bytes, length);
  return result;
}

}  // namespace orvel
