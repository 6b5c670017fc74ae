#include "gio_platform.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>

#include "allow_list.h"
#include "desktop_entry.h"

namespace orvel::signin {

namespace {

GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

// A descriptor that exists only for the duration of one call.
class DevNull {
 public:
  DevNull() : fd_(open("/dev/null", O_RDWR | O_CLOEXEC)) {}
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  ~DevNull() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool writeDesktopEntry() {
  const OwnedText executable(g_file_read_link("/proc/self/exe", nullptr));
  if (!executable) return false;
  const std::optional<std::string> entry = desktopEntry(executable.get());
  if (!entry) return false;
  const OwnedText directory(g_build_filename(g_get_user_data_dir(), "applications", nullptr));
  if (g_mkdir_with_parents(directory.get(), 0755) != 0) return false;
  const std::string name = std::string(kApplicationId) + ".desktop";
  const OwnedText path(g_build_filename(directory.get(), name.c_str(), nullptr));
  return g_file_set_contents(path.get(), entry->data(), static_cast<gssize>(entry->size()),
                             nullptr) != FALSE;
}

bool becomeSchemeHandler() {
  const std::string name = std::string(kApplicationId) + ".desktop";
  const Owned<GDesktopAppInfo> handler(g_desktop_app_info_new(name.c_str()));
  if (!handler) return false;
  for (const std::string_view scheme : {kZerodCallbackScheme, kRiravCallbackScheme}) {
    const std::string type = "x-scheme-handler/" + std::string(scheme);
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(handler.get()), type.c_str(), &error)) {
      g_clear_error(&error);
      return false;
    }
  }
  return true;
}

bool hasScheme(const std::string& uri, const std::string& scheme) {
  return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
         g_ascii_strncasecmp(uri.c_str(), scheme.c_str(), scheme.size()) == 0;
}

void activated(GApplication*, gpointer) {
  // Another start of the handler without a callback URL: there is nothing to do.
}

gboolean ignoreTermination(gpointer) {
  return G_SOURCE_CONTINUE;
}

}  // namespace

void silenceGLib() {
  g_log_set_writer_func(discardLog, nullptr, nullptr);
}

GioPlatform::GioPlatform() : loop_(g_main_loop_new(nullptr, FALSE)) {
  // A parent that stopped reading must not turn the result write into a killing signal.
  std::signal(SIGPIPE, SIG_IGN);
}

GioPlatform::~GioPlatform() {
  // Removing a timer forgets it, so the list is walked from a copy.
  for (const guint timer : std::vector<guint>(timers_)) g_source_remove(timer);
  if (inputWatch_ != 0) g_source_remove(inputWatch_);
  // GLib gives SIGTERM its default action back when its last SIGTERM source goes, and a
  // SIGTERM in that moment killed an agent that had already answered (status 143 instead of
  // 0). An armed agent stays out of SIGTERM's reach until it has exited: the source stays with
  // the main context for the rest of the process, calling nothing of this object.
  if (terminationSource_ != 0) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, terminationSource_))
      g_source_set_callback(source, ignoreTermination, nullptr, nullptr);
  }
  if (application_ != nullptr) g_object_unref(application_);
  g_main_loop_unref(loop_);
}

void GioPlatform::run(std::function<void()> launched) {
  launched_ = std::move(launched);
  g_idle_add(launch, this);
  g_main_loop_run(loop_);
}

gboolean GioPlatform::launch(gpointer self) {
  static_cast<GioPlatform*>(self)->launched_();
  return G_SOURCE_REMOVE;
}

void GioPlatform::terminate() {
  g_main_loop_quit(loop_);
}

std::size_t GioPlatform::readInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      poll(&input, 1, -1);
      continue;
    }
    return 0;
  }
}

void GioPlatform::watchInputEnd(std::function<void()> ended) {
  inputEnded_ = std::move(ended);
  inputWatch_ = g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), inputReadable, this);
}

gboolean GioPlatform::inputReadable(gint fd, GIOCondition, gpointer self) {
  std::array<char, 4096> discarded{};
  const ssize_t count = read(fd, discarded.data(), discarded.size());
  if (count > 0) return G_SOURCE_CONTINUE;
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return G_SOURCE_CONTINUE;
  }
  auto* platform = static_cast<GioPlatform*>(self);
  platform->inputWatch_ = 0;
  platform->inputEnded_();
  return G_SOURCE_REMOVE;
}

void GioPlatform::stopWatchingInput() {
  if (inputWatch_ == 0) return;
  g_source_remove(inputWatch_);
  inputWatch_ = 0;
}

void GioPlatform::writeOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

bool GioPlatform::registerHandler() {
  if (!writeDesktopEntry() || !becomeSchemeHandler()) return false;
  const std::string id(kApplicationId);
  application_ = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application_, "open", G_CALLBACK(opened), this);
  g_signal_connect(application_, "activate", G_CALLBACK(activated), nullptr);
  GError* error = nullptr;
  if (!g_application_register(application_, nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  // Without a session bus GApplication runs on alone, where no callback URL can reach it.
  if (g_application_get_dbus_connection(application_) == nullptr) return false;
  // Another agent already waits under this id and would be handed our callback URL.
  return g_application_get_is_remote(application_) == FALSE;
}

void GioPlatform::createWebAuthentication(const std::string& url, const std::string& callbackScheme,
                                          std::function<void(Completion)> completed) {
  session_ = WebAuthentication{url, callbackScheme, std::move(completed), true};
}

bool GioPlatform::startWebAuthentication() {
  if (!session_) return false;
  const Owned<GAppInfo> browser(g_app_info_get_default_for_uri_scheme("https"));
  if (!browser || !G_IS_DESKTOP_APP_INFO(browser.get())) return false;
  const DevNull devNull;
  if (devNull.fd() < 0) return false;
  GList uris{const_cast<char*>(session_->url.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  // The browser gets none of the agent's standard streams: its input is the parent's
  // request channel and its output would corrupt the result line.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(browser.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      nullptr, nullptr, devNull.fd(), devNull.fd(), devNull.fd(), &error);
  g_clear_error(&error);
  return launched != FALSE;
}

void GioPlatform::cancelWebAuthentication() {
  if (session_) session_->waiting = false;
}

void GioPlatform::opened(GApplication*, GFile** files, gint count, gchar*, gpointer self) {
  for (gint i = 0; i < count; ++i) {
    const OwnedText uri(g_file_get_uri(files[i]));
    if (uri) static_cast<GioPlatform*>(self)->callbackArrived(uri.get());
  }
}

void GioPlatform::callbackArrived(const std::string& uri) {
  // Like the platform's web authentication, only a URL of the session's own callback scheme
  // completes it, and only once.
  if (!session_ || !session_->waiting || !hasScheme(uri, session_->callbackScheme)) return;
  session_->waiting = false;
  const std::function<void(Completion)> completed = session_->completed;
  completed(Completion{uri, std::nullopt});
}

void GioPlatform::onTermination(std::function<void()> handler) {
  terminationHandler_ = std::move(handler);
  terminationSource_ = g_unix_signal_add(SIGTERM, terminationSignal, this);
}

gboolean GioPlatform::terminationSignal(gpointer self) {
  static_cast<GioPlatform*>(self)->terminationHandler_();
  return G_SOURCE_CONTINUE;
}

void GioPlatform::after(std::chrono::milliseconds delay, std::function<void()> call) {
  auto* pending = new PendingCall{this, 0, std::move(call)};
  pending->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                                      callAfter, pending, forgetCall);
  timers_.push_back(pending->timer);
}

gboolean GioPlatform::callAfter(gpointer pending) {
  static_cast<PendingCall*>(pending)->call();
  return G_SOURCE_REMOVE;
}

void GioPlatform::forgetCall(gpointer pending) {
  auto* call = static_cast<PendingCall*>(pending);
  auto& timers = call->platform->timers_;
  timers.erase(std::remove(timers.begin(), timers.end(), call->timer), timers.end());
  delete call;
}

}  // namespace orvel::signin
