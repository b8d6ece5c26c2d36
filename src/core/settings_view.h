// The few configuration settings the core itself acts on, read through one
// small interface so the rest of the core does not depend on how the
// configuration lays them out.
#pragma once

#include <netinet/in.h>

#include <string>

namespace quib {

struct ListenSettings {
    int         http_port = 3128;
    int         icp_port = 3130;
    std::string bind;          // empty: any address
    bool        have_userid = false;
    int         refuse_at = 0;
    int         start_red = 0;
};

// Read by the main loop while no configuration is being replaced.
ListenSettings listen_settings();

struct LogSettings {
    std::string path;          // empty: not configured
    bool        buffered = false;
};

LogSettings debug_log_settings();
LogSettings access_log_settings();
std::string pidfile_setting();
std::string userid_setting();
std::string connect_from_setting();
std::string chroot_setting();

// The adjustments after a reading: memory marks when mem_max is 0, the
// free-disk percentages.
void adjust_after_reading();

// Shutdown: lo_mark to 0 (so the flush empties the memory cache), the
// configuration write-locked for good, every storage closed with its
// messages.
void clear_low_mark();
void lock_config_forever();
void close_storages_logged();

// Configuration reader entry points.
int  read_config_file(const char *file);
// Checks a file with the same reader, changing nothing; the next
// read_config_file() of that file acts on the very text accepted here.  On failure fills
// message with the reader's complaint.
int  check_config_file(const char *file, std::string &message);
void reset_all_settings();
void sort_and_print_networks();

}  // namespace quib
