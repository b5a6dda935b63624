#include "shell/gtk/gtk_notifications.h"

#include "shell/gtk/g_ptr.h"

namespace shell::gtk {

void send_notification(GApplication* app, const std::string& title, const std::string& body) {
  auto notification = g_ptr<GNotification>::adopt(g_notification_new(title.c_str()));
  g_notification_set_body(notification.get(), body.c_str());
  // No id: every notification is shown on its own instead of replacing the previous one.
  g_application_send_notification(app, nullptr, notification.get());
}

}  // namespace shell::gtk
