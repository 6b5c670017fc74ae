#include "browser_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace orvel::signin::test {

namespace fs = std::filesystem;
using orvel::test::ChildProcess;
using orvel::test::CommandResult;
using orvel::test::runCommand;

namespace {

const std::string kStandInHost = ORVEL_STAND_IN_HOST;
const std::string kStandInOrigin = "https://" + kStandInHost;
const std::string kDesktopEntry = "orvel-test-chromium.desktop";
// The stand-in page's background, 0x2a7ab0, as the display holds it.
constexpr std::uint8_t kPageColour[3] = {0x2a, 0x7a, 0xb0};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// xdg-settings is a shell script that starts about two hundred commands (5.5 s of CPU on a
// busy machine here); beside three times CI's load it once needed more than 30 s.
constexpr std::chrono::milliseconds kDesktopToolPatience{90000};

// Runs a command that must succeed; answers its standard output.
std::string mustRun(const std::vector<std::string>& argv,
                    const orvel::test::EnvironmentOverrides& environment = {},
                    std::chrono::milliseconds limit = kPatience) {
  const CommandResult result = runCommand(argv, environment, limit);
  if (result.exitStatus != 0) {
    throw std::runtime_error(argv.front() + " failed (" + std::to_string(result.exitStatus) +
                             "): " + result.err);
  }
  return result.out;
}

std::string readDisplay(ChildProcess& server) {
  const std::optional<std::string> number = server.readLine(kPatience);
  if (!number || number->empty()) {
    throw std::runtime_error("Xvfb gave no display: " + server.errors());
  }
  return ":" + *number;
}

// A certificate for the stand-in host, made for this run, with its key.
void makeCertificate(const fs::path& directory) {
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "1", "-subj", "/CN=" + kStandInHost, "-addext",
           "subjectAltName=DNS:" + kStandInHost, "-keyout", (directory / "key.pem").string(),
           "-out", (directory / "certificate.pem").string()});
}

// The base64 SHA-256 digest of the certificate's public key, as Chromium names a key it trusts.
std::string publicKeyDigest(const fs::path& certificate) {
  std::string digest =
      mustRun({"sh", "-c",
               "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
               "openssl dgst -sha256 -binary | openssl base64 -A",
               "sh", certificate.string()});
  if (digest.size() != 44) throw std::runtime_error("no public key digest: " + digest);
  return digest;
}

// Reads lines of `process` into `lines` until one is `wanted` or the patience ran out.
bool readUntil(ChildProcess& process, std::vector<std::string>& lines,
               const std::function<bool(const std::string&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::optional<std::string> line = process.readLine(left);
    if (!line) return false;
    lines.push_back(*line);
    if (wanted(*line)) return true;
  }
}

ChildProcess startProvider(const fs::path& directory) {
  makeCertificate(directory);
  return ChildProcess(ORVEL_NODE, {ORVEL_STAND_IN_PROVIDER, (directory / "key.pem").string(),
                                   (directory / "certificate.pem").string()});
}

}  // namespace

std::optional<std::string> chromiumCannotStart() {
  try {
    const CommandResult result = runCommand({"chromium", "--version"}, {}, kPatience);
    if (result.exitStatus == 0 && result.out.rfind("Chromium ", 0) == 0) return std::nullopt;
    return "chromium --version ended with " + std::to_string(result.exitStatus) + ": " +
           result.out + result.err;
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

BrowserSession::BrowserSession(const std::string& allowedScheme)
    : display_("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}),
      displayName_(readDisplay(display_)),
      desktop_(PrivateDesktop::Browser::kNone, PrivateDesktop::Fault::kNone, displayName_),
      provider_(startProvider(desktop_.root())),
      monitor_("dbus-monitor",
               {"--address", desktop_.environment().at("DBUS_SESSION_BUS_ADDRESS"),
                "type='method_call',interface='org.gtk.Application',member='Open'"}) {
  const std::optional<std::string> listening = provider_.readLine(kPatience);
  if (!listening || listening->rfind("port ", 0) != 0) {
    throw std::runtime_error("the stand-in provider did not start: " + provider_.errors());
  }
  const std::string port = listening->substr(5);

  const fs::path profile = desktop_.root() / "chromium-profile";
  // The answer a user gives with "Always allow" in the prompt, for one scheme from one origin.
  writeFile(profile / "Default" / "Preferences",
            "{\"protocol_handler\":{\"allowed_origin_protocol_pairs\":{\"" + kStandInOrigin +
                "\":{\"" + allowedScheme + "\":true}}}}\n");

  std::vector<std::string> arguments = {
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // No internet here: without these Chromium keeps reaching out for updates, sync and
      // its own services, and fills the run with refused connections.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--password-store=basic",
      "--window-position=0,0",
      "--window-size=1280,800",
      "--host-resolver-rules=MAP " + kStandInHost + ":443 127.0.0.1:" + port,
      "--ignore-certificate-errors-spki-list=" +
          publicKeyDigest(desktop_.root() / "certificate.pem"),
  };
  // Chromium refuses to run as root inside its sandbox.
  if (geteuid() == 0) arguments.push_back("--no-sandbox");
  std::string exec = "chromium";
  for (const std::string& argument : arguments) exec += " " + execValue(argument);
  desktop_.installApplication(kDesktopEntry,
                              "[Desktop Entry]\nType=Application\nName=Chromium (test profile)\n"
                              "Exec=" +
                                  exec +
                                  " %U\nMimeType=text/html;x-scheme-handler/http;"
                                  "x-scheme-handler/https;\n");
  mustRun({"xdg-settings", "set", "default-web-browser", kDesktopEntry}, desktop_.environment(),
          kDesktopToolPatience);

  // The monitor watches once it gave up its own name on the bus.
  std::vector<std::string> lines;
  if (!readUntil(monitor_, lines, [](const std::string& line) {
        return line.find("member=NameLost") != std::string::npos;
      })) {
    throw std::runtime_error("no session bus monitor: " + monitor_.errors());
  }
}

ChildProcess BrowserSession::startAgent() const {
  return desktop_.startAgent(ORVEL_SIGNIN_STAND_IN_AGENT);
}

std::string BrowserSession::startUrl(const std::string& callback) const {
  return test::startUrl(kStandInHost, "/o/oauth2/v2/auth",
                        {{"client_id", "orvel"}, {"redirect_uri", callback}});
}

bool BrowserSession::served(const std::string& url) {
  if (url.rfind(kStandInOrigin + "/", 0) != 0) return false;
  const std::string request = "GET " + url.substr(kStandInOrigin.size());
  const auto wanted = [&](const std::string& line) { return line == request; };
  return std::any_of(served_.begin(), served_.end(), wanted) ||
         readUntil(provider_, served_, wanted);
}

std::string BrowserSession::servedLog() const {
  std::string log;
  for (const std::string& request : served_) log += request + "\n";
  return log + provider_.unreadOutput();
}

bool BrowserSession::handedOver(const std::string& url) {
  // dbus-monitor prints the call's header line and then its arguments, one a line.
  const std::string argument = "string \"" + url + "\"";
  std::vector<std::string> lines;
  return readUntil(monitor_, lines, [&](const std::string& line) {
    return line.find(argument) != std::string::npos;
  });
}

bool BrowserSession::agentCaughtUp() const {
  const CommandResult result =
      runCommand({"gdbus", "call", "--session", "--dest", "com.orvelhq.OrvelSignin",
                  "--object-path", "/com/orvelhq/OrvelSignin", "--method", "org.gtk.Actions.List"},
                 desktop_.environment(), kPatience);
  return result.exitStatus == 0;
}

bool BrowserSession::screenShowsStandInPage(const fs::path& artifact) const {
  fs::create_directories(artifact.parent_path());
  return eventually([&] {
    mustRun({"import", "-display", displayName_, "-window", "root", artifact.string()});
    const std::string pixels = mustRun({"convert", artifact.string(), "-depth", "8", "rgb:-"});
    std::size_t page = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      if (static_cast<std::uint8_t>(pixels[i]) == kPageColour[0] &&
          static_cast<std::uint8_t>(pixels[i + 1]) == kPageColour[1] &&
          static_cast<std::uint8_t>(pixels[i + 2]) == kPageColour[2]) {
        ++page;
      }
    }
    return pixels.size() >= 3 && page * 3 * 3 >= pixels.size();
  });
}

}  // namespace orvel::signin::test
