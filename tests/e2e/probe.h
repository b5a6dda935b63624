// The test probe of the end-to-end host (see probe.cpp).
#pragma once

#include "shell/gtk/gtk_app.h"

namespace e2e {

// Listens on the Unix socket named by HALVIX_E2E_PROBE, if that is set; main thread.
void start_probe(shell::gtk::GtkApp& app);

}  // namespace e2e
