/*
 * Turns scenario text into commands and carries them out on a SimulatedPlatform. parseScenario
 * only sorts the lines into immediate and timed ones; a command's own words are checked when
 * applyCommand runs it, which throws on anything it can't read. ScenarioClock takes the timed
 * list, tries it out on a scratch platform, then replays it from its own thread once the real
 * platform reports a started device.
 */
#include "scenario.h"

#include <chrono>
#include <sstream>

namespace orvel {
namespace {

// The last piece is pushed without needing a separator, so "a;" gives "a" and an empty string.
// parseScenario drops such blank pieces.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (const char c : text) {
    if (c == ';' || c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  lines.push_back(current);
  return lines;
}

}  // namespace

Scenario parseScenario(const std::string& text) {
  Scenario scenario;
  for (const std::string& line : split(text)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first == "at") {
      std::int64_t ms = 0;
      if (!(words >> ms)) throw std::invalid_argument("bad time in: " + line);
      std::string rest;
      std::getline(words, rest);
      // Timed entries keep their order in the text and are not sorted. With "at 500 x; at 200 y",
      // y runs right after x, at about 500 ms.
      scenario.later.emplace_back(ms, rest);
    } else {
      scenario.now.push_back(line);
    }
  }
  return scenario;
}

void applyCommand(SimulatedPlatform& platform, const std::string& command) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  bool ok = true;
  if (verb == "unavailable") {
    platform.setAvailable(false);
  } else if (verb == "format") {
    double rate = 0;
    std::uint32_t channels = 0;
    std::string layout;
    ok = static_cast<bool>(words >> rate >> channels >> layout) &&
         (layout == "interleaved" || layout == "planar");
    StreamFormat format = floatFormat(rate, channels, layout == "interleaved");
    std::string option;
    while (ok && words >> option) {
      if (option == "bits") {
        ok = static_cast<bool>(words >> format.bitsPerChannel);
      } else if (option == "integer") {
        format.formatFlags &= ~kFormatFlagIsFloat;
      } else {
        ok = false;
      }
    }
    // The platform is touched only after every option has parsed, so a rejected command leaves its
    // format as it was.
    if (ok) platform.setFormat(format);
  } else if (verb == "process") {
    SimulatedPlatform::Process p{};
    ok = static_cast<bool>(words >> p.object >> p.pid >> p.frequency >> p.amplitude);
    if (ok) platform.addProcess(p);
  } else if (verb == "remove") {
    AudioObject object = 0;
    ok = static_cast<bool>(words >> object);
    if (ok) platform.removeProcess(object);
  } else if (verb == "fail") {
    std::string call;
    AudioStatus status = 0;
    int successes = 0;
    ok = static_cast<bool>(words >> call >> status);
    std::string after;
    // Without "after", successes stays 0 and the very first call fails.
    if (ok && words >> after) ok = after == "after" && static_cast<bool>(words >> successes);
    if (ok) platform.failCall(call, status, successes);
  } else if (verb == "pass") {
    std::string call;
    ok = static_cast<bool>(words >> call);
    if (ok) platform.passCall(call);
  } else if (verb == "trace") {
    platform.traceToStandardError(true);
  } else if (verb == "period") {
    std::uint32_t frames = 0;
    ok = static_cast<bool>(words >> frames);
    if (ok) platform.setPeriodFrames(frames);
  } else if (verb == "stall") {
    std::int64_t ms = 0;
    ok = static_cast<bool>(words >> ms);
    if (ok) platform.stall(ms);
  } else if (verb == "silent") {
    platform.setCallbacks(false);
  } else if (verb == "sound") {
    platform.setCallbacks(true);
  } else {
    ok = false;
  }
  if (!ok) throw std::invalid_argument("bad scenario command: " + command);
}

ScenarioClock::ScenarioClock(SimulatedPlatform& platform,
                             std::vector<std::pair<std::int64_t, std::string>> later) {
  {
    // Try every timed command on a scratch platform so that a typo fails before the mode runs.
    SimulatedPlatform scratch;
    // A throw here leaves the constructor before thread_ exists. The same throw on the thread
    // would end the whole process.
    for (const auto& entry : later) applyCommand(scratch, entry.second);
  }
  // The list is copied because the parameter dies with the constructor. The platform is held by
  // reference and must outlive this object.
  thread_ = std::thread([this, &platform, later] {
    using namespace std::chrono;
    while (!stop_.load() && !platform.started()) std::this_thread::sleep_for(milliseconds(1));
    const auto origin = steady_clock::now();
    for (const auto& entry : later) {
      while (!stop_.load() && steady_clock::now() < origin + milliseconds(entry.first))
        std::this_thread::sleep_for(milliseconds(1));
      if (stop_.load()) return;
      applyCommand(platform, entry.second);
    }
  });
}

ScenarioClock::~ScenarioClock() {
  // Must come before the join: if no device ever starts, this flag is the thread's only way out of
  // its first loop.
  stop_.store(true);
  thread_.join();
}

}  // namespace orvel
