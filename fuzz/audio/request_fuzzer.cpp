// Request lines of any bytes, handled as the command loop handles them, over an engine whose
// machine has no audio devices. Every line written must be one valid compact JSON object of
// the protocol's forms: a reply with "id" and "ok", or an error event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// An active configuration without devices: a current generation and one output whose ring
// takes "play" blocks, so that sample conversion and the output commands' checks are reached.
void activate() {
  engine().generation = "g1";
  engine().outputs.push_back(std::make_unique<orvel::Endpoint>("native:out:speaker", false));
}

// A flush waits for a device callback, which the bare output never gets: it would only make
// every run that reaches it 750 ms long. Flushes are fuzzed without a configuration instead.
bool flushes(const std::string& line) {
  try {
    const json request = json::parse(line);
    return request.is_object() && request.value("op", json()) == "flush";
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

// The first byte chooses whether each line meets an active configuration; the rest is cut into
// lines as the reader does, and every non-empty line is one request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool active = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t begin = 0;
  while (begin < input.size()) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    if (active) {
      if (flushes(line)) continue;
      if (engine().generation.empty()) activate();  // again after a request stopped it
    }
    orvel::handleRequest(engine(), line, checkLine);
  }
  engine().stop();
  return 0;
}
