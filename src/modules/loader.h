// Loading of the module libraries.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quib::modules {

// The directory load_modules uses: $QUIB_MODULES_DIR when set; else the
// first of "./modules" and "modules" beside the running executable that
// holds a plug-in; else the installed modules directory.
std::string modules_directory();

// Loads every "*.so" of dir in name order (load_modules on that directory).
// 1 when the directory cannot be listed or is not trusted, else 0.
int load_modules_from(const char *dir);

// Why a file or directory with this status may not supply code to the
// server (writable by group or others, or owned by neither root nor the
// server's user), or nullptr when it may.
const char *untrusted_reason(const struct stat &st);

}  // namespace quib::modules
