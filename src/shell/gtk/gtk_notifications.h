// Desktop notifications through GNotification (the desktop portal or org.freedesktop.Notifications).
#pragma once

#include <gio/gio.h>

#include <string>

namespace shell::gtk {

// Sends one notification with this title and body and nothing else; main thread. Delivery is up to the
// notification server: GApplication reports no failure back, so none can be passed on.
void send_notification(GApplication* app, const std::string& title, const std::string& body);

}  // namespace shell::gtk
