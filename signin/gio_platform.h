#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "signin_platform.h"

namespace orvel::signin {

// Keeps GLib's own diagnostics off standard error, which the agent keeps empty.
void silenceGLib();

// The agent's platform on a Linux desktop, built on GLib and GIO: the default main loop is
// the run loop and main queue; the handler registration is a desktop entry for both callback
// schemes plus the application id on the session bus; the web authentication is the user's
// default browser, and its completion is the callback URL that the desktop hands to the
// registered handler, which passes it on as GApplication's "open".
class GioPlatform final : public SigninPlatform {
 public:
  GioPlatform();
  GioPlatform(const GioPlatform&) = delete;
  GioPlatform& operator=(const GioPlatform&) = delete;
  ~GioPlatform() override;

  void run(std::function<void()> launched) override;
  void terminate() override;
  std::size_t readInput(char* buffer, std::size_t size) override;
  void watchInputEnd(std::function<void()> ended) override;
  void stopWatchingInput() override;
  void writeOutput(std::string_view bytes) override;
  bool registerHandler() override;
  void createWebAuthentication(const std::string& url, const std::string& callbackScheme,
                               std::function<void(Completion)> completed) override;
  bool startWebAuthentication() override;
  void cancelWebAuthentication() override;
  void onTermination(std::function<void()> handler) override;
  void after(std::chrono::milliseconds delay, std::function<void()> call) override;

 private:
  struct WebAuthentication {
    std::string url;
    std::string callbackScheme;
    std::function<void(Completion)> completed;
    bool waiting = true;
  };

  struct PendingCall {
    GioPlatform* platform;
    guint timer;
    std::function<void()> call;
  };

  static gboolean launch(gpointer self);
  static gboolean callAfter(gpointer pending);
  static void forgetCall(gpointer pending);
  static gboolean inputReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean terminationSignal(gpointer self);
  static void opened(GApplication* application, GFile** files, gint count, gchar* hint,
                     gpointer self);
  void callbackArrived(const std::string& uri);

  GMainLoop* loop_;
  GApplication* application_ = nullptr;
  std::function<void()> launched_;
  std::function<void()> inputEnded_;
  std::function<void()> terminationHandler_;
  std::optional<WebAuthentication> session_;
  guint inputWatch_ = 0;
  guint terminationSource_ = 0;
  std::vector<guint> timers_;
};

}  // namespace orvel::signin
