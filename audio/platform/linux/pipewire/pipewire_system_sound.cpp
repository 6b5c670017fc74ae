/*
 * Captures what other processes play by opening taps on the PipeWire graph, offered as taps,
 * devices and IO procs. A caller creates a tap, then a device that names the tap's uuid, attaches
 * a block to it and starts it. A device is only an id mapped to a tap's id, so each device call
 * first resolves to the GraphTap that does the work. The taps use the connection and its graph
 * watch, so they have to go first, then the watch, then the connection.
 */
#include "pipewire_system_sound.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "audio_processes.h"
#include "server_limits.h"
#include "stream_processes.h"

namespace orvel::platform {
namespace {

// What the capture reports when no connection could be made (the daemon is gone, refused or
// did not answer in time).
constexpr AudioStatus kNoConnection = ECONNREFUSED;

}  // namespace

PipeWireSystemSound::PipeWireSystemSound(std::unique_ptr<PipeWireConnection> connection)
    : StreamListPlatform(ENOENT), connection_(std::move(connection)) {}

// The inner scope releases the lock before disconnect(), which takes it again and then destroys
// the connection it belongs to.
PipeWireSystemSound::~PipeWireSystemSound() {
  devices_.clear();
  if (connection_ != nullptr) {
    PipeWireConnection::Lock held(*connection_);
    taps_.clear();
  }
  disconnect();
}

void PipeWireSystemSound::disconnect() {
  if (connection_ == nullptr) return;
  {
    PipeWireConnection::Lock held(*connection_);
    graph_.reset();
  }
  connection_.reset();
}

// Reuses a live connection, adding the graph watch if it has none yet, as with one handed to the
// constructor. While taps remain on a broken connection this returns EPIPE, so the caller has to
// destroy them before a new one is made.
AudioStatus PipeWireSystemSound::ensureConnected() {
  if (connection_ != nullptr && !connection_->broken()) return graph_ != nullptr ? 0 : watchGraph();
  // A broken connection is replaced only once no tap lives on it.
  if (connection_ != nullptr && !taps_.empty()) return EPIPE;
  disconnect();
  connection_ = PipeWireConnection::connect(kPipeWireSystemSoundConnectLimit, kClientName);
  if (connection_ == nullptr) return kNoConnection;
  return watchGraph();
}

AudioStatus PipeWireSystemSound::watchGraph() {
  PipeWireConnection::Lock held(*connection_);
  graph_ = std::make_unique<GraphRegistry>(*connection_, GraphRegistry::Streams::followed);
  // The globals are announced before the first round trip completes; whatever is requested while
  // handling them is answered before the second does.
  if (!graph_->bound() || !connection_->roundTrip(held, kPipeWireAnnounceLimit) ||
      !connection_->roundTrip(held, kPipeWireAnnounceLimit)) {
    return connection_->broken() ? EPIPE : ETIMEDOUT;
  }
  return 0;
}

bool PipeWireSystemSound::processTapsAvailable() {
  return ensureConnected() == 0;
}

AudioStatus PipeWireSystemSound::processObjectListSize(std::uint32_t& byteSize) {
  byteSize = 0;
  streams_.clear();
  // Locks only afterwards, since ensureConnected() may replace the connection.
  if (const AudioStatus status = ensureConnected()) return status;
  // The watch follows the graph as it changes; what it knows now is the list.
  PipeWireConnection::Lock held(*connection_);
  const auto known = graph_->knownStreams();
  streams_.assign({known.begin(), known.end()});
  byteSize = streams_.byteSize();
  return 0;
}

AudioStatus PipeWireSystemSound::createProcessTap(const TapDescription& description,
                                                  AudioObject& tap) {
  tap = 0;
  if (const AudioStatus status = ensureConnected()) return status;
  const std::set<std::uint32_t> excluded(description.excludedProcesses.begin(),
                                         description.excludedProcesses.end());
  // Copied so that the tap's predicate keeps the root it was opened with.
  const int root = root_;
  // The lock is taken first so that it is still held when a tap that failed to open goes.
  PipeWireConnection::Lock held(*connection_);
  auto made = std::make_unique<GraphTap>(*connection_, *graph_, excluded, [this, root](int pid) {
    // Process 1 is the ancestor of all others, so a root of 1 or less matches nothing instead of
    // everything.
    return root > 1 && pid > 1 && descendsFrom(*this, pid, root);
  });
  if (const int error = made->open(held, kGraphTapOpenLimit)) return error;
  // Taps and devices draw ids from one counter. A tap that failed to open takes none, and the
  // caller sees 0.
  tap = nextObject_++;
  taps_[tap] = TapRecord{description.uuid, std::move(made)};
  return 0;
}

AudioStatus PipeWireSystemSound::tapFormat(AudioObject tap, StreamFormat& format) {
  const auto found = taps_.find(tap);
  if (found == taps_.end()) return ENOENT;
  // connection_ needs no null check: a tap is added only once connected, and ensureConnected()
  // keeps the connection while taps exist.
  PipeWireConnection::Lock held(*connection_);
  format = found->second.tap->format();
  return 0;
}

// A device reads a single tap, the first in taps_ whose uuid the description lists. With two
// listed taps open, the order of taps_ decides, not that of the description.
AudioStatus PipeWireSystemSound::createAggregateDevice(
    const AggregateDeviceDescription& description, AudioObject& device) {
  device = 0;
  for (const auto& [id, record] : taps_) {
    for (const SubTapDescription& sub : description.taps) {
      if (sub.uid != record.uuid) continue;
      device = nextObject_++;
      devices_[device] = id;
      return 0;
    }
  }
  return ENOENT;
}

GraphTap* PipeWireSystemSound::deviceTap(AudioObject device) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return nullptr;
  const auto tap = taps_.find(found->second);
  return tap != taps_.end() ? tap->second.tap.get() : nullptr;
}

// The handle is the GraphTap's own address, which startDevice compares. Two devices over the same
// tap therefore share its block and its delivery state.
AudioStatus PipeWireSystemSound::createIOProc(AudioObject device, IOBlock block, void* context,
                                              IOProcHandle& proc) {
  proc = nullptr;
  GraphTap* tap = deviceTap(device);
  if (tap == nullptr) return ENOENT;
  tap->attach(block, context);
  proc = tap;
  return 0;
}

AudioStatus PipeWireSystemSound::startDevice(AudioObject device, IOProcHandle proc) {
  GraphTap* tap = deviceTap(device);
  if (tap == nullptr || proc != tap) return ENOENT;
  tap->deliver(true);
  return 0;
}

AudioStatus PipeWireSystemSound::stopDevice(AudioObject device, IOProcHandle) {
  GraphTap* tap = deviceTap(device);
  if (tap == nullptr) return ENOENT;
  tap->deliver(false);
  return 0;
}

AudioStatus PipeWireSystemSound::destroyIOProc(AudioObject device, IOProcHandle) {
  GraphTap* tap = deviceTap(device);
  if (tap == nullptr) return ENOENT;
  // Delivery is switched off before the block is cleared, so the tap is not left delivering to a
  // null block.
  tap->deliver(false);
  tap->attach(nullptr, nullptr);
  return 0;
}

// Leaves the tap open, so another device can be made over it.
AudioStatus PipeWireSystemSound::destroyAggregateDevice(AudioObject device) {
  GraphTap* tap = deviceTap(device);
  if (tap != nullptr) tap->deliver(false);
  return devices_.erase(device) != 0 ? 0 : ENOENT;
}

AudioStatus PipeWireSystemSound::destroyProcessTap(AudioObject tap) {
  const auto found = taps_.find(tap);
  if (found == taps_.end()) return ENOENT;
  // Devices over the tap are dropped with it, so none maps to a missing tap; destroying one of
  // them afterwards returns ENOENT.
  for (auto device = devices_.begin(); device != devices_.end();)
    device = device->second == tap ? devices_.erase(device) : std::next(device);
  {
    // The GraphTap is destroyed by the erase, which is why the lock is held around it.
    PipeWireConnection::Lock held(*connection_);
    taps_.erase(found);
  }
  return 0;
}

std::size_t PipeWireSystemSound::tapLinks() {
  if (connection_ == nullptr) return 0;
  PipeWireConnection::Lock held(*connection_);
  std::size_t links = 0;
  for (const auto& entry : taps_) links += entry.second.tap->links();
  return links;
}

}  // namespace orvel::platform
