// Sizes of the reader's text settings.  The settings themselves are members
// of quib::Configuration (config/configuration.h); the few exported to
// plug-ins are in quib/config.h.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "config/acl_types.h"
#include "quib/config.h"
#include "quib/util.h"

extern "C" {

#define CONFIG_PATH_LEN 260   // text (259) settings
#define CONFIG_HOST_LEN 64    // text (63) settings
#define MAX_NAMESERVERS 5

// Which memory settings the reading in progress set itself.
struct memory_marks_given_rec {
    bool mem_max, lo_mark, hi_mark;
};

}  // extern "C"
