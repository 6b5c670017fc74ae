/*
 * Mirrors the graph that one PipeWire connection announces in maps keyed by global id, and answers
 * the queries from those maps without asking the daemon. Announcements are sorted by interface
 * type into links, ports, device nodes and playback streams; a removal takes the id out again. A
 * playback stream needs a second step: it is bound when announced, and counts as known only once
 * its own info event has brought its properties. Maps are updated before the listener is told, so
 * a listener may query the registry from inside its callback.
 */
#include "graph_registry.h"

#include <spa/utils/string.h>

#include <cstring>
#include <map>

#include "process_id.h"

namespace orvel::platform {

namespace {

constexpr const char* kMonitorSuffix = ".monitor";
constexpr const char* kMonitorLabel = "Monitor of ";

// Null for a missing dictionary as well as a missing key. The pointer belongs to the dictionary,
// so anything kept beyond the callback has to be copied, as text() does.
const char* value(const spa_dict* props, const char* key) {
  return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

std::string text(const spa_dict* props, const char* key) {
  const char* found = value(props, key);
  return found != nullptr ? found : "";
}

bool equals(const char* found, const char* expected) {
  return found != nullptr && std::strcmp(found, expected) == 0;
}

// An object id in a property: decimal, whole, within 32 bits.
bool idIn(const spa_dict* props, const char* key, std::uint32_t& id) {
  // A missing property arrives as null, which spa_atou32 refuses; on refusal `id` keeps its former
  // value.
  return spa_atou32(value(props, key), &id, 10);
}

}  // namespace

// One bound playback stream. Its address is the listener's user data, so it must stay in place on
// the heap while the hook is attached.
struct GraphRegistry::Stream {
  GraphRegistry& registry;
  std::uint32_t id;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool known = false;
  std::int32_t pid = 0;

  // Without a proxy no hook was ever attached. Otherwise the hook goes first, while the listener
  // list it is linked into still exists.
  ~Stream() {
    if (proxy == nullptr) return;
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }
};

GraphRegistry::GraphRegistry(PipeWireConnection& connection, Streams streams)
    : connection_(connection), streams_(streams) {
  // Leaving here keeps registry_ null, which is what bound() reports and the destructor tests.
  if (connection.core() == nullptr || connection.broken()) return;
  registry_ = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return;
  static const pw_registry_events events = [] {
    pw_registry_events table{};
    table.version = PW_VERSION_REGISTRY_EVENTS;
    table.global = onGlobal;
    table.global_remove = onGlobalRemove;
    return table;
  }();
  pw_registry_add_listener(registry_, &registryListener_, &events, this);
}

GraphRegistry::~GraphRegistry() {
  // The streams' proxies were bound through the registry, so they go before it; left to member
  // destruction, they would go after this body had destroyed the registry's proxy.
  playbackStreams_.clear();
  if (registry_ == nullptr) return;
  spa_hook_remove(&registryListener_);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

void GraphRegistry::onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type,
                             std::uint32_t, const spa_dict* props) {
  auto& registry = *static_cast<GraphRegistry*>(self);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    registry.addLink(id, props);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    registry.addPort(id, props);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    if (equals(value(props, PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) {
      // With streams ignored, a playback stream is dropped here and does not reach addDevice().
      if (registry.streams_ == Streams::followed) registry.addStream(id);
    } else {
      registry.addDevice(id, props);
    }
  }
}

void GraphRegistry::addLink(std::uint32_t id, const spa_dict* props) {
  std::uint32_t output = 0;
  std::uint32_t input = 0;
  // A link that does not name both of its nodes is neither kept nor reported.
  if (!idIn(props, PW_KEY_LINK_OUTPUT_NODE, output) || !idIn(props, PW_KEY_LINK_INPUT_NODE, input))
    return;
  links_[id] = {output, input};
  if (listener_ != nullptr) listener_->linked(output, input);
}

void GraphRegistry::addPort(std::uint32_t id, const spa_dict* props) {
  // Audio ports only: a stream's control or MIDI ports carry nothing that a player plays.
  const char* dsp = value(props, PW_KEY_FORMAT_DSP);
  if (dsp == nullptr || std::strstr(dsp, "audio") == nullptr) return;
  Port port;
  if (!idIn(props, PW_KEY_NODE_ID, port.node)) return;
  if (!idIn(props, PW_KEY_PORT_ID, port.order)) port.order = id;
  port.output = equals(value(props, PW_KEY_PORT_DIRECTION), "out");
  port.monitor = equals(value(props, PW_KEY_PORT_MONITOR), "true");
  port.channel.id = id;
  port.channel.channel = text(props, PW_KEY_AUDIO_CHANNEL);
  // Stored before the listener hears of it: GraphTap::portAdded() pairs ports from what ports()
  // returns, and would miss this one otherwise.
  ports_[id] = port;
  // A device's monitor ports are only the monitor's channels, never what a player plays.
  if (listener_ != nullptr && !port.monitor) {
    listener_->portAdded(port.node, port.output, port.channel);
  }
  // Wakes a waiter whose condition depends on the ports, such as GraphTap::open() counting its own
  // input ports.
  connection_.signal();
}

void GraphRegistry::addStream(std::uint32_t id) {
  // The temporary is copied into the heap object and then destroyed; its proxy is still null, so
  // its destructor does nothing.
  auto stream = std::make_unique<Stream>(Stream{*this, id});
  stream->proxy = static_cast<pw_proxy*>(
      pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (stream->proxy == nullptr) return;
  static const pw_node_events events = [] {
    pw_node_events table{};
    table.version = PW_VERSION_NODE_EVENTS;
    table.info = &GraphRegistry::onStreamInfo;
    return table;
  }();
  // The raw pointer stays valid after the move below, which hands over ownership but leaves the
  // Stream where it is.
  pw_proxy_add_object_listener(stream->proxy, &stream->listener, &events, stream.get());
  playbackStreams_[id] = std::move(stream);
}

void GraphRegistry::addDevice(std::uint32_t id, const spa_dict* props) {
  const std::string mediaClass = text(props, PW_KEY_MEDIA_CLASS);
  AudioNode node;
  node.id = id;
  node.sink = mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
  node.source = mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
                mediaClass == "Audio/Duplex";
  node.name = text(props, PW_KEY_NODE_NAME);
  // The name serves as the device's id and as the target of its streams, so a node without one
  // cannot be listed.
  if (!(node.sink || node.source) || node.name.empty()) return;
  node.description = text(props, PW_KEY_NODE_DESCRIPTION);
  if (node.description.empty()) node.description = text(props, PW_KEY_NODE_NICK);
  if (node.description.empty()) node.description = node.name;
  nodes_[id] = std::move(node);
}

void GraphRegistry::onStreamInfo(void* data, const pw_node_info* info) {
  auto& stream = *static_cast<Stream*>(data);
  // The process is read from the first properties the stream shows; the tree it belongs to
  // is the process's, whatever it changes later.
  if (stream.known || info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0)
    return;
  // Set whatever the process id turns out to be, so a stream that names no process is still
  // reported, and only once.
  stream.known = true;
  stream.pid = parseProcessId(value(info->props, PW_KEY_APP_PROCESS_ID));
  GraphRegistry& registry = stream.registry;
  if (registry.listener_ != nullptr) registry.listener_->streamKnown(stream.id, stream.pid);
  registry.connection_.signal();
}

// A removal carries only the id, not the type, so each map is tried; erasing an absent id does
// nothing. Links vanish without a listener call.
void GraphRegistry::onGlobalRemove(void* self, std::uint32_t id) {
  auto& registry = *static_cast<GraphRegistry*>(self);
  GraphListener* const listener = registry.listener_;
  registry.links_.erase(id);
  if (registry.nodes_.erase(id) != 0 && listener != nullptr) listener->nodeRemoved(id);
  const auto port = registry.ports_.find(id);
  if (port != registry.ports_.end()) {
    // Copied because erasing frees the entry, while the listener still needs the node, direction
    // and channel.
    const Port gone = port->second;
    registry.ports_.erase(port);
    if (listener != nullptr && !gone.monitor) {
      listener->portGone(gone.node, gone.output, gone.channel);
    }
  }
  // Also reported for a stream that never became known, so a listener may hear of an id it was not
  // told about.
  if (registry.playbackStreams_.erase(id) != 0 && listener != nullptr) listener->streamGone(id);
}

std::vector<std::string> GraphRegistry::channelsOf(std::uint32_t node, bool output,
                                                   bool monitor) const {
  // Sorts by port order instead of global id: port 70 with order 1 "FR" and port 71 with order 0
  // "FL" give "FL", "FR".
  std::map<std::uint32_t, std::string> ordered;
  for (const auto& [id, port] : ports_) {
    if (port.node == node && port.output == output && port.monitor == monitor) {
      ordered[port.order] = port.channel.channel;
    }
  }
  std::vector<std::string> channels;
  for (auto& [order, channel] : ordered) channels.push_back(channel);
  return channels;
}

DeviceRecords GraphRegistry::records() const {
  DeviceRecords records;
  for (const auto& [id, node] : nodes_) {
    if (node.source) {
      // A source delivers through its output ports, a sink's monitor through output ports marked
      // as monitor, and playback enters by input ports. A duplex node "x" therefore yields capture
      // records "x" and "x.monitor" and playback record "x".
      records.capture.push_back(
          {node.name, node.description, id, node.name, false, channelsOf(id, true, false)});
    }
    if (!node.sink) continue;
    records.capture.push_back({node.name + kMonitorSuffix, kMonitorLabel + node.description, id,
                               node.name, true, channelsOf(id, true, true)});
    records.playback.push_back(
        {node.name, node.description, id, node.name, false, channelsOf(id, false, false)});
  }
  return records;
}

// Builds the lists afresh on each call and copies the match out; `record` is left untouched when
// nothing matches.
bool GraphRegistry::find(const std::string& id, bool capture, DeviceRecord& record) const {
  const DeviceRecords all = records();
  for (const DeviceRecord& candidate : capture ? all.capture : all.playback) {
    if (candidate.id == id) {
      record = candidate;
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> GraphRegistry::links() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
  for (const auto& [id, link] : links_) all.push_back(link);
  return all;
}

// Lets a listener attached late catch up: GraphTap::open() feeds these through its own
// streamKnown(). Streams still awaiting their properties are left out and reach the listener
// later.
std::map<std::uint32_t, std::int32_t> GraphRegistry::knownStreams() const {
  std::map<std::uint32_t, std::int32_t> known;
  for (const auto& [id, stream] : playbackStreams_)
    if (stream->known) known[id] = stream->pid;
  return known;
}

// Follows the map's order, by global id, unlike channelsOf(), which follows port.id. Monitor ports
// are left out.
std::vector<ChannelPort> GraphRegistry::ports(std::uint32_t node, bool output) const {
  std::vector<ChannelPort> found;
  for (const auto& [id, port] : ports_)
    if (port.node == node && port.output == output && !port.monitor) found.push_back(port.channel);
  return found;
}

}  // namespace orvel::platform
