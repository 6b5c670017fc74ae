#pragma once

#include <miniaudio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_backend.h"
#include "device_lists.h"
#include "endpoint.h"
#include "frames_line.h"
#include "hand_over_window.h"

namespace orvel {

// Where the engine's events go: emit() in the command loop, a recorder in tests.
using EventSink = std::function<void(const nlohmann::json&)>;
// Where finished lines go (frames events, request replies), each with its line feed.
using LineSink = std::function<void(std::string_view)>;

// The device side of the command loop. Every method runs on the command thread.
class Engine {
 public:
  Engine(const AudioBackend& backend, EventSink sink);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  nlohmann::json devices();
  void start(const nlohmann::json& request);
  void stop();
  Endpoint& output(const std::string& deviceId);
  void tick();
  // Sleeps until `fd` (unless negative) is readable or the tick has work; while no
  // configuration runs, until the descriptor is readable alone. A backend whose device
  // callbacks run on the thread that waits runs them meanwhile: the tick then waits for every
  // microphone's next hand-over, up to a period past its time, so that the thread wakes once
  // a period for both.
  //
  // `queued`, when given, says without a system call what `fd` being readable says. While the
  // callbacks run here, work queued during the wait does not wake the thread: the devices'
  // next message does, within a period, and the wait ends before that message is dispatched,
  // so that the work is taken first (a "play" still reaches the output's next request). The
  // tick then holds until the next wait has dispatched it.
  void waitForWork(int fd, const std::function<bool()>& queued = nullptr);
  // Sleeps until `fd` can be written to, letting the device callbacks run if they run on this
  // thread: a parent slow to read the frames does not hold up the outputs.
  void waitUntilWritable(int fd);
  // Waits until `done()` or `limit`, letting the device callbacks run if they run on this
  // thread; an Endpoint::Wait.
  void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // From now on frames events go to `lines` as written lines instead of to the event sink.
  void writeFramesTo(LineSink lines) { lines_ = std::move(lines); }

  std::vector<std::unique_ptr<Endpoint>> inputs;
  std::vector<std::unique_ptr<Endpoint>> outputs;
  std::uint64_t firstSample = 0;
  std::string generation;
  std::int64_t nextTick = 0;

 private:
  std::unique_ptr<Endpoint> open(const std::string& id, bool input);
  // The devices the server has now, on the current context. A context whose connection to the
  // sound server broke (the server died or restarted) is replaced by a new one, once; raises
  // `failure` when that does not give a list either, or when the server does not answer.
  DeviceLists enumerate(const char* failure);
  // A new context, or nullptr when none could be created in time.
  SharedContext freshContext() const;
  void waitUntilReady();
  // Sleeps for `duration`, letting the device callbacks run if they run on this thread.
  void pause(std::chrono::nanoseconds duration);
  // The context whose callbacks a wait runs.
  ma_context* callbackContext() const;
  // Waits by the backend's waitForCallbacks; false, without waiting, when its callbacks do
  // not run on this thread.
  bool waitRunningCallbacks(int fd, Readiness readiness,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& done,
                            const std::function<bool()>* interrupt = nullptr);
  // How many buffers each microphone handed over so far, in the order of `inputs`.
  using HandOvers = std::array<std::uint64_t, 8>;
  HandOvers handOvers() const;
  bool everyInputHandedOverSince(const HandOvers& before) const;
  // When the next tick is first due after the microphones' timelines were emptied: the delay
  // that lets them fill, less a period where the tick waits for their hand-over, which comes
  // up to a period after it is due, once a period or more often.
  std::int64_t firstTickAfter(std::int64_t now, std::int64_t delayNs) const;
  void resynchronise(std::int64_t now);
  // How long after its rings were emptied a timeline's first frame is due: the backlog it
  // starts with, for the largest hand-over seen.
  std::int64_t startDelayNs() const;
  // What each microphone handed over so far, in the order of `inputs`.
  HandOverWindow::Counts delivered() const;
  // When the tick has work next: its frame, or, while a microphone is short of one, when the
  // audio it waits for is due.
  std::int64_t dueNs() const { return shortUntil_ > nextTick ? shortUntil_ : nextTick; }

  const AudioBackend backend_;
  EventSink sink_;
  // Empty after the server stopped answering: the next enumeration builds a new one.
  SharedContext context_;
  LineSink lines_;
  FramesLine framesLine_;
  // Whether the backend's last wait ran the device callbacks on this thread.
  bool callbacksRunHere_ = false;
  // The last waitForWork ended for queued work before dispatching the device messages that
  // woke it: the tick would miss the hand-overs they bring. The next one carries it on, with
  // its deadline and the hand-overs it waits for.
  bool callbacksPending_ = false;
  std::chrono::steady_clock::time_point workDeadline_;
  HandOvers handedOverBefore_{};
  HandOverWindow handOverSizes_;
  // Set while a due frame waits for a microphone that is short of it: when to look again.
  std::int64_t shortUntil_ = 0;
  // Why the frames are late, until they have caught up: a microphone was short of a frame, or
  // delivered nothing for longer than the lateness limit.
  enum class CatchingUp { no, afterShortfall, afterPause };
  CatchingUp catchingUp_ = CatchingUp::no;
  // Set while the frames catch up with silence in place of audio a microphone never delivered.
  bool filling_ = false;
};

}  // namespace orvel
