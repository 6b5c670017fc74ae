#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "system_sound_platform.h"

namespace orvel {

// What a sound server's platform answers the process-object questions from between two list
// queries: the playback streams of the last query, each with its process id.
class StreamProcesses {
 public:
  using Entry = std::pair<AudioObject, std::int32_t>;

  void assign(std::vector<Entry> streams) { streams_ = std::move(streams); }
  void clear() { streams_.clear(); }
  std::uint32_t byteSize() const {
    return static_cast<std::uint32_t>(streams_.size() * sizeof(AudioObject));
  }
  // As many ids as `byteSize` holds; byteSize becomes the bytes written.
  void copyIds(std::uint32_t& byteSize, AudioObject* ids) const;
  // False for a stream the last query did not list.
  bool pid(AudioObject stream, std::int32_t& pid) const;

 private:
  std::vector<Entry> streams_;
};

// What both Linux system-sound platforms answer the process-object questions with: the streams
// of their last list query (which each platform makes in its own processObjectListSize), the
// parents from /proc and random UUIDs. `unknownStream` is the status of a stream the last query
// did not list, in the platform's own codes.
class StreamListPlatform : public SystemSoundPlatform {
 public:
  AudioStatus processObjectList(std::uint32_t& byteSize, AudioObject* ids) final;
  AudioStatus processPid(AudioObject process, std::int32_t& pid) final;
  bool parentPid(std::int32_t pid, std::int32_t& parent) final;
  std::string newUuid() final;

 protected:
  explicit StreamListPlatform(AudioStatus unknownStream) : unknownStream_(unknownStream) {}

  StreamProcesses streams_;  // the last list query

 private:
  const AudioStatus unknownStream_;
};

// A new random version-4 UUID in its string form.
std::string randomUuid();

}  // namespace orvel
