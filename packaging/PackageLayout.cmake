# The Debian package's layout (prefix /usr): the program and the simulated libk9rf.so in a private
# directory under /usr, which the package manager owns and replaces at each upgrade; the desk's own
# files in a desk directory under /var/lib that the package makes once and never touches again
# (debian/postinst); commands, man pages, icon, menu and autostart entries, and a system unit.

include(GNUInstallDirs)

set(DOORLOCK_PACKAGE_NAME "vornixquelta-doorlock")
set(DOORLOCK_DESK_DIR "/var/lib/${DOORLOCK_PACKAGE_NAME}" CACHE PATH
    "The package's desk directory: Option.ini, the daily log, Client.mdb")
set(DOORLOCK_SERVICE_USER "vornixquelta" CACHE STRING "The account and group of the package's service")
set(DOORLOCK_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the system unit goes")

set(private_dir "lib/${DOORLOCK_PACKAGE_NAME}")
set(DOORLOCK_PROGRAM_DIR "${CMAKE_INSTALL_PREFIX}/${private_dir}")
set(DOORLOCK_PROGRAM "${DOORLOCK_PROGRAM_DIR}/Z9EZOVedezuzo")
set(DOORLOCK_COMMAND "${CMAKE_INSTALL_FULL_BINDIR}/${DOORLOCK_PACKAGE_NAME}")

install(TARGETS Z9EZOVedezuzo k9rf-sim RUNTIME DESTINATION ${private_dir})
install(TARGETS k9rf LIBRARY DESTINATION ${private_dir})
install(TARGETS doorlock-request doorlock-import RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Installed in /usr/bin, the import finds the package's desk, as the command that starts the program.
target_compile_definitions(doorlock-import PRIVATE DOORLOCK_PACKAGE_DESK_DIR="${DOORLOCK_DESK_DIR}")

# The two commands that find the desk: the window's and the simulated encoder's.
foreach(command ${DOORLOCK_PACKAGE_NAME} k9rf-sim)
    configure_file(${command}.in ${CMAKE_CURRENT_BINARY_DIR}/${command} @ONLY)
    install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/${command} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# An empty record store, copied into the desk directory when it has none, so that installing needs
# no sqlite3 shell.
set(empty_store_dir ${CMAKE_CURRENT_BINARY_DIR}/empty-store)
add_custom_command(
    OUTPUT ${empty_store_dir}/Client.mdb
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${empty_store_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${empty_store_dir}
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/make-client-db.sh ${empty_store_dir}
    DEPENDS ${PROJECT_SOURCE_DIR}/records/Client.sql ${PROJECT_SOURCE_DIR}/scripts/make-client-db.sh
    VERBATIM)
add_custom_target(doorlock_empty_store ALL DEPENDS ${empty_store_dir}/Client.mdb)
install(FILES ${empty_store_dir}/Client.mdb DESTINATION ${CMAKE_INSTALL_DATADIR}/${DOORLOCK_PACKAGE_NAME})

install(FILES ${PROJECT_SOURCE_DIR}/windows/images/vornixquelta-doorlock.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Both entries start the window on the package's desk directory.
set(DESK_EXEC "${DOORLOCK_COMMAND}")
set(DESK_PATH "${DOORLOCK_DESK_DIR}")
set(DESK_ICON "vornixquelta-doorlock")
configure_file(vornixquelta-doorlock.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/menu/vornixquelta-doorlock.desktop
               @ONLY)
# The service runs whenever an operator logs in on the desk.
file(READ ${CMAKE_CURRENT_BINARY_DIR}/menu/vornixquelta-doorlock.desktop entry)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/autostart/vornixquelta-doorlock.desktop
     "${entry}X-GNOME-Autostart-enabled=true\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/menu/vornixquelta-doorlock.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/autostart/vornixquelta-doorlock.desktop
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)

configure_file(vornixquelta-doorlock.service.in ${CMAKE_CURRENT_BINARY_DIR}/vornixquelta-doorlock.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornixquelta-doorlock.service DESTINATION ${DOORLOCK_SYSTEMD_UNIT_DIR})

# For the developer who connects a PMS: requests, answers, examples.
install(FILES ${PROJECT_SOURCE_DIR}/docs/pms-interface.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${DOORLOCK_PACKAGE_NAME})

foreach(page vornixquelta-doorlock.1 k9rf-sim.1 doorlock-request.1 doorlock-import.1)
    configure_file(man/${page}.in ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
