// The daemon's audio device nodes and the links between nodes, as its registry announces
// them on one connection. Everything here runs on the connection's loop thread or with its
// loop lock held.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pipewire_connection.h"

namespace orvel::platform {

// One audio device node: a source (microphone), a sink (output), or both (a duplex node).
struct AudioNode {
  std::uint32_t id = 0;
  std::string name;         // node.name: what a stream targets
  std::string description;  // node.description, else node.nick, else node.name
  bool source = false;      // Audio/Source, Audio/Source/Virtual, Audio/Duplex
  bool sink = false;        // Audio/Sink, Audio/Duplex: its monitor is a capture device too
};

// A device as the engine lists it. Capture records are the sources and the monitors of the
// sinks ("<node.name>.monitor", "Monitor of <description>"), playback records the sinks, each
// list in the order of the nodes' ids (a monitor where its sink is). These are the names,
// labels and order that PipeWire's PulseAudio server gives the same devices.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::uint32_t nodeId = 0;
  std::string nodeName;  // the node a stream targets: the sink, for a monitor
  bool monitor = false;  // captures a sink's output, not a source
  // The channel positions ("FL", "MONO", "AUX0"...) of the node's ports that a stream of
  // the device links to, in the ports' order; empty while the registry has announced none.
  std::vector<std::string> channels;
};

struct DeviceRecords {
  std::vector<DeviceRecord> capture;
  std::vector<DeviceRecord> playback;
};

class NodeRegistry {
 public:
  // Told on the loop thread, with the lock held.
  struct Observer {
    virtual ~Observer() = default;
    virtual void nodeRemoved(std::uint32_t nodeId) = 0;
    virtual void linked(std::uint32_t outputNode, std::uint32_t inputNode) = 0;
  };

  // Binds the registry of `connection` (with its lock held); every global the daemon has
  // is announced before the connection's next round trip completes.
  NodeRegistry(PipeWireConnection& connection, Observer& observer);
  // With the lock held.
  ~NodeRegistry();
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  bool bound() const { return registry_ != nullptr; }
  DeviceRecords records() const;
  // The record of `id` in the capture or playback list; false when there is none.
  bool find(const std::string& id, bool capture, DeviceRecord& record) const;
  // Every link, as (output node, input node).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links() const;

 private:
  static void onGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* self, std::uint32_t id);

  Observer& observer_;
  pw_registry* registry_ = nullptr;
  spa_hook listener_{};
  // One audio port of a node.
  struct Port {
    std::uint32_t node = 0;
    std::uint32_t order = 0;  // port.id, else the global's id
    bool output = false;
    bool monitor = false;
    std::string channel;
  };
  // The positions of a node's ports of one kind, in their order.
  std::vector<std::string> channelsOf(std::uint32_t node, bool output, bool monitor) const;

  std::map<std::uint32_t, AudioNode> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links_;
};

}  // namespace orvel::platform
