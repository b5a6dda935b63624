// halvix-desktop-e2e: the program exactly as shipped (start-up, core and shell), plus the test probe.
#include "main/startup.h"
#include "probe.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
  shell::gtk::ShellOptions options;
  options.on_started = [](shell::gtk::GtkApp& app) { e2e::start_probe(app); };
  return run_program([&] { return shell::gtk::make_application_builder(argc, argv, options); });
}
