// Weak stand-ins for the rotation settings until the configuration reader's
// definitions are merged: the strong ones win at link time, and this file
// then goes away.
#include "config/settings.h"

extern "C" {
__attribute__((weak)) int logfile_num = 0;
__attribute__((weak)) int logfile_size = 0;
__attribute__((weak)) int accesslog_num = 0;
__attribute__((weak)) int accesslog_size = 0;
}
