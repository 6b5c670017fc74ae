// One miniaudio device over one PipeWire stream: 24000 Hz float at the node's own channels,
// resampled by the graph, linked to one node by its name and to nothing else.
#pragma once

#include <miniaudio.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "graph_registry.h"
#include "pipewire_connection.h"

namespace orvel::platform {

// The rate every stream is opened at; the graph resamples to and from its nodes' rates. A
// stream has the channels of its node's ports, or kStreamChannels while they are not known.
constexpr ma_uint32 kStreamRate = 24000;
constexpr ma_uint32 kStreamChannels = 1;

// The latency each stream asks of the graph, in frames at kStreamRate. See the .cpp.
extern const ma_uint32 kNodeLatencyFrames;

class DeviceStream {
 public:
  // Creates the stream for `device` on `connection` (lock held) and connects it to
  // `target`, inactive; waits, at most `limit`, until the daemon made its node. ok() tells
  // whether it did.
  DeviceStream(PipeWireConnection& connection, PipeWireConnection::Lock& held, ma_device* device,
               const DeviceRecord& target, std::chrono::milliseconds limit);
  // Destroys the stream (lock held); no notification reaches the device after it.
  ~DeviceStream();
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  bool ok() const { return stream_ != nullptr && nodeId_ != SPA_ID_INVALID && !failed_; }
  // Runs or pauses the stream's node; lock held. Waits for nothing.
  bool setActive(bool active);

  // The device stopped (its node went away, the stream failed, the connection broke) or was
  // rerouted (linked to another node): tells the device's owner once. Loop thread, lock held.
  void fail(ma_device_notification_type type);
  // Whether the link (output node, input node) ties this stream to a node other than its
  // target; loop thread, lock held.
  bool linkedElsewhere(std::uint32_t outputNode, std::uint32_t inputNode) const;
  std::uint32_t targetNodeId() const { return target_.nodeId; }
  const std::string& deviceName() const { return target_.id; }
  // The stream's channels and their positions, as miniaudio names them.
  ma_uint32 channels() const { return channels_; }
  void channelMap(ma_channel* map) const;

 private:
  static void onStateChanged(void* self, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onProcess(void* self) noexcept;

  PipeWireConnection& connection_;
  ma_device* device_;
  DeviceRecord target_;
  bool capture_;
  ma_uint32 channels_ = kStreamChannels;
  std::uint32_t positions_[SPA_AUDIO_MAX_CHANNELS] = {SPA_AUDIO_CHANNEL_MONO};
  std::size_t frameBytes_ = sizeof(float) * kStreamChannels;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::uint32_t nodeId_ = SPA_ID_INVALID;
  bool connected_ = false;  // reached a connected state at least once
  bool closing_ = false;
  bool failed_ = false;
  bool notified_ = false;
};

}  // namespace orvel::platform
