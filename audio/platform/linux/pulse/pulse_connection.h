// One connection to a PulseAudio-protocol server (PulseAudio, or pipewire-pulse) on a
// PulseLoop, with every wait for the server bounded: connecting, and each operation asked of
// it. A server that accepted the connection and then froze answers nothing; every wait then
// ends at its deadline, and what was asked is cancelled, so no callback runs after its waiter
// has gone.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <atomic>
#include <memory>

#include "pulse_loop.h"

namespace orvel::platform {

class PulseConnection {
 public:
  using Clock = PulseLoop::Clock;

  // Connects to the server the client library's own settings name (never spawning one) and
  // waits until `deadline` for it to be ready. nullptr, with `error` set to a PA_ERR_* code,
  // when it refused, failed or did not answer in time.
  static std::unique_ptr<PulseConnection> connect(PulseLoop& loop, const char* clientName,
                                                  Clock::time_point deadline, int& error);
  // Disconnects without waiting for the server.
  ~PulseConnection();
  // Disconnects now, without waiting for the server, for an owner that holds the loop's lock
  // (`held`) while it closes what lives on the connection; the destructor then does nothing.
  void close(PulseLoop::Lock& held);
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  PulseLoop& loop() { return loop_; }
  // Used only under the loop's lock or on its thread.
  pa_context* context() { return context_; }
  // False once the connection failed or the server closed it (it died or restarted).
  bool connected() const { return connected_.load(); }

  // With the loop's lock `held`: waits until `operation` completed, the connection failed or
  // `deadline` passed, and cancels it unless it completed; takes the reference. 0, or a PA_ERR_*
  // code (PA_ERR_TIMEOUT when the server did not answer in time). A null operation is libpulse
  // refusing to send it: the connection's error.
  int awaitOperation(PulseLoop::Lock& held, pa_operation* operation, Clock::time_point deadline);

 private:
  PulseConnection(PulseLoop& loop, pa_context* context) : loop_(loop), context_(context) {}
  static void stateChanged(pa_context* context, void* self);
  int failure() const;

  PulseLoop& loop_;
  pa_context* context_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
};

// Whether a context or stream state is final.
bool ended(pa_context_state_t state);
bool ended(pa_stream_state_t state);
// Drops a stream's callbacks, disconnects and releases it; under the loop's lock.
void closeStream(pa_stream*& stream);
// Drops a context's callbacks, disconnects and releases it; under the loop's lock.
void closeContext(pa_context*& context);

// From a recording's read callback: hands `take(data, bytes)` each fragment the stream holds
// (data null for a hole), `readable` bytes as the callback was told, and drops it. Counting
// that down instead of asking the stream again saves libpulse's calls, each of which is a
// system call of its own (its check for a fork).
template <class Take>
void takeRecorded(pa_stream* stream, std::size_t readable, Take&& take) {
  while (readable > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    readable = bytes < readable ? readable - bytes : 0;
    take(data, bytes);
    pa_stream_drop(stream);
  }
}

}  // namespace orvel::platform
