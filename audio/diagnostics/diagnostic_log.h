// An opt-in diagnostic log for the developers of the parent application: what the process
// learnt of the sound server and its devices, one line per event, in the file that the
// ORVEL_AUDIO_LOG environment variable names. Off by default; then no file is opened and each
// call site costs one relaxed atomic load. Never standard output or standard error, which
// belong to the parent, and never called from a real-time callback (it formats and writes).
#pragma once

#include <atomic>

namespace orvel::diagnostics {

// The log's descriptor, or -1 while the log is off. Set once, before any thread starts.
inline std::atomic<int> logFd{-1};

inline bool on() noexcept {
  return logFd.load(std::memory_order_relaxed) >= 0;
}

// Opens the file that ORVEL_AUDIO_LOG names for appending, when the variable is set and not
// empty; opens nothing otherwise, and stays off when the file cannot be opened. Call it on
// the initial thread before any other thread starts.
void openFromEnvironment() noexcept;

// Appends "<monotonic seconds> <topic>: <text>" as one line written at once, control
// characters replaced, long texts cut. Not real-time safe.
void write(const char* topic, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// A C string from a library for a log line: "?" where it gave none.
inline const char* orUnknown(const char* text) noexcept {
  return text != nullptr ? text : "?";
}

// Closes the log (tests that open it in their own process).
void close() noexcept;

}  // namespace orvel::diagnostics

// One line in the log, its arguments evaluated only while the log is on.
#define ORVEL_LOG(topic, ...)                                                        \
  do {                                                                               \
    if (::orvel::diagnostics::on()) ::orvel::diagnostics::write(topic, __VA_ARGS__); \
  } while (0)
