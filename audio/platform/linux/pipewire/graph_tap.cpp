#include "graph_tap.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "diagnostic_log.h"

namespace orvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
// The cycle the stream asks the graph for. The graph takes the shortest any node of a group
// asks for, rounded down to a power of two: 512 frames (10.7 ms) keeps a player's first sample
// within a cycle or two of standard output without waking the desktop's graph much more often
// than its default of 1024 frames.
const char* const kLatency = "512/48000";
// How long deliver(false) lets a process callback under way finish; it never waits, so this
// is only a bound.
constexpr std::chrono::milliseconds kCallbackLeaveLimit{1000};

thread_local bool insideProcessCallback = false;

}  // namespace

GraphTap::GraphTap(PipeWireConnection& connection, GraphRegistry& graph,
                   std::set<std::uint32_t> excludedNodes,
                   std::function<bool(std::int32_t)> excludedProcess)
    : connection_(connection),
      graph_(graph),
      excludedNodes_(std::move(excludedNodes)),
      excludedProcess_(std::move(excludedProcess)) {}

GraphTap::~GraphTap() {
  deliver(false);
  graph_.setListener(nullptr);
  unlinkAll();
  if (stream_ == nullptr) return;
  spa_hook_remove(&streamListener_);
  // Local: takes the node off this process's data thread and frees it, whatever the daemon does.
  pw_stream_destroy(stream_);
}

bool GraphTap::insideProcess() noexcept {
  return insideProcessCallback;
}

int GraphTap::open(const PipeWireConnection::Lock& held, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (connection_.broken() || connection_.core() == nullptr) return EPIPE;
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_NODE_NAME, "orvel-computer-sound", PW_KEY_NODE_DESCRIPTION,
                        "Orvel computer sound", PW_KEY_NODE_AUTOCONNECT, "false",
                        PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_LATENCY, kLatency, nullptr);
  if (props == nullptr) return ENOMEM;
  stream_ = pw_stream_new(connection_.core(), "Orvel computer sound", props);
  if (stream_ == nullptr) return ENOMEM;
  static const pw_stream_events events = [] {
    pw_stream_events table{};
    table.version = PW_VERSION_STREAM_EVENTS;
    table.state_changed = &GraphTap::stateChanged;
    table.param_changed = &GraphTap::paramChanged;
    table.process = &GraphTap::process;
    return table;
  }();
  pw_stream_add_listener(stream_, &streamListener_, &events, this);

  std::uint8_t space[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof space);
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = kRate;
  raw.channels = kChannels;
  raw.position[0] = SPA_AUDIO_CHANNEL_FL;
  raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (const int error = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1))
    return -error;

  graph_.setListener(this);
  for (const auto& [node, pid] : graph_.knownStreams()) streamKnown(node, pid);

  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  const bool ready = connection_.waitUntil(held, left(), [&] {
    return failed_ || (format_.channelsPerFrame != 0 && node_ != SPA_ID_INVALID &&
                       graph_.ports(node_, false).size() >= format_.channelsPerFrame);
  });
  if (connection_.broken()) return EPIPE;
  if (failed_) return ECONNABORTED;
  if (!ready) return ETIMEDOUT;
  // The links to the streams already playing were asked for as the ports came; one more round
  // trip has them made before the first block is delivered.
  if (!connection_.roundTrip(held, left())) return connection_.broken() ? EPIPE : ETIMEDOUT;
  return 0;
}

void GraphTap::attach(IOBlock block, void* context) noexcept {
  blockContext_.store(context);
  block_.store(block);
}

void GraphTap::deliver(bool on) noexcept {
  delivering_.store(on);
  if (on) return;
  // A callback that entered after this point sees delivering_ false; one that entered before
  // has left once left_ reaches entered_.
  const std::uint64_t entered = entered_.load();
  const auto until = Clock::now() + kCallbackLeaveLimit;
  while (left_.load() < entered && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Real-time (the data thread): no lock, no allocation, no system call beyond the clock, never
// waits.
void GraphTap::process(void* self) noexcept {
  auto& tap = *static_cast<GraphTap*>(self);
  insideProcessCallback = true;
  pw_buffer* buffer = pw_stream_dequeue_buffer(tap.stream_);
  if (buffer != nullptr) {
    tap.entered_.fetch_add(1);
    const IOBlock block = tap.block_.load();
    if (tap.delivering_.load() && block != nullptr) {
      spa_data& data = buffer->buffer->datas[0];
      const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
      const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
      const IOBuffer io{
          tap.channels_.load(), size,
          data.data != nullptr ? static_cast<std::uint8_t*>(data.data) + offset : nullptr};
      const IOBufferList list{1, &io};
      block(tap.blockContext_.load(), &list);
    }
    tap.left_.fetch_add(1);
    pw_stream_queue_buffer(tap.stream_, buffer);
  }
  insideProcessCallback = false;
}

void GraphTap::paramChanged(void* self, std::uint32_t id, const spa_pod* param) {
  auto& tap = *static_cast<GraphTap*>(self);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_audio_info_raw raw{};
  if (spa_format_audio_raw_parse(param, &raw) < 0) return;
  StreamFormat format;
  format.sampleRate = raw.rate;
  format.formatId = kLinearPcmFormat;
  // What the stream offers is interleaved float only; anything else is no format of ours, and
  // the capture refuses it.
  const bool interleavedFloat = raw.format == SPA_AUDIO_FORMAT_F32;
  format.formatFlags = interleavedFloat ? kFormatFlagIsFloat : 0;
  format.bitsPerChannel = interleavedFloat ? 32 : 0;
  format.channelsPerFrame = raw.channels;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4 * raw.channels;
  format.bytesPerPacket = format.bytesPerFrame;
  tap.format_ = format;
  ORVEL_LOG("pipewire", "system sound capture format: %s, %u channel(s) at %u Hz",
            interleavedFloat ? "F32" : "not float", raw.channels, raw.rate);
  tap.channels_.store(raw.channels);
  tap.connection_.signal();
}

// On the loop thread, not the data thread.
void GraphTap::stateChanged(void* self, pw_stream_state old, pw_stream_state state,
                            const char* error) {
  auto& tap = *static_cast<GraphTap*>(self);
  ORVEL_LOG("pipewire", "system sound capture stream: %s -> %s%s%s", pw_stream_state_as_string(old),
            pw_stream_state_as_string(state), error != nullptr ? ": " : "", error ? error : "");
  if (state == PW_STREAM_STATE_ERROR) tap.failed_ = true;
  const std::uint32_t node = pw_stream_get_node_id(tap.stream_);
  if (node != SPA_ID_INVALID && node != tap.node_) {
    tap.node_ = node;
    for (const std::uint32_t outsider : tap.outsiders_) tap.linkStream(outsider);
  }
  tap.connection_.signal();
}

void GraphTap::streamKnown(std::uint32_t node, std::int32_t pid) {
  if (excludedNodes_.count(node) != 0 || excludedProcess_(pid)) return;
  outsiders_.insert(node);
  linkStream(node);
}

void GraphTap::streamGone(std::uint32_t node) {
  outsiders_.erase(node);
  for (auto link = links_.begin(); link != links_.end();) {
    if (link->second.outputNode == node) {
      pw_proxy_destroy(link->second.proxy);
      link = links_.erase(link);
    } else {
      ++link;
    }
  }
}

void GraphTap::portAdded(std::uint32_t node, bool output, const ChannelPort&) {
  if (node_ != SPA_ID_INVALID && node == node_ && !output) {
    for (const std::uint32_t outsider : outsiders_) linkStream(outsider);
  } else if (output && outsiders_.count(node) != 0) {
    linkStream(node);
  }
}

void GraphTap::portGone(std::uint32_t node, bool output, const ChannelPort& port) {
  if (!output && node != node_) return;
  for (auto link = links_.begin(); link != links_.end();) {
    const std::uint32_t end = output ? link->first.first : link->first.second;
    if (end == port.id) {
      pw_proxy_destroy(link->second.proxy);
      link = links_.erase(link);
    } else {
      ++link;
    }
  }
}

void GraphTap::linkStream(std::uint32_t node) {
  if (node_ == SPA_ID_INVALID || connection_.broken()) return;
  const auto pairs = pairPorts(graph_.ports(node, true), graph_.ports(node_, false));
  for (const auto& pair : pairs) {
    if (links_.count(pair) != 0) continue;
    const std::string outputNode = std::to_string(node), outputPort = std::to_string(pair.first),
                      inputNode = std::to_string(node_), inputPort = std::to_string(pair.second);
    // No "object.linger": the link lives as long as its proxy, and so as long as this client.
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, inputNode.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, inputPort.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict props = SPA_DICT_INIT_ARRAY(items);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        connection_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
    if (proxy != nullptr) links_[pair] = Link{node, proxy};
    ORVEL_LOG("pipewire", "system sound: %s port %u of node %u to the capture",
              proxy != nullptr ? "linked" : "cannot link", pair.first, node);
  }
}

void GraphTap::unlinkAll() {
  for (auto& entry : links_) pw_proxy_destroy(entry.second.proxy);
  links_.clear();
}

}  // namespace orvel::platform
