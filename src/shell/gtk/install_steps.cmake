# Steps of `cmake --install` that depend on where the program is installed. They run at install time,
# when CMAKE_INSTALL_PREFIX is the prefix actually chosen (`cmake --install --prefix` overrides the one
# the tree was configured with) and DESTDIR, if set, names a staging folder in front of it.
#
# What one install put under its prefix is listed, relative to the prefix, in a file of its own there,
# so that scripts/uninstall removes exactly that and can never reach a file of another install:
#
#   file <path>     a file that the install wrote
#   folder <path>   a folder that the install made (the prefix itself is "."); removed only when empty

# Where the prefix is on this disk: behind DESTDIR for a staging install.
function(halvix_install_root out)
  set(${out} "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" PARENT_SCOPE)
endfunction()

# Before anything is installed: notes which of FOLDERS (relative to the prefix) and their parents do
# not exist yet, and what an earlier install to the same prefix listed in LIST, so that a second install
# over the first keeps both in its list.
function(halvix_install_begin list folders)
  # A relative prefix is taken from the current folder, as the files themselves are, so that the desktop
  # entry and the list name where they actually went.
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE)
    string(REGEX REPLACE "/$" "" CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" PARENT_SCOPE)
  endif()
  halvix_install_root(root)
  set(made "")
  foreach(folder IN LISTS folders)
    if(IS_ABSOLUTE "${folder}")
      continue()  # outside the prefix: not this install's to remove
    endif()
    set(path "${folder}")
    while(NOT path STREQUAL "")
      if(NOT IS_DIRECTORY "${root}/${path}")
        list(APPEND made "${path}")
      endif()
      cmake_path(GET path PARENT_PATH path)
    endwhile()
    if(NOT IS_DIRECTORY "${root}")
      list(APPEND made ".")
    endif()
  endforeach()
  set(earlier_files "")
  if(EXISTS "${root}/${list}")
    file(STRINGS "${root}/${list}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^folder (.+)$" AND IS_DIRECTORY "${root}/${CMAKE_MATCH_1}")
        list(APPEND made "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^file (.+)$" AND (EXISTS "${root}/${CMAKE_MATCH_1}" OR IS_SYMLINK "${root}/${CMAKE_MATCH_1}"))
        list(APPEND earlier_files "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES made)
  set_property(GLOBAL PROPERTY HALVIX_MADE_FOLDERS "${made}")
  set_property(GLOBAL PROPERTY HALVIX_EARLIER_FILES "${earlier_files}")
endfunction()

# PATH written as one argument of an Exec= line: in double quotes when it holds a character that the
# desktop entry format reserves, with ", `, $ and \ escaped inside them, and with % doubled
# since % starts a field code.
function(halvix_exec_argument out path)
  set(argument "${path}")
  if(argument MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "%" "%%" argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

# TEXT as the value of a key of type string: a backslash is written doubled.
function(halvix_entry_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Installs the desktop entry made from TEMPLATE into the folder APPLICATIONS (relative to the prefix)
# with the installed program's full path in TryExec= and Exec=: a desktop starts the entry, and GIO
# offers it for halvix: links, even when BINDIR is not on PATH (as ~/.local/bin is not until the next
# login). The path is the one the program has once installed, without DESTDIR, which only stages it.
function(halvix_install_desktop_entry template bindir applications work)
  if(IS_ABSOLUTE "${bindir}")
    set(program "${bindir}/halvix-desktop")
  else()
    set(program "${CMAKE_INSTALL_PREFIX}/${bindir}/halvix-desktop")
  endif()
  cmake_path(NORMAL_PATH program)
  if(program MATCHES "[\n\r]")
    message(FATAL_ERROR "The program's path holds a line break, which a desktop entry cannot hold: ${program}")
  endif()
  halvix_exec_argument(argument "${program}")
  halvix_entry_string(HALVIX_EXEC "${argument}")
  halvix_entry_string(HALVIX_TRY_EXEC "${program}")
  # One folder per install root, so installs from one tree to several prefixes do not share the file.
  halvix_install_root(root)
  string(MD5 key "${root}")
  cmake_path(GET template STEM LAST_ONLY name)
  set(entry "${work}/${key}/${name}")
  configure_file("${template}" "${entry}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${applications}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${entry}")
  # file(INSTALL) notes the file in this function's scope; CMake's own manifest is written from the caller's.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# After everything is installed: writes LIST (relative to the prefix) with the files that this install
# and an earlier one to the same prefix put there, and the folders that they made.
function(halvix_install_finish list work)
  halvix_install_root(root)
  set(files "")
  foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${installed}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH installed BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
      list(APPEND files "${installed}")
    endif()
  endforeach()
  get_property(earlier GLOBAL PROPERTY HALVIX_EARLIER_FILES)
  list(APPEND files ${earlier} "${list}")
  list(REMOVE_DUPLICATES files)
  get_property(made GLOBAL PROPERTY HALVIX_MADE_FOLDERS)
  # Deepest first, so that each folder is empty by the time it is removed.
  list(SORT made ORDER DESCENDING)

  set(text "# What `cmake --install` of Halvix Desktop put under this prefix, relative to it.\n")
  string(APPEND text "# scripts/uninstall <prefix> removes these files, then these folders if they are empty.\n")
  foreach(file IN LISTS files)
    string(APPEND text "file ${file}\n")
  endforeach()
  foreach(folder IN LISTS made)
    string(APPEND text "folder ${folder}\n")
  endforeach()
  string(MD5 key "${root}")
  cmake_path(GET list FILENAME name)
  cmake_path(GET list PARENT_PATH folder)
  file(WRITE "${work}/${key}/${name}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${folder}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${work}/${key}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
