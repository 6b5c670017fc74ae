// Stands in for the user's web browser in the process tests. Registered as the default handler
// of https, it records every URL it is opened with (one a line, in the log file named by its
// first argument) and then plays the identity provider: it opens the URL in the start URL's
// "decoy" parameter, then the one in "redirect_uri", each through the desktop's default handler
// of its scheme, as a real browser hands an external scheme to the desktop, and waits for that
// handler to end, so the order of the two is fixed. Without those parameters it opens nothing,
// like a user who has not signed in yet, and the agent goes on waiting. Either way it records
// "done" last.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

void record(const char* log, const std::string& line) {
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
    // The test sees the missing line.
  }
  close(fd);
}

void remember(GDesktopAppInfo*, GPid pid, gpointer handler) {
  *static_cast<GPid*>(handler) = pid;
}

void openThroughDesktop(const char* log, const char* uri) {
  gchar* scheme = g_uri_parse_scheme(uri);
  GAppInfo* handler = scheme == nullptr ? nullptr : g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (handler == nullptr || !G_IS_DESKTOP_APP_INFO(handler)) {
    record(log, std::string("no handler for ") + uri);
    if (handler != nullptr) g_object_unref(handler);
    return;
  }
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GPid pid = 0;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(handler), &uris, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      remember, &pid, nullptr);
  g_object_unref(handler);
  if (!launched || pid <= 0) {
    record(log, std::string("cannot open ") + uri);
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// Opens the start URL's "decoy" and then its "redirect_uri", where it has them.
void playIdentityProvider(const char* log, const char* url) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (uri == nullptr) return;
  GHashTable* parameters =
      g_uri_get_query(uri) == nullptr
          ? nullptr
          : g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
  g_uri_unref(uri);
  if (parameters == nullptr) return;
  for (const char* name : {"decoy", "redirect_uri"}) {
    const auto* target = static_cast<const char*>(g_hash_table_lookup(parameters, name));
    if (target != nullptr) openThroughDesktop(log, target);
  }
  g_hash_table_unref(parameters);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* log = argv[1];
  const char* url = argv[2];
  record(log, url);
  playIdentityProvider(log, url);
  record(log, "done");
  return 0;
}
