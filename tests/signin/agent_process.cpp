#include "agent_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop_entry.h"

namespace orvel::signin::test {

namespace fs = std::filesystem;
using orvel::test::ChildProcess;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    // The command name in parentheses may hold anything; the fields after it are plain.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// Whether the process's command line or environment mentions `text` (a zombie has neither). A
// browser may write its process title over both, but its title keeps its arguments.
bool mentions(pid_t pid, const std::string& text) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return readFile(proc + "/cmdline").find(text) != std::string::npos ||
         readFile(proc + "/environ").find(text) != std::string::npos;
}

fs::path temporaryRoot() {
  std::string pattern = (fs::temp_directory_path() / "orvel-signin-desktop-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

std::string execValue(const std::string& argument) {
  std::string value;
  for (const char c : execArgument(argument)) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PrivateDesktop::PrivateDesktop(Browser browser, Fault fault, const std::string& display)
    : root_(temporaryRoot()) {
  // What the agent starts and leaves behind (a browser, what the browser starts) becomes a child
  // of the test process when its parent ends, so the session can end it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("no child subreaper");
  const fs::path home = root_ / "home";
  const fs::path system = root_ / "system";
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(home / ".config");
  fs::create_directories(system / "xdg");
  fs::create_directories(system / "share");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  fs::path dataHome = home / ".local" / "share";
  if (fault == Fault::kUnwritableDataHome) {
    // A file where the data home should be: no desktop entry can be written below it.
    dataHome = root_ / "data-home-is-a-file";
    writeFile(dataHome, "");
  } else {
    fs::create_directories(dataHome);
  }

  environment_ = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", dataHome.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local" / "state").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_DATA_DIRS", (system / "share").string()},
      {"XDG_CONFIG_DIRS", (system / "xdg").string()},
      // No display but the one given and no desktop-specific defaults: the machine's own
      // session plays no part.
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", ""},
      {"XDG_CURRENT_DESKTOP", ""},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
  };

  if (browser == Browser::kFake) {
    installApplication("orvel-test-browser.desktop",
                       "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                           execValue(ORVEL_SIGNIN_FAKE_BROWSER) + " " +
                           execValue((root_ / "browser.log").string()) +
                           " %u\nMimeType=x-scheme-handler/https;\n");
    writeFile(home / ".config" / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=orvel-test-browser.desktop\n");
  }

  if (fault == Fault::kNoSessionBus) {
    environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
    return;
  }
  // The bus lives until its holder's standard input is closed.
  bus_.emplace("dbus-run-session",
               std::vector<std::string>{"--", "sh", "-c",
                                        "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"},
               environment_);
  const std::optional<std::string> address = bus_->readLine(kPatience);
  if (!address || address->empty()) {
    throw std::runtime_error("no private session bus: " + bus_->errors());
  }
  environment_["DBUS_SESSION_BUS_ADDRESS"] = *address;
}

PrivateDesktop::~PrivateDesktop() {
  endLeftBehind();
  if (bus_) {
    try {
      bus_->finish(kPatience);
    } catch (const std::exception&) {
      // finish() already killed the holder; nothing is left to wait for.
    }
  }
  // Services that the bus started are left behind by it.
  endLeftBehind();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void PrivateDesktop::endLeftBehind() const {
  // Every process of the session names the session's folder in its environment (its home and
  // runtime directory) or in its arguments (a browser's profile, the fake browser's log); of the
  // test's own children only the bus holder does, and the agents are gone by now.
  const std::string marker = root_.string() + "/";
  const pid_t holder = busPid();
  std::set<pid_t> killed;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    bool found = false;
    for (const pid_t child : childrenOf(getpid())) {
      if (child == holder || !mentions(child, marker)) continue;
      found = true;
      if (killed.insert(child).second) kill(child, SIGKILL);
    }
    bool reaped = false;
    for (auto it = killed.begin(); it != killed.end();) {
      const bool gone = waitpid(*it, nullptr, WNOHANG) != 0;
      reaped = reaped || gone;
      it = gone ? killed.erase(it) : std::next(it);
    }
    // The children of a killed process come to the test when it ends, which may be after the
    // look above: only a look that found nothing, with nothing ended since, saw them all.
    if ((!found && !reaped && killed.empty()) || std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess PrivateDesktop::startAgent() const {
  return startAgent(ORVEL_SIGNIN_AGENT);
}

ChildProcess PrivateDesktop::startAgent(const std::string& program) const {
  return ChildProcess(program, {}, environment_);
}

void PrivateDesktop::installApplication(const std::string& name, const std::string& entry) const {
  writeFile(root_ / "system" / "share" / "applications" / name, entry);
}

std::vector<std::string> PrivateDesktop::browserLog() const {
  std::vector<std::string> lines;
  std::istringstream text(readFile(root_ / "browser.log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool PrivateDesktop::browserLogged(const std::string& line) const {
  return eventually([&] {
    for (const std::string& logged : browserLog()) {
      if (logged == line) return true;
    }
    return false;
  });
}

bool PrivateDesktop::handlerRegistered() const {
  const fs::path applications = fs::path(environment_.at("XDG_DATA_HOME")) / "applications";
  std::error_code error;
  if (fs::exists(applications, error) && !fs::is_empty(applications, error)) return true;
  const std::string defaults = readFile(root_ / "home" / ".config" / "mimeapps.list");
  return defaults.find("x-scheme-handler/com.orvelhq.") != std::string::npos;
}

bool blockedReadingInput(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream call(readFile(proc + "/syscall"));
  std::string number;
  std::string firstArgument;
  if (call >> number >> firstArgument) {
    return number == std::to_string(SYS_read) && firstArgument == "0x0";
  }
  // Where the system call is hidden, the kernel function it waits in still tells a pipe read.
  return readFile(proc + "/wchan").find("pipe_read") != std::string::npos;
}

std::string startUrl(const std::string& host, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "https://" + host + path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator + name + "=";
    separator = '&';
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
        url += c;
      } else {
        url += '%';
        url += kHex[byte >> 4];
        url += kHex[byte & 0x0F];
      }
    }
  }
  return url;
}

}  // namespace orvel::signin::test
