#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "graph_registry.h"
#include "pipewire_connection.h"
#include "system_sound_platform.h"

namespace orvel::platform {

// Everything the computer plays, but for the excluded streams, mixed by PipeWire's graph: one
// capture stream of our own (48000 Hz stereo float, never connected to a device by the session
// manager) and links from the output ports of every playback stream outside the excluded set
// to its input ports. The graph mixes whatever is linked to one input port, sample-aligned, in
// the cycle in which it was played, whichever sink the stream plays to.
//
// Links are made as streams and their ports appear and destroyed as they go; a stream is
// judged once, when its process becomes known, and an excluded one is never linked, so no
// sample of it reaches the mix. The links are made through this client's core without
// "object.linger", so the daemon destroys each of them with its proxy, and all of them when
// this client's connection closes, whether the process ends, crashes or is killed.
//
// The stream asks to be processed on every cycle ("node.always-process"): with nothing linked
// it follows whatever driver the graph has, or the graph's dummy driver when no device exists,
// so the process callback keeps coming while the computer is quiet.
//
// Made, used and destroyed with the connection's lock held, except where said.
class GraphTap final : public GraphListener {
 public:
  // `excludedNodes`: streams never linked; `excludedProcess(pid)`: whether a stream's process
  // is one whose streams are never linked (asked on the loop thread).
  GraphTap(PipeWireConnection& connection, GraphRegistry& graph,
           std::set<std::uint32_t> excludedNodes,
           std::function<bool(std::int32_t)> excludedProcess);
  ~GraphTap() override;
  GraphTap(const GraphTap&) = delete;
  GraphTap& operator=(const GraphTap&) = delete;

  // Connects the stream and waits, at most `limit`, until its format is agreed and its input
  // ports are in the graph. 0, or a positive errno (ETIMEDOUT when the daemon did not finish
  // in time, EPIPE when the connection broke).
  int open(const PipeWireConnection::Lock& held, std::chrono::milliseconds limit);

  StreamFormat format() const { return format_; }

  // Where each cycle's block goes once delivering; before deliver(true).
  void attach(IOBlock block, void* context) noexcept;
  // Starts or stops handing blocks to the IO block; once deliver(false) returns, the IO block
  // is not called any more. Any thread; needs no lock and never waits for the daemon.
  void deliver(bool on) noexcept;

  // True while the calling thread is inside the stream's process callback (for the real-time
  // watch in tests).
  static bool insideProcess() noexcept;

  // GraphListener.
  void streamKnown(std::uint32_t node, std::int32_t pid) override;
  void streamGone(std::uint32_t node) override;
  void portAdded(std::uint32_t node, bool output, const ChannelPort& port) override;
  void portGone(std::uint32_t node, bool output, const ChannelPort& port) override;

  // Links this tap has made and the daemon has not reported gone (for tests).
  std::size_t links() const { return links_.size(); }

 private:
  struct Link {
    std::uint32_t outputNode;
    pw_proxy* proxy;
  };

  void linkStream(std::uint32_t node);
  void unlinkPort(std::uint32_t port);
  void unlinkAll();

  static void process(void* self) noexcept;
  static void paramChanged(void* self, std::uint32_t id, const spa_pod* param);
  static void stateChanged(void* self, pw_stream_state old, pw_stream_state state,
                           const char* error);

  PipeWireConnection& connection_;
  GraphRegistry& graph_;
  const std::set<std::uint32_t> excludedNodes_;
  const std::function<bool(std::int32_t)> excludedProcess_;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  std::uint32_t node_ = SPA_ID_INVALID;  // our stream's node, once the daemon made it
  bool failed_ = false;
  StreamFormat format_{};
  std::set<std::uint32_t> outsiders_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Link> links_;  // (output, input) ports

  // Shared with the data thread.
  std::atomic<IOBlock> block_{nullptr};
  std::atomic<void*> blockContext_{nullptr};
  std::atomic<bool> delivering_{false};
  std::atomic<std::uint64_t> entered_{0};
  std::atomic<std::uint64_t> left_{0};
  std::atomic<std::uint32_t> channels_{0};
};

}  // namespace orvel::platform
