# cmake --install: the programs, the core library with its headers and
# pkg-config file, the plug-ins, the configuration, the service unit and the
# manual pages.  cpack -G DEB turns the same tree into a Debian package.

install(TARGETS quib RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quibctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quibcore LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quib DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# A plug-in author builds with `pkg-config --cflags --libs quib` and installs
# into `pkg-config --variable=moduledir quib`.
configure_file(${CMAKE_SOURCE_DIR}/packaging/quib.pc.in ${CMAKE_BINARY_DIR}/quib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The bundled configuration with its files moved to the installed places:
# logs, pid file and control socket under their system directories, the
# storage and its index under the cache directory, and the server running as
# the quib user.
file(READ ${CMAKE_SOURCE_DIR}/etc/quib.cfg QUIB_CFG_TEXT)
foreach(rule
    "\nlogfile +[^\n]*|\nlogfile   ${QUIB_LOG_DIR}/quib.log"
    "\naccesslog +[^\n]*|\naccesslog ${QUIB_LOG_DIR}/access.log"
    "\npidfile +[^\n]*|\npidfile   ${QUIB_RUN_DIR}/quib.pid"
    "\nstatistics +[^\n]*|\nstatistics ${QUIB_CACHE_DIR}/quib.stat"
    "\n#userid [^\n]*|\nuserid quib"
    "path storage0|path ${QUIB_CACHE_DIR}/storage0"
    "\n    size 64m|\n    size 10g"
    "\ndbhome [^\n]*|\ndbhome ${QUIB_CACHE_DIR}/db"
    "\nsocket_path [^\n]*|\nsocket_path ${QUIB_CTL_SOCKET}")
  string(REPLACE "|" ";" pair "${rule}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REGEX MATCH "${from}" found "${QUIB_CFG_TEXT}")
  if(NOT found)
    message(FATAL_ERROR "etc/quib.cfg has no line matching ${from} for the installed copy")
  endif()
  string(REGEX REPLACE "${from}" "${to}" QUIB_CFG_TEXT "${QUIB_CFG_TEXT}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/installed/quib.cfg "${QUIB_CFG_TEXT}")
install(FILES ${CMAKE_BINARY_DIR}/installed/quib.cfg DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quib)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/etc/quib.cfg)

# logrotate moves the logs aside and has the server reopen them.
configure_file(${CMAKE_SOURCE_DIR}/packaging/logrotate.in ${CMAKE_BINARY_DIR}/installed/logrotate @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/installed/logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
        RENAME quib)

configure_file(${CMAKE_SOURCE_DIR}/packaging/quib.service.in
               ${CMAKE_BINARY_DIR}/installed/quib.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/installed/quib.service DESTINATION lib/systemd/system)

install(FILES ${CMAKE_SOURCE_DIR}/man/quib.8 ${CMAKE_SOURCE_DIR}/man/quibctl.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/man/quib.cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

include(cmake/package.cmake)
