// How long anything on Linux waits for a sound server, each with its reason. A server that
// answers at all answers within milliseconds; one that has not by its limit is taken as frozen
// (or, for the protocol choice, as absent), so each limit only bounds how long a frozen server
// can hold the process up.
#pragma once

#include <chrono>

namespace orvel::platform {

using std::chrono::milliseconds;

// The protocol choice, for devices and system sound alike: how long PipeWire's daemon may take
// to answer a connection and its first round trip before the PulseAudio protocol is used. A
// daemon that runs answers within milliseconds, and where there is none the connection is
// refused at once; only a frozen one waits this long.
inline constexpr milliseconds kPipeWireAnswerLimit{1000};

// The device backends, at any one step: connecting, a round trip, a stream connecting,
// stopping or disconnecting. Long enough for a server busy with a restart of its session
// manager; a request fails within a few such steps.
inline constexpr milliseconds kServerStepLimit{2500};

// The system-sound mode over PipeWire: a new connection after the last one broke (the mode
// keeps going while the daemon restarts), each of the two round trips that have its registry
// announce the graph and its streams' processes, and a tap's stream agreeing its format and
// showing its ports.
inline constexpr milliseconds kPipeWireSystemSoundConnectLimit{2000};
inline constexpr milliseconds kPipeWireAnnounceLimit{1000};
inline constexpr milliseconds kGraphTapOpenLimit{2000};

// The system-sound mode over the PulseAudio protocol: connecting the control connection, each
// question on it, and a device's start (its connection and the monitor's recording).
inline constexpr milliseconds kPulseSystemSoundConnectLimit{3000};
inline constexpr milliseconds kPulseSystemSoundQueryLimit{2000};
inline constexpr milliseconds kPulseSystemSoundStartLimit{3000};
// A server may name no default sink that exists: PulseAudio none while it has no sink, and
// pipewire-pulse "@DEFAULT_SINK@" while its session manager has chosen none, as after the
// default sink was removed. One may come soon (a device plugged in, a choice made), so the
// server is asked again for this long before a tap fails; one that cannot be reached fails it
// at once.
inline constexpr milliseconds kNoDefaultSinkLimit{2000};

}  // namespace orvel::platform
