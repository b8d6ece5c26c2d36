# cpack -G DEB: a Debian package of the installed tree.  Its maintainer
# scripts create the quib system user, its cache, log and run directories
# and the storage, and start the service where systemd runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quib maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "caching proxy server for HTTP and FTP")
# The package's layout is /usr's; a build for another prefix is packed
# from a /usr build made by cpack (cmake/package_prefix.cmake.in).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package_prefix.cmake.in
               ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
# The configuration goes to /etc (an absolute destination) even with /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")

set(QUIB_PKG_DIR ${CMAKE_BINARY_DIR}/installed/debian)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${QUIB_PKG_DIR}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${QUIB_PKG_DIR}/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quib/quib.cfg\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/quib\n")
file(WRITE ${QUIB_PKG_DIR}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUIB_PKG_DIR}/postinst ${QUIB_PKG_DIR}/prerm ${QUIB_PKG_DIR}/postrm
    ${QUIB_PKG_DIR}/conffiles ${QUIB_PKG_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
