// Request lines of any bytes, handled as the command loop handles them, over an engine whose
// machine has no audio devices. Every line written must be one valid compact JSON object of
// the protocol's forms: a reply with "id" and "ok", or an error event.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "emit.h"
#include "engine.h"
#include "no_device_backend.h"
#include "request_handler.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// The check reads every line with simdjson, which is not built with the fuzzer's coverage: a
// second parse through the library under test would count the checker's own paths as new
// ground and cost more than the request itself.
void checkLine(std::string_view line) {
  check(!line.empty() && line.back() == '\n');
  check(line.find('\n') == line.size() - 1);
  const std::size_t length = line.size() - 1;

  // Compact: minifying changes nothing.
  static std::string minified;
  minified.resize(length + 1);
  std::size_t minifiedLength = 0;
  check(simdjson::minify(line.data(), length, minified.data(), minifiedLength) ==
        simdjson::SUCCESS);
  check(std::string_view(minified.data(), minifiedLength) == std::string_view(line.data(), length));

  // Strict: any invalid UTF-8 left in the line fails the parse.
  static simdjson::dom::parser parser;
  simdjson::dom::object object;
  check(parser.parse(line.data(), length).get(object) == simdjson::SUCCESS);

  // Members in ascending byte order of their keys, none twice.
  std::string_view previous;
  bool first = true;
  for (const auto field : object) {
    check(first || previous < field.key);
    previous = field.key;
    first = false;
  }

  std::string_view text;
  if (object["type"].error() == simdjson::SUCCESS) {
    check(object.size() == 3 && object["type"].get(text) == simdjson::SUCCESS && text == "error");
    check(object["error"].is_string() && object["generation"].is_string());
  } else {
    std::int64_t id = 0;
    bool ok = false;
    check(object["id"].get(id) == simdjson::SUCCESS && id != 0);
    check(object["ok"].get(ok) == simdjson::SUCCESS);
    check(ok ? object["error"].error() == simdjson::NO_SUCH_FIELD : object["error"].is_string());
  }
}

orvel::Engine& engine() {
  static orvel::Engine instance(orvel::test::noDeviceBackend(),
                                [](const json& event) { checkLine(orvel::serializeLine(event)); });
  return instance;
}

// The output of the active configuration, kept aside between inputs and while a request runs
// that cannot reach it. An endpoint carries a 256 KiB ring, and under the sanitizer each new
// one is mapped and faulted in afresh, and unmapped when the engine stops: that cost more than
// everything else an input did.
std::unique_ptr<orvel::Endpoint>& spare() {
  static std::unique_ptr<orvel::Endpoint> endpoint;
  return endpoint;
}

// An active configuration without devices: a current generation and one output whose ring
// takes "play" blocks, so that sample conversion and the output commands' checks are reached.
// The output comes back as good as new: emptied and at full volume.
void activate() {
  std::unique_ptr<orvel::Endpoint> output = std::move(spare());
  if (output) {
    output->ring.flush();
    output->setVolume(1.0f);
  } else {
    output = std::make_unique<orvel::Endpoint>("native:out:speaker", false);
  }
  engine().generation = "g1";
  engine().outputs.push_back(std::move(output));
}

// Leaves the engine idle with its output set aside.
void deactivate() {
  if (engine().outputs.size() == 1 && !spare()) spare() = std::move(engine().outputs.front());
  engine().outputs.clear();
  engine().stop();
}

// What decides how a line meets the configuration: its "op", and its "generation". Empty
// when the line is no object or they are no strings.
struct Target {
  std::string op;
  std::string generation;
};

// Read as the library under test reads them (of duplicate keys, the last counts), but with
// simdjson, which has no coverage counters and throws nothing: this choice is the harness's
// own, and a second pass through the library, instrumented and throwing for every malformed
// line, was cost without any coverage of ours. A line simdjson refuses but the library may
// take (a number beyond double range, say) goes to the library, without exceptions.
Target targetOf(const std::string& line) {
  static simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(line.data(), line.size()).get(document) == simdjson::SUCCESS) {
    Target target;
    simdjson::dom::object object;
    if (document.get(object) != simdjson::SUCCESS) return target;
    for (const auto field : object) {
      std::string* member = field.key == "op"           ? &target.op
                            : field.key == "generation" ? &target.generation
                                                        : nullptr;
      if (member == nullptr) continue;
      std::string_view text;
      *member = field.value.get(text) == simdjson::SUCCESS ? std::string(text) : std::string();
    }
    return target;
  }
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return {};
  const auto text = [&](const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  return {text("op"), text("generation")};
}

// One request while the configuration is active. Only "play" and "volume" with its generation
// get as far as the output; any other request sees the output list at most when it stops the
// engine, which writes nothing, so it runs with the output set aside and gives the same bytes.
void handleActive(const std::string& line) {
  const Target target = targetOf(line);
  // A flush waits for a device callback, which the bare output never gets: it would only make
  // every run that reaches it 750 ms long. Flushes are fuzzed without a configuration.
  if (target.op == "flush") return;
  const bool reachesOutput =
      (target.op == "play" || target.op == "volume") && target.generation == "g1";
  if (reachesOutput || engine().outputs.size() != 1) {
    orvel::handleRequest(engine(), line, checkLine);
    return;
  }
  std::unique_ptr<orvel::Endpoint> output = std::move(engine().outputs.front());
  engine().outputs.clear();
  orvel::handleRequest(engine(), line, checkLine);
  if (engine().generation.empty()) {
    if (!spare()) spare() = std::move(output);
  } else {
    engine().outputs.push_back(std::move(output));
  }
}

}  // namespace

// AddressSanitizer records the call stack of every allocation and free (a stack walk and a
// depot lookup) for the "allocated by" and "freed by" parts of a report. Requests allocate a
// lot, and that recording is a good part of each input's time; what is detected stays the
// same. To see those stacks when reproducing a finding: ASAN_OPTIONS=malloc_context_size=30.
// Freed memory is held back from reuse for 2 MB of frees instead of 256. One input frees a few
// hundred KB at most (an output's ring among it), so a use after free within an input is
// still caught, while a small quarantine keeps reused blocks warm in the cache instead of
// cycling through fresh pages.
extern "C" const char* __asan_default_options() {
  return "malloc_context_size=0:quarantine_size_mb=2";
}

// Two settings that the command line can override, since its flags come later and win.
//
// Inputs stay within 512 bytes. Every request the protocol knows, and every way one goes
// wrong, fits in a few lines of that size; left alone, libFuzzer lets inputs grow past 2 KB
// within ten minutes, and longer inputs are only more of the same lines, each quoted back in
// its error event, at half the rate.
//
// The entropic schedule favours inputs that run quickly. A malformed line costs a fraction of
// one that starts a configuration and plays into it, and the schedule otherwise spent most of
// its picks on the dear ones: ten minutes from the seed corpus ran 2.3 times as many inputs
// and reached as much coverage or more (2,017 and 2,025 points, against 2,000 and 2,017
// without). The price is that -seed no longer replays a run exactly; a finding is still
// reproduced from its saved input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static char cap[] = "-max_len=512";
  static char quickFirst[] = "-entropic_scale_per_exec_time=1";
  arguments.assign(*argv, *argv + *argc);
  const auto afterProgram = arguments.begin() + (*argc > 0 ? 1 : 0);
  arguments.insert(afterProgram, {cap, quickFirst});
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size() - 1);
  *argv = arguments.data();
  return 0;
}

// The first byte chooses whether the input begins with an active configuration; the rest is cut
// into lines as the reader does, and every non-empty line is one request. A request that stops
// the configuration ends it for the rest of the input, as it does in the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool active = (data[0] & 1) != 0;
  deactivate();
  if (active) activate();
  const char* const text = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;
  std::size_t begin = 0;
  while (begin < length) {
    const void* const feed = std::memchr(text + begin, '\n', length - begin);
    const std::size_t end =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : length;
    // Each line in a string of its own size, so that reading past it is caught.
    const std::string line(text + begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    if (engine().generation.empty()) {
      orvel::handleRequest(engine(), line, checkLine);
    } else {
      handleActive(line);
    }
  }
  return 0;
}
