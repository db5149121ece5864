# Runs at install time (install(CODE) in src/packaged): writes the desktop entry with the installed
# executable's path, so the desktop starts this copy for quibel links, and, unless the install is
# staged for a package (DESTDIR), makes it the handler of those links for the installing user.
# Expects QUIBEL_DESKTOP_TEMPLATE, QUIBEL_DESKTOP_OUTPUT (a scratch file), QUIBEL_IDENTIFIER,
# QUIBEL_PRODUCT_NAME, QUIBEL_DESCRIPTION, QUIBEL_EXECUTABLE_RELPATH and QUIBEL_APPLICATIONS_RELDIR.
set(exe "${CMAKE_INSTALL_PREFIX}/${QUIBEL_EXECUTABLE_RELPATH}")
if(exe MATCHES "[\n\r]")
  message(FATAL_ERROR "the install path holds a line break: ${exe}")
endif()
# GLib checks that an entry's program exists before it expands the Exec field codes, so a program
# path with a % (written %%) is never found and the entry never loads.
if(exe MATCHES "%")
  message(FATAL_ERROR "the install path holds a %, which a desktop entry cannot name: ${exe}")
endif()
# Exec quoting: inside double quotes ", `, $ and \ take a backslash, which the entry's string
# escaping doubles.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\\\\\1" quoted "${exe}")
set(QUIBEL_DESKTOP_EXEC "\"${quoted}\"")
configure_file("${QUIBEL_DESKTOP_TEMPLATE}" "${QUIBEL_DESKTOP_OUTPUT}" @ONLY)
set(applications "${CMAKE_INSTALL_PREFIX}/${QUIBEL_APPLICATIONS_RELDIR}")
file(INSTALL "${QUIBEL_DESKTOP_OUTPUT}" DESTINATION "${applications}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(update_desktop_database update-desktop-database)
if(update_desktop_database)
  execute_process(COMMAND "${update_desktop_database}" "${applications}" RESULT_VARIABLE failed ERROR_QUIET)
endif()
find_program(xdg_mime xdg-mime)
if(xdg_mime)
  get_filename_component(entry "${QUIBEL_DESKTOP_OUTPUT}" NAME)
  execute_process(COMMAND "${xdg_mime}" default "${entry}" x-scheme-handler/quibel RESULT_VARIABLE failed)
  if(failed EQUAL 0)
    message(STATUS "quibel links now open ${exe} (xdg-mime default ${entry} x-scheme-handler/quibel)")
  else()
    message(WARNING "xdg-mime could not make ${entry} the handler of quibel links")
  endif()
endif()
