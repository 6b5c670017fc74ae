#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipewire_connection.h"
#include "port_pairing.h"

namespace orvel::platform {

// What the watch tells about the graph as it changes, on the connection's loop thread with
// its lock held. A listener must not block or wait.
class GraphListener {
 public:
  virtual ~GraphListener() = default;
  // A playback stream's process is known (pid 0: the stream names none).
  virtual void streamKnown(std::uint32_t node, std::int32_t pid) = 0;
  virtual void streamGone(std::uint32_t node) = 0;
  // An audio port of any node appeared or went.
  virtual void portAdded(std::uint32_t node, bool output, const ChannelPort& port) = 0;
  virtual void portGone(std::uint32_t node, bool output, const ChannelPort& port) = 0;
};

// The graph's playback streams (nodes of media class "Stream/Output/Audio") with the process
// each belongs to, and the audio ports of every node, as the registry of one connection
// announces them. A stream's process id is not among the properties the registry announces,
// so each stream is bound and its own properties read ("application.process.id"); until they
// come the stream is not known.
//
// Made, used and destroyed with the connection's lock held.
class PlaybackStreamWatch {
 public:
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    ChannelPort channel;
  };

  explicit PlaybackStreamWatch(PipeWireConnection& connection);
  ~PlaybackStreamWatch();
  PlaybackStreamWatch(const PlaybackStreamWatch&) = delete;
  PlaybackStreamWatch& operator=(const PlaybackStreamWatch&) = delete;

  // Asks for the registry; false when the connection refused. What the daemon announces
  // comes with its later events: a round trip has every object of the graph announced, a
  // second one the processes of the streams announced by the first.
  bool start();

  // The known playback streams and their process ids, by node id.
  std::map<std::uint32_t, std::int32_t> knownStreams() const;
  // The audio ports of one node in one direction, in the order of their port ids.
  std::vector<ChannelPort> ports(std::uint32_t node, bool output) const;

  // One listener at a time (null: none); it hears of changes from now on.
  void setListener(GraphListener* listener) { listener_ = listener; }

 private:
  struct Stream;

  static void global(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                     std::uint32_t version, const spa_dict* props);
  static void globalRemove(void* self, std::uint32_t id);
  static void streamInfo(void* stream, const pw_node_info* info);

  PipeWireConnection& connection_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
  std::map<std::uint32_t, Port> ports_;
  GraphListener* listener_ = nullptr;
};

}  // namespace orvel::platform
