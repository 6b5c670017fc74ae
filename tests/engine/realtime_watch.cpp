/*
 * Counts the heap allocations and mutex locks that a thread makes while it is marked as being
 * inside a callback. The allocation operators and `pthread_mutex_lock` are replaced for the whole
 * program, and the replacements add to shared totals when the calling thread's mark is set. Under
 * ThreadSanitizer a malloc hook does the allocation count and locks are not counted. A test resets
 * the totals, lets marked code run, then reads them.
 */
#include "realtime_watch.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define ORVEL_WATCH_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The inner test stands on its own line because a compiler without `__has_feature` could not parse
// the call.
#define ORVEL_WATCH_UNDER_TSAN 1
#endif
#endif

namespace {

// One mark per thread, so allocations made meanwhile by other threads are not counted.
thread_local bool insideCallback = false;
// Constant-initialised, so the count is usable by allocations that run before main.
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

}  // namespace

#if defined(ORVEL_WATCH_UNDER_TSAN)
// ThreadSanitizer links its own allocation functions whole; it reports every allocation,
// operator new's included, to a hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void onMalloc(const volatile void*, std::size_t) {
  if (insideCallback) allocations.fetch_add(1);
}
// The installer takes a pair of hooks; frees are not counted.
void onFree(const volatile void*) {}

// Before main, while the process has one thread.
[[maybe_unused]] const int hooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

}  // namespace

#else
namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  if (insideCallback) allocations.fetch_add(1);
  // `operator new` must return a non-null pointer even for size 0, whereas malloc(0) may return
  // null and would look like a failure.
  if (size == 0) size = 1;
  void* p = nullptr;
  // An alignment of 0 stands for the default and takes this branch. Memory from either branch can
  // be released with `free`, which is why every delete below does just that.
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    // After an error the pointer's content is not to be relied on, so null is set explicitly.
    p = nullptr;
  }
  return p;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form is replaced, so that no allocation escapes the count.
// Kept out of line: inlined into a caller, GCC pairs the malloc with a delete and warns.
__attribute__((noinline)) void* operator new(std::size_t size) {
  return allocateOrThrow(size, 0);
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
  return allocateOrThrow(size, 0);
}
// The nothrow forms report failure as null, so they bypass the throwing helper.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
__attribute__((noinline)) void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
__attribute__((noinline)) void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
__attribute__((noinline)) void* operator new(std::size_t size, std::align_val_t alignment,
                                             const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
__attribute__((noinline)) void* operator new[](std::size_t size, std::align_val_t alignment,
                                               const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t,
                                               const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t,
                                                 const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

#endif

#if !defined(ORVEL_WATCH_UNDER_TSAN)
namespace {

using LockFunction = int (*)(pthread_mutex_t*);

// The C library's own function, looked up on first use.
LockFunction libraryLock() {
  // Constant initialisation needs no guard, so the first call takes no hidden lock. Threads racing
  // here store the same address.
  static std::atomic<LockFunction> library{nullptr};
  LockFunction found = library.load();
  if (found == nullptr) {
    // `RTLD_NEXT` skips this program's own definition; finding that one would recurse without end.
    void* symbol = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    // Copies the bytes because a cast from an object pointer to a function pointer is only
    // conditionally supported in C++.
    std::memcpy(&found, &symbol, sizeof(found));
    library.store(found);
  }
  return found;
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  // Counted before the lock is taken, so an uncontended lock counts as much as one that waits.
  if (insideCallback) locks.fetch_add(1);
  return libraryLock()(mutex);
}
#endif

namespace orvel::testing {

// Lets a test tell a lock count of zero that means something from one that was never measured.
bool countsLocks() {
#if defined(ORVEL_WATCH_UNDER_TSAN)
  return false;
#else
  return true;
#endif
}

// Must be called on the thread that runs the callback. It is a plain flag, not a depth, so the
// first `false` ends the marking even after two `true` calls.
void markInsideCallback(bool inside) noexcept {
  insideCallback = inside;
}

RealtimeCounts realtimeCounts() noexcept {
  // Two separate loads: the pair is consistent only while no marked thread is running.
  return {allocations.load(), locks.load()};
}

void resetRealtimeCounts() noexcept {
  allocations.store(0);
  locks.store(0);
}

}  // namespace orvel::testing
