# The desktop entry: it names the app to the desktop and declares it the handler of "pindral:"
# links, so that the desktop starts `pindral URL` for them (a running app takes the URL over from
# that second process). Usable from the build and from install scripts.
set(PINDRAL_DESKTOP_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../host/linux/links/pindral.desktop.in)

# Writes the entry to `out` with `binary` as the program to start and `icon` as its icon name.
function(pindral_write_desktop_entry out binary icon)
  # Exec quoting: inside double quotes, escape " ` $ and \ with a backslash; then the general
  # string escaping of desktop entries doubles every backslash again, and "%" is written "%%".
  string(REPLACE "\\" "\\\\" q "${binary}")
  string(REPLACE "\"" "\\\"" q "${q}")
  string(REPLACE "`" "\\`" q "${q}")
  string(REPLACE "$" "\\$" q "${q}")
  string(REPLACE "\\" "\\\\" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  set(PINDRAL_DESKTOP_EXEC "\"${q}\"")
  set(PINDRAL_DESKTOP_ICON "${icon}")
  configure_file(${PINDRAL_DESKTOP_TEMPLATE} ${out} @ONLY)
endfunction()

# Refreshes the desktop's handler cache of `apps_dir` and makes `entry_name` the default handler
# of "pindral:" links for the user running it. Missing tools are skipped.
function(pindral_register_desktop_entry apps_dir entry_name)
  find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND ${UPDATE_DESKTOP_DATABASE} ${apps_dir})
  endif()
  find_program(XDG_MIME xdg-mime)
  if(XDG_MIME)
    execute_process(COMMAND ${XDG_MIME} default ${entry_name} x-scheme-handler/pindral)
  endif()
endfunction()

# Build-time entry beside the program (for scripts/desktop-entry.sh), and the install rule that
# writes the installed program's entry under share/applications and registers it (not when
# staging into DESTDIR, where the packaging system registers it).
function(pindral_desktop_entry target app_identifier)
  set(name ${app_identifier}.Pindral.desktop)
  pindral_write_desktop_entry(${CMAKE_CURRENT_BINARY_DIR}/${name}
                              ${CMAKE_CURRENT_BINARY_DIR}/${target} ${app_identifier}.Pindral)
  install(CODE "
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/desktop_entry.cmake\")
    set(apps \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
    message(STATUS \"Installing: \${apps}/${name}\")
    pindral_write_desktop_entry(\"\${apps}/${name}\" \"\${CMAKE_INSTALL_PREFIX}/bin/${target}\"
                                ${app_identifier}.Pindral)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      pindral_register_desktop_entry(\"\${apps}\" ${name})
    endif()")
endfunction()
