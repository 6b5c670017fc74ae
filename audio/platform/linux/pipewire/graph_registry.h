// The daemon's graph as the registry of one connection announces it: the audio device nodes,
// the links between nodes, the audio ports of every node and, where asked for, the playback
// streams with the process each belongs to. The device backend lists and follows its devices
// here; the graph tap links streams' ports to its own here. Everything here runs on the
// connection's loop thread or with its loop lock held.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipewire_connection.h"
#include "port_pairing.h"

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

// What the registry tells about the graph as it changes, on the connection's loop thread with
// its lock held. A listener must not block or wait; what it does not override it ignores.
class GraphListener {
 public:
  virtual ~GraphListener() = default;
  // An audio device node went away.
  virtual void nodeRemoved(std::uint32_t) {}
  // A link from one node's output to another's input appeared.
  virtual void linked(std::uint32_t /*outputNode*/, std::uint32_t /*inputNode*/) {}
  // A playback stream's process is known (pid 0: the stream names none).
  virtual void streamKnown(std::uint32_t /*node*/, std::int32_t /*pid*/) {}
  virtual void streamGone(std::uint32_t /*node*/) {}
  // An audio port of any node appeared or went.
  virtual void portAdded(std::uint32_t /*node*/, bool /*output*/, const ChannelPort&) {}
  virtual void portGone(std::uint32_t /*node*/, bool /*output*/, const ChannelPort&) {}
};

class GraphRegistry {
 public:
  // Whether the playback streams' processes are followed. A stream's process id is not among
  // the properties the registry announces, so each stream is bound and its own properties read
  // ("application.process.id"); until they come the stream is not known.
  enum class Streams { ignored, followed };

  // Binds the registry of `connection` (with its lock held); every global the daemon has is
  // announced before the connection's next round trip completes, and with streams followed
  // their processes before the round trip after it.
  GraphRegistry(PipeWireConnection& connection, Streams streams);
  // With the lock held.
  ~GraphRegistry();
  GraphRegistry(const GraphRegistry&) = delete;
  GraphRegistry& operator=(const GraphRegistry&) = delete;

  // False when the connection refused the registry.
  bool bound() const { return registry_ != nullptr; }

  DeviceRecords records() const;
  // The record of `id` in the capture or playback list; false when there is none.
  bool find(const std::string& id, bool capture, DeviceRecord& record) const;
  // Every link, as (output node, input node).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links() const;
  // The known playback streams and their process ids, by node id (with streams followed).
  std::map<std::uint32_t, std::int32_t> knownStreams() const;
  // The audio ports of one node in one direction, in the order of their port ids.
  std::vector<ChannelPort> ports(std::uint32_t node, bool output) const;

  // One listener at a time (null: none); it hears of changes from now on.
  void setListener(GraphListener* listener) { listener_ = listener; }

 private:
  struct Stream;
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;     // a sink's monitor port
    std::uint32_t order = 0;  // port.id, else the global's id
    ChannelPort channel;
  };
  // The positions of a node's ports of one kind, in their order.
  std::vector<std::string> channelsOf(std::uint32_t node, bool output, bool monitor) const;

  static void onGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* self, std::uint32_t id);
  static void onStreamInfo(void* stream, const pw_node_info* info);
  void addLink(std::uint32_t id, const spa_dict* props);
  void addPort(std::uint32_t id, const spa_dict* props);
  void addStream(std::uint32_t id);
  void addDevice(std::uint32_t id, const spa_dict* props);

  PipeWireConnection& connection_;
  const Streams streams_;
  GraphListener* listener_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<std::uint32_t, AudioNode> nodes_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links_;
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::unique_ptr<Stream>> playbackStreams_;
};

}  // namespace orvel::platform
