/*
 * Keeps a picture of the graph's playback streams and audio ports, built from registry events.
 * start() hooks global() and globalRemove() to the registry; global() stores a port at once, but
 * binds a stream node first, and the stream counts as known only when streamInfo() has read its
 * process id. Both maps are keyed by the registry's object id. A new port or newly known stream is
 * recorded first, then told to the listener, and then the connection is signalled.
 */
#include "playback_stream_watch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stream_processes.h"

namespace orvel::platform {
namespace {

const char* value(const spa_dict* props, const char* key) {
  return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

bool equals(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

// The whole text must be a decimal number that fits 32 bits: "42" gives 42, while "" and "42x" are
// refused and leave `id` as it was.
bool parseId(const char* text, std::uint32_t& id) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || number > UINT32_MAX) return false;
  id = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace

// The listener hook and the callback data point into this object, so it must stay at one address
// once bound; the map therefore holds it by pointer.
struct PlaybackStreamWatch::Stream {
  PlaybackStreamWatch& watch;
  std::uint32_t id;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool known = false;
  std::int32_t pid = 0;

  ~Stream() {
    if (proxy == nullptr) return;
    // The hook is linked into the proxy's list, so it comes out while the proxy still exists.
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }
};

PlaybackStreamWatch::PlaybackStreamWatch(PipeWireConnection& connection)
    : connection_(connection) {}

PlaybackStreamWatch::~PlaybackStreamWatch() {
  // The streams' proxies were bound through the registry and go before it.
  streams_.clear();
  if (registry_ == nullptr) return;
  spa_hook_remove(&registryListener_);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

bool PlaybackStreamWatch::start() {
  if (connection_.core() == nullptr || connection_.broken()) return false;
  registry_ = pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  // PipeWire keeps a pointer to the table rather than a copy, so the table must outlive the
  // listener; hence static.
  static const pw_registry_events events = [] {
    pw_registry_events table{};
    table.version = PW_VERSION_REGISTRY_EVENTS;
    table.global = &PlaybackStreamWatch::global;
    table.global_remove = &PlaybackStreamWatch::globalRemove;
    return table;
  }();
  pw_registry_add_listener(registry_, &registryListener_, &events, this);
  return true;
}

// A stream still waiting for its properties is left out, while one that named no process is listed
// with pid 0.
std::map<std::uint32_t, std::int32_t> PlaybackStreamWatch::knownStreams() const {
  std::map<std::uint32_t, std::int32_t> known;
  for (const auto& [id, stream] : streams_)
    if (stream->known) known[id] = stream->pid;
  return known;
}

std::vector<ChannelPort> PlaybackStreamWatch::ports(std::uint32_t node, bool output) const {
  std::vector<ChannelPort> found;
  for (const auto& [id, port] : ports_)
    if (port.node == node && port.output == output) found.push_back(port.channel);
  return found;
}

void PlaybackStreamWatch::global(void* self, std::uint32_t id, std::uint32_t, const char* type,
                                 std::uint32_t, const spa_dict* props) {
  auto& watch = *static_cast<PlaybackStreamWatch*>(self);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Audio ports only: a stream's control or MIDI ports, and a device's monitor ports, carry
    // nothing that a player plays.
    const char* dsp = value(props, PW_KEY_FORMAT_DSP);
    if (dsp == nullptr || std::strstr(dsp, "audio") == nullptr) return;
    if (equals(value(props, PW_KEY_PORT_MONITOR), "true")) return;
    Port port;
    if (!parseId(value(props, PW_KEY_NODE_ID), port.node)) return;
    // Anything but "out", a missing direction included, counts as an input.
    port.output = equals(value(props, PW_KEY_PORT_DIRECTION), "out");
    port.channel.id = id;
    const char* channel = value(props, PW_KEY_AUDIO_CHANNEL);
    port.channel.channel = channel != nullptr ? channel : "";
    watch.ports_[id] = port;
    if (watch.listener_ != nullptr)
      watch.listener_->portAdded(port.node, port.output, port.channel);
    watch.connection_.signal();
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  if (!equals(value(props, PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) return;
  // The temporary is copied while its proxy is null, so its destructor releases nothing; binding
  // must come after this line.
  auto stream = std::make_unique<Stream>(Stream{watch, id});
  stream->proxy = static_cast<pw_proxy*>(
      pw_registry_bind(watch.registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (stream->proxy == nullptr) return;
  static const pw_node_events events = [] {
    pw_node_events table{};
    table.version = PW_VERSION_NODE_EVENTS;
    table.info = &PlaybackStreamWatch::streamInfo;
    return table;
  }();
  pw_proxy_add_object_listener(stream->proxy, &stream->listener, &events, stream.get());
  watch.streams_[id] = std::move(stream);
}

void PlaybackStreamWatch::streamInfo(void* data, const pw_node_info* info) {
  auto& stream = *static_cast<Stream*>(data);
  // The process is read from the first properties the stream shows; the tree it belongs to
  // is the process's, whatever it changes later.
  if (stream.known || info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0)
    return;
  // Set even when no usable pid was given, so such a stream is reported once, with pid 0.
  stream.known = true;
  stream.pid = parseProcessId(value(info->props, PW_KEY_APP_PROCESS_ID));
  PlaybackStreamWatch& watch = stream.watch;
  if (watch.listener_ != nullptr) watch.listener_->streamKnown(stream.id, stream.pid);
  watch.connection_.signal();
}

// The event carries only an id, so both maps are tried; ids of other objects match neither and are
// ignored. streamGone() is also told for a stream that never became known.
void PlaybackStreamWatch::globalRemove(void* self, std::uint32_t id) {
  auto& watch = *static_cast<PlaybackStreamWatch*>(self);
  const auto port = watch.ports_.find(id);
  if (port != watch.ports_.end()) {
    // Copied because the erase destroys the entry the listener is told about.
    const Port gone = port->second;
    watch.ports_.erase(port);
    if (watch.listener_ != nullptr) watch.listener_->portGone(gone.node, gone.output, gone.channel);
    return;
  }
  const auto stream = watch.streams_.find(id);
  if (stream == watch.streams_.end()) return;
  watch.streams_.erase(stream);
  if (watch.listener_ != nullptr) watch.listener_->streamGone(id);
}

}  // namespace orvel::platform
