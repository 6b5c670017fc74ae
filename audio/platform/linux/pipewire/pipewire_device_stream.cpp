#include "pipewire_device_stream.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <cstring>

#include "custom_backend.h"
#include "diagnostic_log.h"

namespace orvel::platform {

// 512 frames at 24 kHz, 21.3 ms: 1024 samples at the graph's usual 48 kHz, the graph's default
// quantum. The graph runs at the shortest latency any of its nodes asks for, so a node asking
// for less makes every client on the desktop wake more often; asking for the default leaves
// the cycle as it was, and a client that asks for less, or a quantum forced on the graph, sets
// it as it would without this process.
const ma_uint32 kNodeLatencyFrames = 512;

namespace {

// The positions of the target's ports, when every one names a position PipeWire knows and
// there are at most as many as miniaudio converts; 0 when they are not known. A stream opened
// at them is linked port to port and the graph's channel mixer does nothing: its up- and
// downmixes differ between versions (a mono tone played to a 5.1 sink and captured mono from
// its monitor comes back 7.7 dB louder through 0.3.65's, 8 dB quieter through 1.4's, even
// asked to normalize). miniaudio's converter then makes the device mono for the engine as it
// does over Core Audio on macOS: a capture is the average of every channel, and an output
// reaches every channel at its level.
ma_uint32 portPositions(const DeviceRecord& target, std::uint32_t* positions) {
  const std::size_t count = target.channels.size();
  if (count == 0 || count > SPA_AUDIO_MAX_CHANNELS || count > MA_MAX_CHANNELS) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    const spa_type_info* info =
        spa_debug_type_find_short(spa_type_audio_channel, target.channels[i].c_str());
    if (info == nullptr || info->type == SPA_AUDIO_CHANNEL_UNKNOWN ||
        info->type == SPA_AUDIO_CHANNEL_NA) {
      return 0;
    }
    positions[i] = info->type;
  }
  return static_cast<ma_uint32>(count);
}

// miniaudio's name for a position; one it has no name for is an auxiliary channel, which its
// converter averages and fills like any other.
ma_channel channelOf(std::uint32_t position, ma_uint32 index) {
  switch (position) {
    case SPA_AUDIO_CHANNEL_MONO:
      return MA_CHANNEL_MONO;
    case SPA_AUDIO_CHANNEL_FL:
      return MA_CHANNEL_FRONT_LEFT;
    case SPA_AUDIO_CHANNEL_FR:
      return MA_CHANNEL_FRONT_RIGHT;
    case SPA_AUDIO_CHANNEL_FC:
      return MA_CHANNEL_FRONT_CENTER;
    case SPA_AUDIO_CHANNEL_LFE:
      return MA_CHANNEL_LFE;
    case SPA_AUDIO_CHANNEL_SL:
      return MA_CHANNEL_SIDE_LEFT;
    case SPA_AUDIO_CHANNEL_SR:
      return MA_CHANNEL_SIDE_RIGHT;
    case SPA_AUDIO_CHANNEL_FLC:
      return MA_CHANNEL_FRONT_LEFT_CENTER;
    case SPA_AUDIO_CHANNEL_FRC:
      return MA_CHANNEL_FRONT_RIGHT_CENTER;
    case SPA_AUDIO_CHANNEL_RC:
      return MA_CHANNEL_BACK_CENTER;
    case SPA_AUDIO_CHANNEL_RL:
      return MA_CHANNEL_BACK_LEFT;
    case SPA_AUDIO_CHANNEL_RR:
      return MA_CHANNEL_BACK_RIGHT;
    default:
      if (index >= 32) return MA_CHANNEL_AUX_31;
      return static_cast<ma_channel>(MA_CHANNEL_AUX_0 + index);
  }
}

// No media role: a session manager may route streams by their role (to a sink of the role's
// own, or lowering others beside it), and a device goes only where its identifier says.
pw_properties* streamProperties(const DeviceRecord& target, bool capture) {
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
      PW_KEY_NODE_NAME, "orvel-audio", PW_KEY_MEDIA_NAME, capture ? "Microphone" : "Output",
      // The node of the device and nothing else: by name (the monitor of a sink is captured
      // from the sink itself), never the default, and never moved to another node when it
      // goes away; the session manager drops the stream instead and the device fails.
      PW_KEY_TARGET_OBJECT, target.nodeName.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (target.monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // A stream opened mono, while its node's ports are not known, is mixed by the graph. Asked to
  // normalize, its mixer puts an output on each channel at its level and makes a capture the
  // average of the channels; left alone, it folds a stereo monitor or microphone to mono at
  // -3 dB a channel, 3 dB louder than what was played. 0.3.65's fills no LFE channel from a
  // mono output, so that channel is left out of the average.
  pw_properties_set(props, "channelmix.normalize", "true");
  pw_properties_set(props, "channelmix.mix-lfe", "false");
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", kNodeLatencyFrames, kStreamRate);
  return props;
}

}  // namespace

DeviceStream::DeviceStream(PipeWireConnection& connection, PipeWireConnection::Lock& held,
                           ma_device* device, const DeviceRecord& target,
                           std::chrono::milliseconds limit)
    : connection_(connection),
      device_(device),
      target_(target),
      capture_(device->type == ma_device_type_capture) {
  if (connection.broken() || connection.core() == nullptr) return;
  stream_ =
      pw_stream_new(connection.core(), capture_ ? "orvel-audio capture" : "orvel-audio playback",
                    streamProperties(target, capture_));
  if (stream_ == nullptr) return;
  static const pw_stream_events events = [] {
    pw_stream_events table{};
    table.version = PW_VERSION_STREAM_EVENTS;
    table.state_changed = onStateChanged;
    table.process = onProcess;
    return table;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);

  std::uint8_t space[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, space, sizeof(space));
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = kStreamRate;
  const ma_uint32 ported = portPositions(target, positions_);
  if (ported != 0) channels_ = ported;
  frameBytes_ = sizeof(float) * channels_;
  raw.channels = channels_;
  std::memcpy(raw.position, positions_, sizeof(positions_));
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_MAP_BUFFERS |
      PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
  if (pw_stream_connect(stream_, capture_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        flags, params, 1) < 0) {
    failed_ = true;
    return;
  }
  connection.waitUntil(held, limit, [this] { return connected_ || failed_; });
  if (connected_ && !failed_) nodeId_ = pw_stream_get_node_id(stream_);
  ORVEL_LOG("pipewire", "stream of %s on node %s: %s, F32 mono at %u Hz, node latency %u/%u",
            target.id.c_str(), target.nodeName.c_str(), ok() ? "connected" : "not connected",
            kStreamRate, kNodeLatencyFrames, kStreamRate);
}

DeviceStream::~DeviceStream() {
  closing_ = true;
  if (stream_ == nullptr) return;
  spa_hook_remove(&listener_);
  // Takes the stream off the data thread, which only runs process callbacks that never block,
  // and tells the daemon without waiting for its answer.
  pw_stream_destroy(stream_);
}

void DeviceStream::channelMap(ma_channel* map) const {
  for (ma_uint32 i = 0; i < channels_; ++i) map[i] = channelOf(positions_[i], i);
}

bool DeviceStream::setActive(bool active) {
  if (!ok() || connection_.broken()) return false;
  return pw_stream_set_active(stream_, active) >= 0;
}

void DeviceStream::fail(ma_device_notification_type type) {
  failed_ = true;
  if (closing_ || notified_) return;
  notified_ = true;
  notifyDevice(device_, type);
}

bool DeviceStream::linkedElsewhere(std::uint32_t outputNode, std::uint32_t inputNode) const {
  if (nodeId_ == SPA_ID_INVALID) return false;
  if (capture_) return inputNode == nodeId_ && outputNode != target_.nodeId;
  return outputNode == nodeId_ && inputNode != target_.nodeId;
}

// On the loop thread, not the data thread.
void DeviceStream::onStateChanged(void* self, pw_stream_state old, pw_stream_state state,
                                  const char* error) {
  auto& stream = *static_cast<DeviceStream*>(self);
  ORVEL_LOG("pipewire", "stream of %s (node %u): %s -> %s%s%s", stream.target_.id.c_str(),
            pw_stream_get_node_id(stream.stream_), pw_stream_state_as_string(old),
            pw_stream_state_as_string(state), error != nullptr ? ": " : "", error ? error : "");
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    stream.connected_ = true;
  } else if (state == PW_STREAM_STATE_ERROR ||
             (state == PW_STREAM_STATE_UNCONNECTED && stream.connected_)) {
    stream.fail(ma_device_notification_type_stopped);
  }
  stream.connection_.signal();
}

// Real-time (PipeWire's data thread): no lock, no allocation, no system call, no wait.
void DeviceStream::onProcess(void* self) noexcept {
  auto& stream = *static_cast<DeviceStream*>(self);
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream.stream_);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data != nullptr) {
    if (stream.capture_) {
      const std::uint32_t offset = data.chunk->offset < data.maxsize ? data.chunk->offset : 0;
      std::uint32_t bytes = data.chunk->size;
      if (bytes > data.maxsize - offset) bytes = data.maxsize - offset;
      const auto frames = static_cast<ma_uint32>(bytes / stream.frameBytes_);
      if (frames > 0) {
        ma_device_handle_backend_data_callback(
            stream.device_, nullptr, static_cast<std::uint8_t*>(data.data) + offset, frames);
      }
    } else {
      // What the graph's resampler needs for this cycle; a cycle that names no amount gets
      // the node's latency.
      const auto room = static_cast<ma_uint32>(data.maxsize / stream.frameBytes_);
      ma_uint32 frames =
          buffer->requested != 0 ? static_cast<ma_uint32>(buffer->requested) : kNodeLatencyFrames;
      if (frames > room) frames = room;
      if (frames > 0) {
        ma_device_handle_backend_data_callback(stream.device_, data.data, nullptr, frames);
      }
      data.chunk->offset = 0;
      data.chunk->stride = static_cast<std::int32_t>(stream.frameBytes_);
      data.chunk->size = frames * static_cast<std::uint32_t>(stream.frameBytes_);
    }
  }
  pw_stream_queue_buffer(stream.stream_, buffer);
}

}  // namespace orvel::platform
