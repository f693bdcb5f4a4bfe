# What `cmake --install` puts below the prefix (and DESTDIR): the program, its manual pages, the
# service unit and the example configurations. No test is installed.
include(GNUInstallDirs)

install(TARGETS quorvelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/quorvelin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/quorvelin.json.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit names the installed program, so it is written when the prefix is known for good:
# `cmake --install --prefix` may change it after configuration.
set(QUORVELIN_SYSTEMD_UNIT_DIR "" CACHE PATH
  "Folder for quorvelin.service; empty: systemd's own folder when the prefix is systemd's, else lib/systemd/system below the prefix")
pkg_get_variable(SYSTEMD_PREFIX systemd prefix)
pkg_get_variable(SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
install(CODE "
  set(QUORVELIN_UNIT_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/systemd/quorvelin.service.in\")
  set(QUORVELIN_UNIT_BUILT \"${CMAKE_CURRENT_BINARY_DIR}/quorvelin.service\")
  set(QUORVELIN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUORVELIN_UNIT_DIR \"${QUORVELIN_SYSTEMD_UNIT_DIR}\")
  set(SYSTEMD_PREFIX \"${SYSTEMD_PREFIX}\")
  set(SYSTEMD_UNIT_DIR \"${SYSTEMD_UNIT_DIR}\")
")
install(SCRIPT cmake/install_unit.cmake)
