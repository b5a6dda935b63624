# The folders of the browser data stores are the GTK shell's: the test needs the shell library.
if(TARGET halvix_shell_gtk AND TARGET unit_store_folders)
  target_link_libraries(unit_store_folders PRIVATE halvix_shell_gtk)
  add_test(NAME unit_store_folders COMMAND unit_store_folders)
endif()
