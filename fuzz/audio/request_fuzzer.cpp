// Request lines of any bytes, handled as the command loop handles them, over an engine whose
// machine has no audio devices. Every line written must be one valid compact JSON object of
// the protocol's forms: a reply with "id" and "ok", or an error event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "emit.h"
#include "engine.h"
#include "no_device_backend.h"
#include "request_handler.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkLine(const json& value) {
  const std::string line = orvel::serializeLine(value);
  check(!line.empty() && line.back() == '\n');
  check(line.find('\n') == line.size() - 1);
  // Strict parsing: any invalid UTF-8 left in the line throws, and so fails the run.
  const json back = json::parse(line);
  check(back.is_object());
  check(back.dump(-1, ' ', false) + "\n" == line);
  if (back.contains("type")) {
    check(back.at("type") == "error" && back.size() == 3);
    check(back.at("error").is_string() && back.at("generation").is_string());
  } else {
    check(back.at("id").is_number_integer() && back.at("id") != 0);
    check(back.at("ok").is_boolean());
    check(back.at("ok") == true ? !back.contains("error") : back.at("error").is_string());
  }
}

orvel::Engine& engine() {
  static orvel::Engine instance(orvel::test::noDeviceBackend(), checkLine);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Cut into lines as the reader does; every non-empty line is one request.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t begin = 0;
  while (begin < input.size()) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string::npos) end = input.size();
    if (end > begin) orvel::handleRequest(engine(), input.substr(begin, end - begin), checkLine);
    begin = end + 1;
  }
  engine().stop();
  return 0;
}
