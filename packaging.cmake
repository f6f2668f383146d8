# What an installation holds besides the programs and the runtime: the service unit with its
# user and data directory, the manual pages and the examples. Both cmake --install and the
# Debian package (debian/) install these.

# The unit names the package's /usr/bin/marlowd; another prefix, also one given to
# cmake --install --prefix, gets its own path written in.
set(MARLOW_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
  "Where the service unit is installed; relative to the prefix unless absolute")
install(CODE "set(unit_source \"${PROJECT_SOURCE_DIR}/examples/marlowd.service\")
  set(unit_dir \"${MARLOW_SYSTEMD_UNITDIR}\")
  set(bin_dir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(NOT IS_ABSOLUTE "${unit_dir}")
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
  endif()
  file(READ "${unit_source}" unit)
  if(NOT unit MATCHES "\nExecStart=/usr/bin/marlowd\n")
    message(FATAL_ERROR "${unit_source} does not run /usr/bin/marlowd")
  endif()
  string(REPLACE "ExecStart=/usr/bin/marlowd" "ExecStart=${CMAKE_INSTALL_PREFIX}/${bin_dir}/marlowd"
    unit "${unit}")
  message(STATUS "Installing: $ENV{DESTDIR}${unit_dir}/marlowd.service")
  file(WRITE "$ENV{DESTDIR}${unit_dir}/marlowd.service" "${unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${unit_dir}/marlowd.service")
]])
# The re-send to Alertmanager: a service and a timer that run the forwarder where it is
# installed below (another prefix is written in as for marlowd; the forwarder's opening
# comment is their documentation).
install(CODE "set(resend_sources \"${PROJECT_SOURCE_DIR}/examples/marlow-resend.service;${PROJECT_SOURCE_DIR}/examples/marlow-resend.timer\")
  set(libexec_dir \"${CMAKE_INSTALL_LIBEXECDIR}\")")
# unit_dir is the one the block above made absolute.
install(CODE [[
  foreach(source IN LISTS resend_sources)
    file(READ "${source}" unit)
    if(source MATCHES "[.]service$" AND NOT unit MATCHES "\nExecStart=/usr/libexec/marlow/")
      message(FATAL_ERROR "${source} does not run a program of /usr/libexec/marlow")
    endif()
    string(REPLACE "/usr/libexec/marlow/" "${CMAKE_INSTALL_PREFIX}/${libexec_dir}/marlow/"
      unit "${unit}")
    get_filename_component(name "${source}" NAME)
    message(STATUS "Installing: $ENV{DESTDIR}${unit_dir}/${name}")
    file(WRITE "$ENV{DESTDIR}${unit_dir}/${name}" "${unit}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${unit_dir}/${name}")
  endforeach()
]])
# The alert rules on the state file for Prometheus.
install(FILES examples/prometheus/marlow.rules.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)
# The service manager reads these below /usr/local/lib as well as below /usr/lib.
install(FILES examples/marlow.sysusers DESTINATION lib/sysusers.d RENAME marlow.conf)
install(FILES examples/marlow.tmpfiles DESTINATION lib/tmpfiles.d RENAME marlow.conf)
install(FILES examples/marlow.toml examples/names.sql examples/events4.sql examples/stats.sql
  examples/schema.sql examples/marlowd-textfile.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS examples/make-data DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# A program the example rules run: beside the package's other programs, not among its documents.
install(PROGRAMS examples/forward-alertmanager DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/marlow)

# Manual pages, generated from their scdoc sources in doc/.
find_program(SCDOC scdoc REQUIRED)
set(man_pages)
foreach(page marlist.1 marlowd.8 marlowctl.8 nnotes.7 marlow.toml.5)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(OUTPUT man/${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC} ${PROJECT_SOURCE_DIR}/doc/${page}.scd man/${page}
    DEPENDS doc/${page}.scd
    VERBATIM)
  list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
