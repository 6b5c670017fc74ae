#include "realtime_watch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEL_WATCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEL_WATCH_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ORVEL_WATCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEL_WATCH_TSAN 1
#endif
#endif

namespace {

// A flag, not a depth: when scopes nest, the end of the inner one unmarks the thread.
thread_local bool marked = false;
std::atomic<bool (*)()> extraPredicate{nullptr};
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

bool realtime() {
  if (marked) return true;
  const auto predicate = extraPredicate.load(std::memory_order_relaxed);
  // The predicate runs inside the counted calls, so it must neither allocate nor lock: on an
  // unmarked thread that would call it again without end.
  return predicate != nullptr && predicate();
}

void countAllocation() {
  if (realtime()) allocations.fetch_add(1);
}

}  // namespace

#if defined(ORVEL_WATCH_SANITIZED)
// The sanitizer owns malloc; it reports every allocation, operator new's included, to a hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void onMalloc(const volatile void*, std::size_t) {
  countAllocation();
}
void onFree(const volatile void*) {}

// Before main, while the process has one thread, as the sanitizer asks.
[[maybe_unused]] const int hooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

}  // namespace
#else
// Every allocation, operator new's included, ends in one of these; glibc's own do the work.
extern "C" {
// Called by name rather than through dlsym, which can itself allocate and so re-enter malloc. The
// memory comes from glibc's own heap, so its free, not replaced here, accepts it.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  countAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  countAllocation();
  return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
  countAllocation();
  *pointer = __libc_memalign(alignment, size);
  return *pointer != nullptr ? 0 : ENOMEM;
}
}
#endif

#if !defined(ORVEL_WATCH_TSAN)
// Each lock function counts, then hands over to the next definition (the C library's).
#define ORVEL_COUNTED_LOCK(name, type)                                                  \
  extern "C" int name(type* lock) {                                                     \
    static const auto next = reinterpret_cast<int (*)(type*)>(dlsym(RTLD_NEXT, #name)); \
    if (realtime()) locks.fetch_add(1);                                                 \
    return next(lock);                                                                  \
  }
// Each wrapper looks its target up once, on its first call; RTLD_NEXT skips this definition, which
// would otherwise call itself. Attempts are counted, so a trylock that fails adds one too.
ORVEL_COUNTED_LOCK(pthread_mutex_lock, pthread_mutex_t)
ORVEL_COUNTED_LOCK(pthread_mutex_trylock, pthread_mutex_t)
ORVEL_COUNTED_LOCK(pthread_rwlock_rdlock, pthread_rwlock_t)
ORVEL_COUNTED_LOCK(pthread_rwlock_wrlock, pthread_rwlock_t)
ORVEL_COUNTED_LOCK(pthread_spin_lock, pthread_spinlock_t)
ORVEL_COUNTED_LOCK(sem_wait, sem_t)
#undef ORVEL_COUNTED_LOCK
#endif

namespace orvel::test {

bool underThreadSanitizer() {
#if defined(ORVEL_WATCH_TSAN)
  return true;
#else
  return false;
#endif
}

// Without the wrappers the lock count stays 0, so a zero proves nothing there.
bool countsLocks() {
  return !underThreadSanitizer();
}

RealtimeCounts realtimeCounts() noexcept {
  return {allocations.load(), locks.load()};
}

void resetRealtimeCounts() noexcept {
  allocations.store(0);
  locks.store(0);
}

void markInsideCallback(bool inside) noexcept {
  marked = inside;
}

// There is one slot: a later call replaces the earlier predicate, and null leaves only the marks.
void alsoRealtimeWhen(bool (*predicate)()) noexcept {
  extraPredicate.store(predicate);
}

}  // namespace orvel::test
