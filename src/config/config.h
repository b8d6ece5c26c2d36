// The configuration reader and the steps around it of a configuration cycle.
#pragma once

extern "C" {

// Reads the file (and its includes) into the value under construction
// (quib::building()), performing every statement's action in file order.
// The caller holds config_lock for writing and has called reset_config().  Returns 0 on success, non-zero on
// any error (the error has been written to standard error).
int readconfig(const char *file);

// Reads the file the same way but performs no action: no setting changes,
// no file but the includes is opened, nothing is printed except the error.
// Returns 0 when readconfig() would accept the file.
int check_config(const char *file);

// Starts the value under construction afresh (quib::start_building: every
// setting at its default, mem_max/lo_mark/hi_mark kept) and frees the peers
// and storages of the previous reading.
void reset_config(void);

// Adjustments after a successful reading: memory marks when mem_max is 0,
// the disk free percentages.
void config_after_reading(void);

// Gathers the networks of all groups into sorted_networks_ptr, longest mask
// first, linking each to its group; echoes them.  Also sorts local_networks.
void sort_networks(void);

// Verbose echoes after a reading: the sorted group networks, the groups'
// http rules, the local networks and local domains.
void print_networks(struct cidr_net **nets, int num, int print_group);
void print_groups(void);
void print_local_config(void);

}  // extern "C"
