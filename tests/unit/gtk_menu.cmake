# The GTK menu service's display-free parts need the shell library (and GTK's libraries) besides the core.
if(TARGET halvix_shell_gtk AND TARGET unit_gtk_menu)
  target_link_libraries(unit_gtk_menu PRIVATE halvix_shell_gtk)
  add_test(NAME unit_gtk_menu COMMAND unit_gtk_menu)
endif()
