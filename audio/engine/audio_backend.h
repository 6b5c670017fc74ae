#pragma once

#include <miniaudio.h>

#include <chrono>
#include <functional>
#include <memory>

namespace orvel {

// What a wait watches a descriptor for.
enum class Readiness { readable, writable };

// Which of miniaudio's backends the engine's context is created over. Production uses
// platformAudioBackend(); tests may hand in a custom backend of their own.
struct AudioBackend {
  ma_backend backend = ma_backend_null;
  // Used only when backend is ma_backend_custom.
  ma_backend_callbacks custom{};
  void* customUserData = nullptr;
  // Set by a backend whose devices' callbacks run on the threads that wait for them instead
  // of a thread of its own: sleeps until `fd` (unless negative) has the readiness asked for,
  // `done()` holds or `deadline` passed, running the context's callbacks meanwhile. When
  // `interrupt` is given, it is asked each time the thread wakes, before the callbacks that
  // woke it run: the wait ends there, leaving them to the next wait, when it holds. False,
  // without waiting, when the context's callbacks run on a thread of their own after all.
  using WaitForCallbacks = bool (*)(ma_context* context, int fd, Readiness readiness,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& done,
                                    const std::function<bool()>* interrupt);
  WaitForCallbacks waitForCallbacks = nullptr;
};

// The platform's own: Core Audio on macOS; on Linux a backend of the platform layer's, over
// whichever sound-server protocol answers (see audio/platform/). The library defaults apply
// to everything else, so nothing outside the build chooses the backend.
AudioBackend platformAudioBackend();

// A library context, owned jointly by the engine and by every device opened on it: a device
// that is still being opened or closed on a thread of its own keeps the context it uses alive
// after the engine moved on to a new one. The last owner uninitialises it.
using SharedContext = std::shared_ptr<ma_context>;

// A new context over `backend`; nullptr when the library cannot create one. Over a sound
// server this connects to it and waits, for a bounded time, for its answer. A context whose
// connection broke fails every enumeration from then on, and a new one has to be created.
SharedContext createContext(const AudioBackend& backend);

}  // namespace orvel
