// Module sockets registered with add_socket_to_listen_list.
#pragma once

namespace quib {

// After a re-read: with a userid configured keep only the sockets on ports
// 1..1023 (they cannot be bound again after the identity change); otherwise
// close and drop every one.  Modules register theirs again in mod_run.
void prune_listen_list(bool have_userid);

int listen_list_size();

}  // namespace quib
