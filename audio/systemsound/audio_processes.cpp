#include "audio_processes.h"

#include <algorithm>

namespace orvel {
namespace {

constexpr int kMaxAncestorSteps = 31;

}  // namespace

bool descendsFrom(SystemSoundPlatform& platform, std::int32_t pid, int root) {
  std::int32_t current = pid;
  for (int steps = 0;; ++steps) {
    if (current == root) return true;
    std::int32_t parent = 0;
    if (!platform.parentPid(current, parent)) return false;
    current = parent;
    // Reaching the kernel or init means the chain left the tree (e.g. re-parented orphans).
    if (current < 2) return false;
    if (steps >= kMaxAncestorSteps) return false;
  }
}

std::vector<AudioObject> orvelAudioProcesses(SystemSoundPlatform& platform, int root) {
  std::vector<AudioObject> result;
  if (root <= 1) return result;

  std::uint32_t byteSize = 0;
  if (platform.processObjectListSize(byteSize) != 0 || byteSize == 0) return result;
  std::vector<AudioObject> objects(byteSize / sizeof(AudioObject), 0);
  if (platform.processObjectList(byteSize, objects.data()) != 0) return result;
  // The list may have changed between the two queries; keep only what was delivered.
  objects.resize(std::min<std::size_t>(objects.size(), byteSize / sizeof(AudioObject)));

  for (const AudioObject object : objects) {
    std::int32_t pid = 0;
    if (platform.processPid(object, pid) != 0 || pid < 2) continue;
    if (descendsFrom(platform, pid, root)) result.push_back(object);
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

}  // namespace orvel
