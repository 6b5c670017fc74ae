/*
 * Follows the daemon's registry on one connection and turns its announcements into device lists.
 * The events fill three maps of nodes, ports and links, keyed by the daemon's global ids, and a
 * removal erases from them. The lists are not stored: records() rebuilds them from the maps on
 * each call, joining every node with its ports, and find() searches that fresh result. The
 * observer hears of new links and lost device nodes only after the maps have changed, so it can
 * query the registry from its callback.
 */
#include "pipewire_node_registry.h"

#include <cstdlib>
#include <cstring>

namespace orvel::platform {

namespace {

constexpr const char* kMonitorSuffix = ".monitor";
constexpr const char* kMonitorLabel = "Monitor of ";

std::string text(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// Parses a whole decimal number: "57" gives 57, while a missing or empty value or "57x" gives
// false and leaves `id` as it was.
bool nodeId(const spa_dict* props, const char* key, std::uint32_t& id) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(value, &end, 10);
  if (*end != '\0') return false;
  id = static_cast<std::uint32_t>(parsed);
  return true;
}

}  // namespace

NodeRegistry::NodeRegistry(PipeWireConnection& connection, Observer& observer)
    : observer_(observer) {
  if (connection.core() == nullptr || connection.broken()) return;
  registry_ = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return;
  // Static because the listener keeps a pointer to the table, not a copy, so it has to outlive
  // this constructor.
  static const pw_registry_events events = [] {
    pw_registry_events table{};
    table.version = PW_VERSION_REGISTRY_EVENTS;
    table.global = onGlobal;
    table.global_remove = onGlobalRemove;
    return table;
  }();
  pw_registry_add_listener(registry_, &listener_, &events, this);
}

NodeRegistry::~NodeRegistry() {
  if (registry_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

// Links and ports are stored without looking up their nodes, so the three kinds may be announced
// in any order.
void NodeRegistry::onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type,
                            std::uint32_t, const spa_dict* props) {
  auto& registry = *static_cast<NodeRegistry*>(self);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    std::uint32_t output = 0;
    std::uint32_t input = 0;
    if (!nodeId(props, PW_KEY_LINK_OUTPUT_NODE, output) ||
        !nodeId(props, PW_KEY_LINK_INPUT_NODE, input)) {
      return;
    }
    registry.links_[id] = {output, input};
    registry.observer_.linked(output, input);
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    const std::string dsp = text(props, PW_KEY_FORMAT_DSP);
    Port port;
    // Ports of other media, such as MIDI, are left out here, or they would count as channels of
    // the node.
    if (dsp.find("audio") == std::string::npos || !nodeId(props, PW_KEY_NODE_ID, port.node)) {
      return;
    }
    if (!nodeId(props, PW_KEY_PORT_ID, port.order)) port.order = id;
    port.output = text(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = text(props, PW_KEY_PORT_MONITOR) == "true";
    port.channel = text(props, PW_KEY_AUDIO_CHANNEL);
    registry.ports_[id] = std::move(port);
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const std::string mediaClass = text(props, PW_KEY_MEDIA_CLASS);
  AudioNode node;
  node.id = id;
  node.sink = mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
  node.source = mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
                mediaClass == "Audio/Duplex";
  node.name = text(props, PW_KEY_NODE_NAME);
  // A node without a name is dropped because streams are targeted by name.
  if (!(node.sink || node.source) || node.name.empty()) return;
  node.description = text(props, PW_KEY_NODE_DESCRIPTION);
  if (node.description.empty()) node.description = text(props, PW_KEY_NODE_NICK);
  if (node.description.empty()) node.description = node.name;
  registry.nodes_[id] = std::move(node);
}

// A removal carries only the id, not the kind, so each map is tried. Ports still stored for a
// removed node do no harm: records() asks only for the ports of nodes it still has.
void NodeRegistry::onGlobalRemove(void* self, std::uint32_t id) {
  auto& registry = *static_cast<NodeRegistry*>(self);
  registry.links_.erase(id);
  registry.ports_.erase(id);
  if (registry.nodes_.erase(id) != 0) registry.observer_.nodeRemoved(id);
}

std::vector<std::string> NodeRegistry::channelsOf(std::uint32_t node, bool output,
                                                  bool monitor) const {
  // Sorts by port order instead of global id: port 52 with order 1 "FR" and port 57 with order 0
  // "FL" give FL, FR.
  std::map<std::uint32_t, std::string> ordered;
  for (const auto& [id, port] : ports_) {
    if (port.node == node && port.output == output && port.monitor == monitor) {
      ordered[port.order] = port.channel;
    }
  }
  std::vector<std::string> channels;
  for (auto& [order, channel] : ordered) channels.push_back(channel);
  return channels;
}

// A duplex node yields three records: its source, its monitor and its output. Their channels come
// from its plain output ports, its monitor output ports and its input ports.
DeviceRecords NodeRegistry::records() const {
  DeviceRecords records;
  for (const auto& [id, node] : nodes_) {
    if (node.source) {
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

// `record` is written only on a match.
bool NodeRegistry::find(const std::string& id, bool capture, DeviceRecord& record) const {
  const DeviceRecords all = records();
  for (const DeviceRecord& candidate : capture ? all.capture : all.playback) {
    if (candidate.id == id) {
      record = candidate;
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> NodeRegistry::links() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
  for (const auto& [id, link] : links_) all.push_back(link);
  return all;
}

}  // namespace orvel::platform
