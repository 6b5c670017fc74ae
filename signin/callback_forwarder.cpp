#include "callback_forwarder.h"

#include <gio/gio.h>

#include <string>

#include "desktop_entry.h"

namespace orvel::signin {

namespace {

void dropped(GApplication*, GFile**, gint, gchar*, gpointer) {
  // This process became the primary instance: no agent is waiting for the callback.
}

}  // namespace

int forwardCallback(int argc, char** argv) {
  const std::string id(kApplicationId);
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application, "open", G_CALLBACK(dropped), nullptr);
  const int status = g_application_run(application, argc, argv);
  g_object_unref(application);
  return status;
}

}  // namespace orvel::signin
