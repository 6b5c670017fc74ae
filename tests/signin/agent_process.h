#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace orvel::signin::test {

// Generous for a loaded machine and for sanitizer builds; every wait normally ends in
// milliseconds, so only a failing test ever uses the bound up.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Polls `done` until it holds or `timeout` ran out; answers its last value.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// A desktop session of its own for one agent: a private session bus (dbus-run-session) and a
// temporary home with its own XDG directories. The fake browser, unless left out, is
// installed system-wide (in the session's data directories) and chosen by the user as the
// default handler of https; the user's data home starts empty, so the agent's own handler
// registration is the only thing that can appear there.
// Whatever the session's programs start and leave behind (a browser and what it starts) is
// ended with the session: the test process is made their reaper of orphans.
class PrivateDesktop {
 public:
  enum class Browser { kFake, kNone };
  enum class Fault { kNone, kUnwritableDataHome, kNoSessionBus };

  // `display`, when given, is the X display the session's programs use.
  explicit PrivateDesktop(Browser browser = Browser::kFake, Fault fault = Fault::kNone,
                          const std::string& display = "");
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  // The agent, started in this desktop with pipes on its three standard streams: the program
  // of the build's own hosts, or another build of it.
  orvel::test::ChildProcess startAgent() const;
  orvel::test::ChildProcess startAgent(const std::string& program) const;

  // The folder that holds the session's home, its data directories and whatever a test adds.
  const std::filesystem::path& root() const { return root_; }
  // The variables that put a program into this session.
  const orvel::test::EnvironmentOverrides& environment() const { return environment_; }
  // The holder of the private session bus, or -1 when the session has none.
  pid_t busPid() const { return bus_ ? bus_->pid() : -1; }
  // Installs a desktop entry system-wide, as a package would: in the session's data directories.
  void installApplication(const std::string& name, const std::string& entry) const;

  // The lines the fake browser logged: each URL it was opened with, "done" once it played the
  // identity provider to the end, and a note for every callback it could not hand over.
  std::vector<std::string> browserLog() const;
  // Waits until the browser logged `line`: the agent is then armed, as it starts the browser last.
  bool browserLogged(const std::string& line) const;

  // Whether a desktop entry or a default-handler choice for a callback scheme was written.
  bool handlerRegistered() const;

 private:
  // Kills and reaps what the session's programs left behind, until nothing of it is left.
  void endLeftBehind() const;

  std::filesystem::path root_;
  std::optional<orvel::test::ChildProcess> bus_;
  orvel::test::EnvironmentOverrides environment_;
};

// An argument of a desktop entry's Exec line, as the entry's string value carries it.
std::string execValue(const std::string& argument);

// Whether the process is blocked reading its standard input (the main thread in read(0, ...)).
bool blockedReadingInput(pid_t pid);

// A start URL: scheme and host, path and the query parameters, each value percent-encoded.
std::string startUrl(const std::string& host, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace orvel::signin::test
