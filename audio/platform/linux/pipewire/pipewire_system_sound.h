#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph_tap.h"
#include "pipewire_connection.h"
#include "stream_processes.h"
#include "system_sound_platform.h"

namespace orvel::platform {

// The system-sound platform over PipeWire's own protocol.
//
// A process object is a playback stream of the graph (a "Stream/Output/Audio" node, by its
// node id) and its pid the stream's "application.process.id"; parents come from /proc. A tap
// is a GraphTap: a capture stream of our own with links from every playback stream outside
// the excluded set, made as streams appear, so a desktop's streams are heard whichever sink
// each plays to. The aggregate device is the tap's stream itself, and its IO proc the
// stream's process callback, which hands each graph cycle's block to the IO block on the
// client's real-time data thread. The format is what the stream agreed with the graph.
//
// One connection serves the list queries and the taps while it works; once it broke (the
// daemon died or restarted) the next list query or tap makes a new one, when no tap uses the
// old one any more. Every wait on the daemon is bounded; stopping and destroying never wait
// for it.
//
// All public calls are made on one thread (the driver's).
class PipeWireSystemSound final : public StreamListPlatform {
 public:
  // What the platform's connections call themselves to the daemon (application.name).
  static constexpr const char* kClientName = "Orvel computer sound";

  // Connects when first asked, and again whenever the connection broke; or starts with
  // `connection`, made by whoever found the daemon answering (null: none yet).
  explicit PipeWireSystemSound(std::unique_ptr<PipeWireConnection> connection = nullptr);
  ~PipeWireSystemSound() override;
  PipeWireSystemSound(const PipeWireSystemSound&) = delete;
  PipeWireSystemSound& operator=(const PipeWireSystemSound&) = delete;

  // Streams of processes in this tree are never linked, even when they appear after the tap
  // was made and before the capture notices them (root 1 or less: none).
  void excludeTreeOf(int root) { root_ = root; }

  // The links the taps made that the daemon has not reported gone (for tests).
  std::size_t tapLinks();

  bool processTapsAvailable() override;
  AudioStatus processObjectListSize(std::uint32_t& byteSize) override;
  AudioStatus createProcessTap(const TapDescription& description, AudioObject& tap) override;
  AudioStatus tapFormat(AudioObject tap, StreamFormat& format) override;
  AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObject& device) override;
  AudioStatus createIOProc(AudioObject device, IOBlock block, void* context,
                           IOProcHandle& proc) override;
  AudioStatus startDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus stopDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyIOProc(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyAggregateDevice(AudioObject device) override;
  AudioStatus destroyProcessTap(AudioObject tap) override;

 private:
  struct TapRecord {
    std::string uuid;
    std::unique_ptr<GraphTap> tap;
  };

  // 0 with a working connection whose watch has announced the graph, else a positive errno.
  AudioStatus ensureConnected();
  // Watches the graph on the connection, which has no watch yet.
  AudioStatus watchGraph();
  void disconnect();
  GraphTap* deviceTap(AudioObject device);

  int root_ = 0;
  std::unique_ptr<PipeWireConnection> connection_;
  std::unique_ptr<GraphRegistry> graph_;
  std::map<AudioObject, TapRecord> taps_;
  std::map<AudioObject, AudioObject> devices_;  // device -> its tap
  AudioObject nextObject_ = 1;
};

}  // namespace orvel::platform
