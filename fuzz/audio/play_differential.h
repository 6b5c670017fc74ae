// One request line through the command loop's handling (the "play" fast path first, the
// general handling for whatever it leaves) and through the general handling alone, each over
// an engine of its own with the same active configuration: a current generation and two
// outputs without devices, the first already holding some queued audio. Shared by the
// differential fuzz target and its unit test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "no_device_backend.h"
#include "play_request.h"
#include "request_handler.h"

namespace orvel::test {

inline constexpr const char* kPlayOutput = "native:out:speaker";
inline constexpr const char* kOtherOutput = "native:out:other";

class PlayDifferential {
 public:
  struct Result {
    bool fast = false;       // the fast path handled the line
    std::string difference;  // empty when both ways gave the same bytes and the same engine
  };

  // `queued` samples wait on the first output before the line, so that a full ring is reached.
  Result run(const std::string& line, std::size_t queued) {
    withFast.activate(queued);
    reference.activate(queued);
    Result result;
    result.fast = handlePlayRequest(withFast.engine, line, withFast.sink());
    if (!result.fast) handleRequestReference(withFast.engine, line, withFast.sink());
    handleRequestReference(reference.engine, line, reference.sink());
    if (withFast.written != reference.written) {
      result.difference = "written\n  " + withFast.written + "  reference: " + reference.written;
    } else if (!withFast.sameState(reference)) {
      result.difference = "engine\n  " + withFast.state() + "\n  reference: " + reference.state();
    }
    return result;
  }

 private:
  // Each side keeps its engine from line to line; only the configuration is made anew.
  struct Side {
    Engine engine{noDeviceBackend(), [](const nlohmann::json&) {}};
    std::string written;

    LineSink sink() {
      return [this](std::string_view line) { written += line; };
    }

    void activate(std::size_t queued) {
      written.clear();
      if (engine.generation == "g1" && engine.outputs.size() == 2) {
        // Still the configuration the last line met: only its rings are emptied.
        for (auto& output : engine.outputs) output->ring.flush();
      } else {
        engine.stop();
        engine.generation = "g1";
        engine.outputs.push_back(std::make_unique<Endpoint>(kPlayOutput, false));
        engine.outputs.push_back(std::make_unique<Endpoint>(kOtherOutput, false));
      }
      const std::vector<float> filler(queued, 0.5f);
      engine.outputs[0]->ring.push(filler.data(), filler.size());
    }

    bool sameState(const Side& other) const {
      if (engine.generation != other.engine.generation) return false;
      if (engine.outputs.size() != other.engine.outputs.size()) return false;
      for (std::size_t i = 0; i < engine.outputs.size(); ++i) {
        const Endpoint& mine = *engine.outputs[i];
        const Endpoint& theirs = *other.engine.outputs[i];
        const std::uint64_t read = mine.ring.readPosition();
        const std::uint64_t write = mine.ring.writePosition();
        if (mine.key != theirs.key || read != theirs.ring.readPosition() ||
            write != theirs.ring.writePosition()) {
          return false;
        }
        for (std::uint64_t p = read; p < write; ++p) {
          const float mineAt = mine.ring.at(p);
          const float theirsAt = theirs.ring.at(p);
          if (std::memcmp(&mineAt, &theirsAt, sizeof(float))) return false;
        }
      }
      return true;
    }

    // The generation and every output with what waits on its ring, sample by sample.
    std::string state() const {
      std::ostringstream text;
      text << "generation \"" << engine.generation << "\"";
      for (const auto& output : engine.outputs) {
        const SampleRing& ring = output->ring;
        text << "; " << output->key << " from " << ring.readPosition() << " to "
             << ring.writePosition() << ":";
        for (std::uint64_t p = ring.readPosition(); p < ring.writePosition(); ++p) {
          text << ' ' << ring.at(p);
        }
      }
      return text.str();
    }
  };

  Side withFast;
  Side reference;
};

}  // namespace orvel::test
