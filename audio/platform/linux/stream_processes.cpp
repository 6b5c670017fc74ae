/*
 * Answers process questions from the streams of the last list query, so ids and pids agree until
 * the next query, and makes random UUIDs.
 */
#include "stream_processes.h"

#include <algorithm>
#include <random>

#include "proc_parent.h"

namespace orvel {

// Writes whole ids only: with room for three and five streams listed, the first three are copied.
void StreamProcesses::copyIds(std::uint32_t& byteSize, AudioObject* ids) const {
  const std::size_t count = std::min<std::size_t>(byteSize / sizeof(AudioObject), streams_.size());
  for (std::size_t i = 0; i < count; ++i) ids[i] = streams_[i].first;
  byteSize = static_cast<std::uint32_t>(count * sizeof(AudioObject));
}

// On a miss, pid is left untouched.
bool StreamProcesses::pid(AudioObject stream, std::int32_t& pid) const {
  for (const Entry& entry : streams_) {
    if (entry.first == stream) {
      pid = entry.second;
      return true;
    }
  }
  return false;
}

AudioStatus StreamListPlatform::processObjectList(std::uint32_t& byteSize, AudioObject* ids) {
  streams_.copyIds(byteSize, ids);
  return 0;
}

AudioStatus StreamListPlatform::processPid(AudioObject process, std::int32_t& pid) {
  return streams_.pid(process, pid) ? 0 : unknownStream_;
}

bool StreamListPlatform::parentPid(std::int32_t pid, std::int32_t& parent) {
  return procParentPid(pid, parent);
}

std::string StreamListPlatform::newUuid() {
  return randomUuid();
}

// The fixed 4 and 8 mark the UUID's version and variant; the 30 x places each get a random hex
// digit, 120 bits in all.
std::string randomUuid() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string text = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
  for (char& c : text)
    if (c == 'x') c = "0123456789ABCDEF"[digit(random)];
  return text;
}

}  // namespace orvel
