// The IO block keeps the real-time rules: on the simulated platform's IO thread it allocates
// nothing and takes no lock, and on a thread that the kernel lets make no system call but
// the clock's it runs every one of its paths.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture.h"
#include "realtime_watch.h"
#include "simulated_platform.h"
#include "tap_mixer.h"

namespace orvel {
namespace {

using platform::TapMixer;

// The simulated platform's IO thread runs the blocks: they count as real-time code there.
[[maybe_unused]] const bool ioBlocksWatched =
    (test::alsoRealtimeWhen(&SimulatedPlatform::insideIOBlock), true);

void waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An IO block that does what the rules forbid, on a started simulated device.
void runForbiddenBlock(IOBlock block) {
  SimulatedPlatform platform;
  AudioObject device = 0, tap = 0;
  TapDescription description;
  description.uuid = platform.newUuid();
  ASSERT_EQ(platform.createProcessTap(description, tap), 0);
  AggregateDeviceDescription aggregate;
  aggregate.taps.push_back({description.uuid, true});
  ASSERT_EQ(platform.createAggregateDevice(aggregate, device), 0);
  std::atomic<int> calls{0};
  IOProcHandle proc = nullptr;
  ASSERT_EQ(platform.createIOProc(device, block, &calls, proc), 0);
  ASSERT_EQ(platform.startDevice(device, proc), 0);
  waitFor([&] { return calls.load() >= 3; });
  platform.stopDevice(device, proc);
  platform.destroyIOProc(device, proc);
  platform.destroyAggregateDevice(device);
  platform.destroyProcessTap(tap);
}

TEST(RealTime, WatchSeesAnAllocationAndALockInsideAnIOBlock) {
  test::resetRealtimeCounts();
  runForbiddenBlock([](void* context, const IOBufferList*) {
    // Through a volatile pointer: the compiler may not drop a new/delete pair it can see.
    int* volatile allocated = new int(1);
    delete allocated;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
  });
  EXPECT_GE(test::realtimeCounts().allocations, 3);
  if (test::countsLocks()) {
    EXPECT_GE(test::realtimeCounts().locks, 3);
  }
}

TEST(RealTime, CaptureIOBlockAllocatesNothingAndLocksNothingInAnyOfItsPaths) {
  struct Case {
    const char* name;
    StreamFormat format;
    std::uint32_t period;
  };
  const std::vector<Case> cases = {
      {"interleaved stereo", floatFormat(48000, 2, true), 0},
      {"per-channel 8 channels", floatFormat(96000, 8, false), 0},
      {"every invocation dropped", floatFormat(48000, 2, true), 33000},
  };
  for (const Case& c : cases) {
    SimulatedPlatform platform;
    platform.addProcess({3, 99999, 440, 0.2});
    platform.setFormat(c.format);
    platform.setPeriodFrames(c.period);
    test::resetRealtimeCounts();
    {
      Capture capture(platform);
      ASSERT_EQ(capture.open(getpid()), "") << c.name;
      // Nobody drains the ring, so it fills up and later invocations are dropped.
      waitFor([&] { return capture.callbacks.load() >= (c.period ? 2u : 80u); });
      if (c.period == 0) {
        // The tap changes its layout under the running block: the flag path.
        platform.setFormat(floatFormat(48000, 1, true));
        waitFor([&] { return capture.formatChanged.load(); });
        EXPECT_TRUE(capture.formatChanged.load()) << c.name;
        EXPECT_GT(capture.dropped.load(), 0u) << c.name;
        // Whole invocations (a hundredth of a second each) up to the last that fitted.
        const auto perCall =
            static_cast<std::uint64_t>(c.format.sampleRate / 100) * c.format.channelsPerFrame;
        EXPECT_EQ(capture.ring.size(), 65536u - 65536u % perCall) << c.name;
      } else {
        EXPECT_EQ(capture.dropped.load(), capture.callbacks.load()) << c.name;
      }
    }
    EXPECT_EQ(test::realtimeCounts().allocations, 0) << c.name;
    EXPECT_EQ(test::realtimeCounts().locks, 0) << c.name;
  }
}

#if defined(__x86_64__)

// Shared with the forked child: the number of the first forbidden system call.
struct Verdict {
  std::atomic<long> syscall{-1};
};
Verdict* verdict = nullptr;

// Straight to the kernel: a sanitizer's _exit, or its bookkeeping before any call that
// does not return, would make system calls of its own first.
void exitNow(int status) {
  syscall(SYS_exit_group, status);
}

void onForbiddenSyscall(int, siginfo_t* info, void*) {
  verdict->syscall.store(info->si_syscall);
  exitNow(3);
}

// From here on the calling thread may read the clock and exit, nothing else: any other
// system call raises SIGSYS. ThreadSanitizer's runtime maps memory for its own books at any
// time, so under it memory mapping is let through as well.
bool allowOnlyTheClock() {
  std::vector<unsigned> allowed = {__NR_clock_gettime, __NR_gettimeofday, __NR_exit_group,
                                   __NR_exit};
  if (test::underThreadSanitizer())
    allowed.insert(allowed.end(), {__NR_mmap, __NR_munmap, __NR_madvise, __NR_mprotect});
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const unsigned number : allowed) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `body` in a forked child whose thread may make no system call but the clock's; the
// test fails when it makes one or when `body` does not answer 0.
void expectOnlyTheClock(const std::function<int()>& body) {
  void* shared =
      mmap(nullptr, sizeof(Verdict), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  verdict = new (shared) Verdict;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction action {};
    action.sa_sigaction = onForbiddenSyscall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0 || !allowOnlyTheClock()) exitNow(2);
    exitNow(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ", system call "
                                 << verdict->syscall.load();
  EXPECT_EQ(WEXITSTATUS(status), 0) << "system call " << verdict->syscall.load();
  munmap(shared, sizeof(Verdict));
}

TEST(RealTime, CaptureIOBlockMakesNoSystemCallBeyondTheClock) {
  SimulatedPlatform platform;  // never asked for anything: the Capture is fed by hand
  Capture capture(platform);
  capture.channels = 2;
  std::vector<float> samples(2 * 480, 0.25f);
  std::vector<float> left(480, 0.5f), right(480, -0.5f);
  const IOBuffer interleaved[] = {{2, 480 * 8, samples.data()}};
  const IOBuffer planar[] = {{1, 480 * 4, left.data()}, {1, 480 * 4, right.data()}};
  const IOBuffer wrongChannels[] = {{1, 480 * 4, left.data()}};
  const IOBuffer noData[] = {{2, 480 * 8, nullptr}};
  const std::vector<IOBufferList> lists = {
      {1, interleaved}, {2, planar}, {1, noData}, {0, nullptr}, {1, wrongChannels}};
  expectOnlyTheClock([&] {
    // Enough rounds to fill the ring, so that the drop path runs too.
    for (int round = 0; round < 40; ++round)
      for (const IOBufferList& list : lists) Capture::ioBlock(&capture, &list);
    Capture::ioBlock(&capture, nullptr);
    return capture.dropped.load() > 0 && capture.formatChanged.load() ? 0 : 4;
  });
}

// The mixer's pass with the capture's IO block behind it, through every path: recordings
// placed inside a block, partly late, released and drained, a ring that overflows, and the
// changed device at the end.
TEST(RealTime, MixerPassMakesNoSystemCallBeyondTheClock) {
  SimulatedPlatform platform;
  Capture capture(platform);
  capture.channels = 2;
  TapMixer mixer(480);
  mixer.attach(&Capture::ioBlock, &capture);
  const std::vector<float> samples(2 * 4800, 0.25f);
  // The slots are allocated here, on the producer's side, before the watch begins.
  const int placed = mixer.claim(100);
  const int late = mixer.claim(0);
  const int released = mixer.claim(960);
  expectOnlyTheClock([&] {
    for (int round = 0; round < 100; ++round) {
      mixer.push(placed, samples.data(), 480);
      if (round % 3 == 0) mixer.push(late, samples.data(), 1440);
      mixer.advanceClock(480);
      mixer.mixAvailable();
    }
    mixer.push(released, samples.data(), 4800);
    mixer.release(released);
    mixer.advanceClock(48000);
    mixer.mixAvailable();
    mixer.deviceChanged();
    mixer.mixAvailable();
    return mixer.blocks() > 100 && capture.dropped.load() > 0 && capture.formatChanged.load() ? 0
                                                                                              : 4;
  });
}

#endif

}  // namespace
}  // namespace orvel
