# The rule on GL renderer names lives in the GTK shell: the test needs the shell library.
if(TARGET halvix_shell_gtk AND TARGET unit_gl_renderer)
  target_link_libraries(unit_gl_renderer PRIVATE halvix_shell_gtk)
  add_test(NAME unit_gl_renderer COMMAND unit_gl_renderer)
endif()
