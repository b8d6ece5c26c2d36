# Where an installed quib finds its files.  The server's default
# configuration file, its fallback modules directory and the client's default
# control socket are compiled in from these, so an installed server needs no
# options; a run from the build tree names its file with -c and finds the
# plug-ins beside its executable.
set(QUIB_INSTALL_MODULES_DIR ${CMAKE_INSTALL_LIBDIR}/quib/modules)

set(QUIB_CONFIG_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quib/quib.cfg)
set(QUIB_MODULES_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/quib/modules)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUIB_RUN_DIR /run/quib)
else()
  set(QUIB_RUN_DIR ${CMAKE_INSTALL_FULL_RUNSTATEDIR}/quib)
endif()
set(QUIB_CACHE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/cache/quib)
set(QUIB_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/quib)
set(QUIB_CTL_SOCKET ${QUIB_RUN_DIR}/quibctl)

set(QUIB_PATH_DEFINITIONS
  QUIB_CONFIG_FILE="${QUIB_CONFIG_FILE}"
  QUIB_MODULES_DIR="${QUIB_MODULES_DIR}"
  QUIB_CTL_SOCKET="${QUIB_CTL_SOCKET}")
