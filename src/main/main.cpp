// The entry point of Halvix Desktop: the program over the GTK shell.
#include "main/startup.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
  return run_program([argc, argv] { return shell::gtk::make_application_builder(argc, argv); });
}
