# The GTK shell's display-free parts need the shell library (and GTK's libraries) besides the core.
if(TARGET halvix_shell_gtk AND TARGET unit_shell_gtk)
  target_link_libraries(unit_shell_gtk PRIVATE halvix_shell_gtk)
  add_test(NAME unit_shell_gtk COMMAND unit_shell_gtk)
endif()
