// Where an installed quib keeps its files, compiled in by the build
// (cmake/paths.cmake); the fallbacks serve builds that do not set them.
#pragma once

#ifndef QUIB_CONFIG_FILE
#define QUIB_CONFIG_FILE "/usr/local/etc/quib/quib.cfg"
#endif
#ifndef QUIB_MODULES_DIR
#define QUIB_MODULES_DIR "/usr/local/lib/quib/modules"
#endif
#ifndef QUIB_VERSION
#define QUIB_VERSION "1.5.24"
#endif

namespace quib {

// The configuration file read without -c/-C.
inline constexpr const char *kDefaultConfigFile = QUIB_CONFIG_FILE;
// The plug-ins of an installed server, used when neither ./modules nor the
// directory beside the executable holds any.
inline constexpr const char *kInstalledModulesDir = QUIB_MODULES_DIR;
// The one version number, the build's project version.
inline constexpr const char *kVersion = QUIB_VERSION;

}  // namespace quib
