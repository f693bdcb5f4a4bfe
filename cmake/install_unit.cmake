# Runs at install time, with CMAKE_INSTALL_PREFIX as given to `cmake --install`.
# systemd reads units from its own folder (/lib/systemd/system on Debian) and, for local
# installs, from /usr/local/lib/systemd/system; any other prefix keeps the unit below itself,
# where nothing outside the prefix is touched.
if(QUORVELIN_UNIT_DIR)
  set(unit_dir "${QUORVELIN_UNIT_DIR}")
elseif(SYSTEMD_UNIT_DIR AND CMAKE_INSTALL_PREFIX STREQUAL SYSTEMD_PREFIX)
  set(unit_dir "${SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "lib/systemd/system")
endif()
if(NOT IS_ABSOLUTE "${unit_dir}")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
endif()

set(QUORVELIN_FULL_BINDIR "${QUORVELIN_BINDIR}")
if(NOT IS_ABSOLUTE "${QUORVELIN_FULL_BINDIR}")
  set(QUORVELIN_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUORVELIN_FULL_BINDIR}")
endif()
configure_file("${QUORVELIN_UNIT_TEMPLATE}" "${QUORVELIN_UNIT_BUILT}" @ONLY)
file(INSTALL "${QUORVELIN_UNIT_BUILT}" DESTINATION "${unit_dir}")
