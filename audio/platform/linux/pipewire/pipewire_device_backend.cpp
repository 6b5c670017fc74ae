/*
 * Lets miniaudio list and run PipeWire devices through a table of callbacks. Context
 * initialisation builds one BackendState and hands it to the context, and the later callbacks get
 * their connection, registry and streams from it. Opening a device looks its identifier up in the
 * registry, builds a DeviceStream and files it under the device; start and stop switch that
 * stream, and uninit destroys it. Events from the daemon arrive on the loop thread and walk the
 * same map to fail the affected streams, so both sides take the loop lock before touching it.
 */
#include "pipewire_device_backend.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "custom_backend.h"
#include "diagnostic_log.h"
#include "graph_registry.h"
#include "pipewire_connection.h"
#include "pipewire_device_stream.h"

namespace orvel::platform {

namespace {

// What one audio context holds: its connection, the registry on it, and the streams of the
// devices opened on it. Everything but the connection pointer is used with the loop lock held.
class BackendState : public GraphListener {
 public:
  std::unique_ptr<PipeWireConnection> connection;
  std::unique_ptr<GraphRegistry> registry;
  std::map<ma_device*, std::unique_ptr<DeviceStream>> streams;
  // Tokens count from 1, so the initial 0 matches no listener and removing it does nothing.
  std::uint64_t breakListener = 0;

  // Order matters: streams and registry live on the connection, so they go first and under the
  // lock. The inner scope then releases the lock before the connection is destroyed, because that
  // joins the loop thread, which could not finish a callback while this thread held the lock.
  ~BackendState() override {
    if (connection) {
      PipeWireConnection::Lock held(*connection);
      streams.clear();
      registry.reset();
      connection->removeListener(breakListener);
    }
    // Bounded whatever the daemon does: see ~PipeWireConnection.
    connection.reset();
  }

  // A device's node went away: the device stopped.
  void nodeRemoved(std::uint32_t nodeId) override {
    // The walk goes on after a match, since two devices may be open on the same node. A failed
    // stream stays in the map until its device is uninitialised.
    for (auto& [device, stream] : streams) {
      if (stream->targetNodeId() != nodeId) continue;
      ORVEL_LOG("pipewire", "the daemon removed node %u, the device of the stream of %s", nodeId,
                stream->deviceName().c_str());
      stream->fail(ma_device_notification_type_stopped);
    }
  }
  // A device's stream linked to a node other than its own (moved by someone): rerouted.
  void linked(std::uint32_t outputNode, std::uint32_t inputNode) override {
    for (auto& [device, stream] : streams) {
      if (stream->linkedElsewhere(outputNode, inputNode)) {
        ORVEL_LOG("pipewire", "a device's stream was linked elsewhere (%u -> %u)", outputNode,
                  inputNode);
        stream->fail(ma_device_notification_type_rerouted);
      }
    }
  }
  void broke() {
    ORVEL_LOG("pipewire", "connection to the daemon lost with %zu device(s) open", streams.size());
    for (auto& [device, stream] : streams) stream->fail(ma_device_notification_type_stopped);
  }

  // Null when the device has no stream here, which start treats as a failure and stop as nothing
  // to do. Call with the lock held.
  DeviceStream* stream(ma_device* device) {
    const auto found = streams.find(device);
    return found == streams.end() ? nullptr : found->second.get();
  }
};

BackendState& state(ma_context* context) {
  return contextState<BackendState>(context);
}

// The identifier written here is the string findRecord later reads back. One native format is
// offered for every device, whatever the record says.
void fillInfo(const DeviceRecord& record, ma_device_info& info) {
  info = ma_device_info{};
  copyField(info.id.custom.s, sizeof(info.id.custom.s), record.id);
  copyField(info.name, sizeof(info.name), record.name);
  info.nativeDataFormatCount = 1;
  info.nativeDataFormats[0] = {ma_format_f32, kStreamChannels, kStreamRate, 0};
}

ma_result onContextInit(ma_context* context, const ma_context_config*, ma_backend_callbacks*) {
  return initPipeWireContext(context, PipeWireConnection::connect(kServerStepLimit));
}

}  // namespace

// Takes ownership of the connection; a null one, as connect() returns on failure, gives
// MA_NO_BACKEND.
ma_result initPipeWireContext(ma_context* context, std::unique_ptr<PipeWireConnection> connection) {
  if (!connection) return MA_NO_BACKEND;
  auto backend = std::make_unique<BackendState>();
  backend->connection = std::move(connection);
  {
    PipeWireConnection::Lock held(*backend->connection);
    backend->registry =
        std::make_unique<GraphRegistry>(*backend->connection, GraphRegistry::Streams::ignored);
    // Events need the lock held here, so none can slip in between making the registry and setting
    // its listener. They start to arrive when the round trip below releases the lock to wait.
    backend->registry->setListener(backend.get());
    BackendState* raw = backend.get();
    // The raw pointer stays good: release() below does not move the object, and its destructor
    // removes this listener before the connection goes.
    backend->breakListener = backend->connection->addBreakListener([raw](int) { raw->broke(); });
    // The registry announces what the daemon has before this round trip is answered.
    if (!backend->registry->bound() || !backend->connection->roundTrip(held, kServerStepLimit)) {
      // Leaving here unlocks first and destroys the backend second, as `held` is in the inner
      // scope; the destructor relies on that.
      return MA_NO_BACKEND;
    }
  }
  context->pUserData = backend.release();
  return MA_SUCCESS;
}

namespace {

ma_result onContextUninit(ma_context* context) {
  // Call without the loop lock held: the destructor joins the loop thread.
  delete &state(context);
  context->pUserData = nullptr;
  return MA_SUCCESS;
}

ma_result onContextEnumerateDevices(ma_context* context, ma_enum_devices_callback_proc callback,
                                    void* userData) {
  BackendState& backend = state(context);
  DeviceRecords records;
  {
    PipeWireConnection::Lock held(*backend.connection);
    // A round trip first, so that the list holds every node the daemon had when it was asked.
    // A broken connection lists nothing: the engine then connects afresh.
    // A daemon that did not answer in time is frozen, not gone: a new connection would wait
    // as long.
    if (!backend.connection->roundTrip(held, kServerStepLimit)) {
      return backend.connection->broken() ? MA_ERROR : MA_TIMEOUT;
    }
    // Copied so that the callbacks below run without the lock and cannot hold up the loop thread.
    records = backend.registry->records();
  }
  for (const DeviceRecord& record : records.capture) {
    ma_device_info info;
    fillInfo(record, info);
    // A false answer ends the whole listing, playback devices included, and still counts as
    // success.
    if (!callback(context, ma_device_type_capture, &info, userData)) return MA_SUCCESS;
  }
  for (const DeviceRecord& record : records.playback) {
    ma_device_info info;
    fillInfo(record, info);
    if (!callback(context, ma_device_type_playback, &info, userData)) return MA_SUCCESS;
  }
  return MA_SUCCESS;
}

bool findRecord(BackendState& backend, ma_device_type type, const ma_device_id* id,
                DeviceRecord& record) {
  // Devices are always opened by identifier: there is no default device to follow.
  if (id == nullptr) return false;
  // The length is bounded by the field, so an identifier that fills it without a terminating zero
  // is not read past its end.
  const std::string name(id->custom.s, strnlen(id->custom.s, sizeof(id->custom.s)));
  return backend.registry->find(name, type == ma_device_type_capture, record);
}

ma_result onContextGetDeviceInfo(ma_context* context, ma_device_type type, const ma_device_id* id,
                                 ma_device_info* info) {
  BackendState& backend = state(context);
  // No round trip here: the answer is what the registry knows at this moment.
  PipeWireConnection::Lock held(*backend.connection);
  DeviceRecord record;
  if (!findRecord(backend, type, id, record)) return MA_NO_DEVICE;
  fillInfo(record, *info);
  return MA_SUCCESS;
}

ma_result onDeviceInit(ma_device* device, const ma_device_config* config,
                       ma_device_descriptor* playback, ma_device_descriptor* capture) {
  // Duplex and loopback are refused, so exactly one of the two descriptors is used below.
  if (config->deviceType != ma_device_type_capture &&
      config->deviceType != ma_device_type_playback) {
    return MA_DEVICE_TYPE_NOT_SUPPORTED;
  }
  const bool isCapture = config->deviceType == ma_device_type_capture;
  ma_device_descriptor* descriptor = isCapture ? capture : playback;
  BackendState& backend = state(device->pContext);
  PipeWireConnection::Lock held(*backend.connection);
  if (backend.connection->broken()) return MA_DEVICE_NOT_INITIALIZED;
  DeviceRecord record;
  if (!findRecord(backend, config->deviceType, descriptor->pDeviceID, record)) {
    return MA_NO_DEVICE;
  }
  auto stream =
      std::make_unique<DeviceStream>(*backend.connection, held, device, record, kServerStepLimit);
  // On failure the stream is destroyed before `held`, so still under the lock.
  if (!stream->ok()) return backend.connection->broken() ? MA_DEVICE_NOT_INITIALIZED : MA_TIMEOUT;
  // miniaudio reads these back as the device's real format and converts to what the application
  // asked for.
  descriptor->format = ma_format_f32;
  descriptor->channels = stream->channels();
  descriptor->sampleRate = kStreamRate;
  stream->channelMap(descriptor->channelMap);
  descriptor->periodSizeInFrames = kNodeLatencyFrames;
  descriptor->periodCount = 2;
  // From here on node, link and break events can reach the stream, since they look only in this
  // map.
  backend.streams[device] = std::move(stream);
  return MA_SUCCESS;
}

ma_result onDeviceUninit(ma_device* device) {
  BackendState& backend = state(device->pContext);
  std::unique_ptr<DeviceStream> stream;
  PipeWireConnection::Lock held(*backend.connection);
  const auto found = backend.streams.find(device);
  if (found == backend.streams.end()) return MA_SUCCESS;
  stream = std::move(found->second);
  backend.streams.erase(found);
  // Explicit because `stream` was declared before `held` and would otherwise outlive the lock.
  stream.reset();
  return MA_SUCCESS;
}

ma_result onDeviceStart(ma_device* device) {
  BackendState& backend = state(device->pContext);
  PipeWireConnection::Lock held(*backend.connection);
  DeviceStream* stream = backend.stream(device);
  if (stream == nullptr || !stream->setActive(true)) return MA_DEVICE_NOT_STARTED;
  return MA_SUCCESS;
}

ma_result onDeviceStop(ma_device* device) {
  BackendState& backend = state(device->pContext);
  PipeWireConnection::Lock held(*backend.connection);
  DeviceStream* stream = backend.stream(device);
  if (stream != nullptr) stream->setActive(false);
  return MA_SUCCESS;
}

}  // namespace

// Callbacks not set stay null. Without read, write or data loop callbacks, miniaudio runs no
// worker thread of its own and leaves delivering audio to the backend.
ma_backend_callbacks pipewireDeviceCallbacks() {
  ma_backend_callbacks callbacks{};
  callbacks.onContextInit = onContextInit;
  callbacks.onContextUninit = onContextUninit;
  callbacks.onContextEnumerateDevices = onContextEnumerateDevices;
  callbacks.onContextGetDeviceInfo = onContextGetDeviceInfo;
  callbacks.onDeviceInit = onDeviceInit;
  callbacks.onDeviceUninit = onDeviceUninit;
  callbacks.onDeviceStart = onDeviceStart;
  callbacks.onDeviceStop = onDeviceStop;
  return callbacks;
}

}  // namespace orvel::platform
