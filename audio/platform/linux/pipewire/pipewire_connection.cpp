#include "pipewire_connection.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "diagnostic_log.h"

namespace orvel::platform {

namespace {

std::once_flag libraryReady;

// The client library's configuration for clients that run a real-time data thread (what
// PipeWire's own players use): the real-time module gives the data thread its priority when
// the desktop allows it. Its log level is 0, so the library writes nothing to standard error.
constexpr const char* kClientConfig = "client-rt.conf";

// The errors the library reports on the core when the socket itself is gone: the daemon died,
// restarted or hung up on this client. The daemon also reports errors on the core that leave
// the connection working, e.g. ENOENT for a message about an object it already destroyed
// (which it does to a stream whose node the session manager removed).
bool lostConnection(int res) {
  switch (-res) {
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EIO:
      return true;
    default:
      return false;
  }
}

}  // namespace

PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.loop_) {
  pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
  pw_thread_loop_unlock(loop_);
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(std::chrono::milliseconds limit,
                                                                const char* applicationName) {
  std::call_once(libraryReady, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection());
  if (!connection->open(limit, applicationName)) return nullptr;
  return connection;
}

bool PipeWireConnection::open(std::chrono::milliseconds limit, const char* applicationName) {
  loop_ = pw_thread_loop_new("orvel-pipewire", nullptr);
  if (loop_ == nullptr) return false;
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, kClientConfig, PW_KEY_APP_NAME,
                                              applicationName, nullptr),
                            0);
  if (context_ == nullptr) return false;
  if (pw_thread_loop_start(loop_) != 0) return false;
  started_ = true;

  Lock held(*this);
  // Connecting to a local socket does not wait for the daemon: the kernel queues the
  // connection even while the daemon is frozen. Only the round trip below waits for it.
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    ORVEL_LOG("pipewire", "cannot connect to the daemon: %s", std::strerror(errno));
    return false;
  }
  static const pw_core_events events = [] {
    pw_core_events table{};
    table.version = PW_VERSION_CORE_EVENTS;
    table.done = onCoreDone;
    table.error = onCoreError;
    table.info = onCoreInfo;
    return table;
  }();
  pw_core_add_listener(core_, &coreListener_, &events, this);
  listening_ = true;
  if (roundTrip(held, limit)) return true;
  ORVEL_LOG("pipewire", "the daemon did not answer a round trip within %lld ms",
            static_cast<long long>(limit.count()));
  return false;
}

PipeWireConnection::~PipeWireConnection() {
  if (loop_ == nullptr) return;
  if (started_) {
    {
      Lock held(*this);
      if (listening_) spa_hook_remove(&coreListener_);
      // Only closes the socket and frees the proxies; nothing is sent or awaited.
      if (core_ != nullptr) pw_core_disconnect(core_);
      core_ = nullptr;
    }
    // The loop thread only polls and runs callbacks that never block, so this join is short
    // whatever the daemon does.
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

timespec PipeWireConnection::deadlineAfter(std::chrono::milliseconds limit) const {
  timespec deadline{};
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  pw_thread_loop_get_time(loop_, &deadline, nanoseconds < 0 ? 0 : nanoseconds);
  return deadline;
}

bool PipeWireConnection::timedWait(const timespec& deadline) {
  return pw_thread_loop_timed_wait_full(loop_, const_cast<timespec*>(&deadline)) != -ETIMEDOUT;
}

bool PipeWireConnection::roundTrip(const Lock& held, std::chrono::milliseconds limit) {
  if (broken() || core_ == nullptr) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return false;
  awaited_.insert(seq);
  const bool answered = waitUntil(held, limit, [&] { return answered_.count(seq) != 0; });
  awaited_.erase(seq);
  answered_.erase(seq);
  return answered && !broken();
}

std::uint64_t PipeWireConnection::addBreakListener(BreakListener listener) {
  const std::uint64_t token = nextToken_++;
  listeners_.push_back({token, std::move(listener), nullptr});
  return token;
}

std::uint64_t PipeWireConnection::addErrorListener(ErrorListener listener) {
  const std::uint64_t token = nextToken_++;
  listeners_.push_back({token, nullptr, std::move(listener)});
  return token;
}

void PipeWireConnection::removeListener(std::uint64_t token) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->token == token) {
      listeners_.erase(it);
      return;
    }
  }
}

void PipeWireConnection::onCoreDone(void* self, std::uint32_t id, int seq) {
  auto& connection = *static_cast<PipeWireConnection*>(self);
  if (id != PW_ID_CORE || connection.awaited_.count(seq) == 0) return;
  connection.answered_.insert(seq);
  connection.signal();
}

// On the loop thread, once the connection is made.
void PipeWireConnection::onCoreInfo(void*, const pw_core_info* info) {
  ORVEL_LOG("pipewire", "daemon %s, version %s; client library %s",
            info->name != nullptr ? info->name : "?",
            info->version != nullptr ? info->version : "?", pw_get_library_version());
}

void PipeWireConnection::onCoreError(void* self, std::uint32_t id, int seq, int res,
                                     const char* message) {
  auto& connection = *static_cast<PipeWireConnection*>(self);
  ORVEL_LOG("pipewire", "error on object %u: %s (%s)", id, message != nullptr ? message : "",
            spa_strerror(res));
  const bool breaks = id == PW_ID_CORE && lostConnection(res) && !connection.broken();
  if (breaks) {
    connection.brokenError_.store(res < 0 ? res : -EPIPE, std::memory_order_release);
    connection.broken_.store(true, std::memory_order_release);
  }
  // A listener may remove itself or others while it is told, so the list is walked as it
  // was when the error came.
  const std::vector<Listener> told = connection.listeners_;
  for (const Listener& listener : told) {
    if (listener.onError) listener.onError(id, seq, res);
    if (breaks && listener.onBreak) listener.onBreak(res);
  }
  connection.signal();
}

}  // namespace orvel::platform
