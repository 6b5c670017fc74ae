/*
 * Opens, watches and closes a connection to the sound server, and waits for operations on it
 * within a deadline. libpulse's callbacks signal the loop, so that a wait in connect() or
 * awaitOperation() can test its condition again. The flags connected_ and ended_ carry the
 * context's state from stateChanged() to those waits. Calls into libpulse from outside its
 * callbacks are made with the loop's lock held.
 */
#include "pulse_connection.h"

#include <pulse/error.h>
#include <pulse/subscribe.h>

#include "diagnostic_log.h"

namespace orvel::platform {

namespace {

void operationChanged(pa_operation*, void* loop) {
  static_cast<PulseLoop*>(loop)->signal();
}

}  // namespace

bool ended(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool ended(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

void closeStream(pa_stream*& stream) {
  if (stream == nullptr) return;
  // Callbacks go first, so disconnecting cannot call into an owner that is being torn down.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

void closeContext(pa_context*& context) {
  if (context == nullptr) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  context = nullptr;
}

std::unique_ptr<PulseConnection> PulseConnection::connect(PulseLoop& loop, const char* clientName,
                                                          Clock::time_point deadline, int& error) {
  auto held = loop.lock();
  pa_context* context = pa_context_new(loop.api(), clientName);
  if (context == nullptr) {
    error = PA_ERR_INTERNAL;
    return nullptr;
  }
  // The object owns the context from here, so each failure below is cleaned up by its destructor.
  std::unique_ptr<PulseConnection> connection(new PulseConnection(loop, context));
  PulseConnection& made = *connection;
  pa_context_set_state_callback(context, &PulseConnection::stateChanged, &made);
  // An ended state satisfies the wait below too, so a refusal returns before the deadline.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = made.failure();
  } else if (!loop.waitUntil(held, deadline,
                             [&made] { return made.connected() || made.ended_.load(); })) {
    error = PA_ERR_TIMEOUT;
  } else {
    error = made.connected() ? 0 : made.failure();
  }
  // The connection's destructor takes the lock itself.
  held.unlock();
  if (error != 0) connection.reset();
  return connection;
}

PulseConnection::~PulseConnection() {
  if (context_ == nullptr) return;
  auto held = loop_.lock();
  close(held);
}

void PulseConnection::close(PulseLoop::Lock&) {
  closeContext(context_);
  // The state callback is already dropped, so the flags are set here by hand.
  connected_.store(false);
  ended_.store(true);
}

void PulseConnection::stateChanged(pa_context* context, void* self) {
  auto& connection = *static_cast<PulseConnection*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED) {
    ORVEL_LOG("pulse", "connection to %s failed: %s",
              diagnostics::orUnknown(pa_context_get_server(context)),
              pa_strerror(pa_context_errno(context)));
  } else if (state == PA_CONTEXT_READY) {
    ORVEL_LOG("pulse", "connected to %s, protocol version %u",
              diagnostics::orUnknown(pa_context_get_server(context)),
              pa_context_get_server_protocol_version(context));
  }
  // The flags change before the signal, so a woken waiter finds the new state.
  if (state == PA_CONTEXT_READY) connection.connected_.store(true);
  if (ended(state)) {
    connection.connected_.store(false);
    connection.ended_.store(true);
  }
  connection.loop_.signal();
}

// Does not return 0, which callers read as success: a missing context or an unset error becomes
// PA_ERR_UNKNOWN.
int PulseConnection::failure() const {
  const int error = context_ != nullptr ? pa_context_errno(context_) : 0;
  return error != 0 ? error : PA_ERR_UNKNOWN;
}

int PulseConnection::awaitOperation(PulseLoop::Lock& held, pa_operation* operation,
                                    Clock::time_point deadline) {
  if (operation == nullptr) return failure();
  pa_operation_set_state_callback(operation, &operationChanged, &loop_);
  // A lost connection ends the wait too, as the answer can no longer come.
  loop_.waitUntil(held, deadline, [this, operation] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !connected();
  });
  const pa_operation_state_t state = pa_operation_get_state(operation);
  // `state` was read before the cancel, so it still says RUNNING afterwards and the last line can
  // tell a timeout from an operation that ended by itself.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  if (state == PA_OPERATION_DONE) return 0;
  // Checked before the timeout, so a dead connection is reported with its own error.
  if (!connected()) return failure();
  return state == PA_OPERATION_RUNNING ? PA_ERR_TIMEOUT : failure();
}

}  // namespace orvel::platform
