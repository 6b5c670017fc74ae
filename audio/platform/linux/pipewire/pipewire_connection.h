// One connection to a PipeWire daemon over its own protocol: one pw_thread_loop (the loop
// thread every event and callback of the connection runs on), one pw_context over it and one
// pw_core, the connection itself. Whatever uses the daemon (a registry, streams, proxies)
// lives on this one connection and is made, used and destroyed with the loop lock held.
//
// Every wait on the daemon is bounded: connecting, a round trip and any wait for a condition
// take a limit, and a daemon that has not answered by then is taken as frozen. A connection
// that breaks (the daemon died or restarted, or it refused the client) stays broken; its
// users are told on the loop thread and the owner makes a new connection for new work.
//
// Where the daemon is found is the client library's business: it reads PIPEWIRE_REMOTE (the
// socket's name, "pipewire-0" by default) and looks for it in PIPEWIRE_RUNTIME_DIR, else
// XDG_RUNTIME_DIR. This code reads no variable of its own.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace orvel::platform {

class PipeWireConnection {
 public:
  // Connects to the daemon the client library finds and waits, at most `limit`, for its
  // answer to a first round trip. nullptr when there is no daemon, it refused the
  // connection, or it did not answer in time. `applicationName` names this client to the
  // daemon (application.name).
  static std::unique_ptr<PipeWireConnection> connect(std::chrono::milliseconds limit,
                                                     const char* applicationName = "orvel-audio");

  // Disconnects, stops the loop thread and frees everything; call it without the loop lock
  // held and after every object made on the connection (streams, registries, proxies) was
  // destroyed. It never waits for the daemon: disconnecting only closes the socket (nothing
  // is sent or awaited), and stopping the loop joins a thread that never blocks, since the
  // loop only polls and runs callbacks that promise not to block (see addBreakListener). A
  // frozen daemon is left with a closed socket it notices when it runs again.
  ~PipeWireConnection();

  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  // The loop lock, held while it lives. Recursive; the loop thread's callbacks already run
  // with it held, so taking it there again is harmless (but never wait() there).
  class Lock {
   public:
    explicit Lock(PipeWireConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  pw_thread_loop* threadLoop() const { return loop_; }
  pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  pw_context* context() const { return context_; }
  pw_core* core() const { return core_; }

  // True once the connection broke: the library reported on the core that the socket is gone
  // (EPIPE when the daemon died or hung up; also ECONNRESET, ECONNREFUSED, ENOTCONN,
  // ESHUTDOWN, EIO). Other errors on the core (ENOENT for an object the daemon already
  // destroyed, for instance) leave it working. Any thread, with or without the lock.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // The error the connection broke with (a negative errno), 0 while it works.
  int brokenError() const { return brokenError_.load(std::memory_order_acquire); }

  // Asks the daemon for a round trip (a core sync) and waits, at most `limit`, for its
  // answer: every event the daemon sent before it (registry globals, stream states) has then
  // been dispatched. Hold the lock (once) on a thread other than the loop's. False when the
  // daemon did not answer in time or the connection broke.
  bool roundTrip(const Lock& held, std::chrono::milliseconds limit);

  // Waits with the lock held (once, not on the loop thread) until `condition` holds, the
  // connection breaks or `limit` has passed, whichever comes first; returns the condition's
  // last answer. `condition` is asked with the lock held, first at once and again every time
  // the loop thread calls signal() (or the connection breaks).
  template <class Condition>
  bool waitUntil(const Lock& held, std::chrono::milliseconds limit, Condition&& condition);

  // Wakes every waitUntil() and roundTrip(), from a callback on the loop thread (or any
  // thread holding the lock). What users call when something a waiter may wait for changed.
  void signal() { pw_thread_loop_signal(loop_, false); }

  // Called on the loop thread, with the lock held, once, when the connection breaks, with the
  // error it broke with (a negative errno, e.g. -EPIPE when the daemon died). A listener must
  // not block or wait; it may tell a device (a stopped notification) and signal(). Add and
  // remove listeners with the lock held; a listener added to a connection that already broke
  // is never called, so check broken() under the same lock. Returns a token for removal.
  using BreakListener = std::function<void(int error)>;
  std::uint64_t addBreakListener(BreakListener listener);
  // Called on the loop thread, with the lock held, for every error event of the core: `id` is
  // the proxy the error is about (PW_ID_CORE for the connection itself),
  // `seq` the sequence number of the request that caused it, `error` a negative errno; the
  // connection breaks only on the errors broken() names. Same rules as break listeners.
  using ErrorListener = std::function<void(std::uint32_t id, int seq, int error)>;
  std::uint64_t addErrorListener(ErrorListener listener);
  // Removes a break or error listener; with the lock held. An unknown token is ignored.
  void removeListener(std::uint64_t token);

 private:
  PipeWireConnection() = default;
  bool open(std::chrono::milliseconds limit, const char* applicationName);
  bool timedWait(const timespec& deadline);
  timespec deadlineAfter(std::chrono::milliseconds limit) const;

  static void onCoreDone(void* self, std::uint32_t id, int seq);
  static void onCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);
  static void onCoreInfo(void* self, const pw_core_info* info);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  bool listening_ = false;
  bool started_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<int> brokenError_{0};
  // Sequence numbers of round trips waited for, and of those answered; under the lock.
  std::set<int> awaited_;
  std::set<int> answered_;
  struct Listener {
    std::uint64_t token;
    BreakListener onBreak;
    ErrorListener onError;
  };
  std::vector<Listener> listeners_;
  std::uint64_t nextToken_ = 1;
};

template <class Condition>
bool PipeWireConnection::waitUntil(const Lock&, std::chrono::milliseconds limit,
                                   Condition&& condition) {
  const timespec deadline = deadlineAfter(limit);
  for (;;) {
    if (condition()) return true;
    if (broken() || !timedWait(deadline)) return condition();
  }
}

}  // namespace orvel::platform
