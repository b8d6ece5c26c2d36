/*
 * Keeps module sockets in a singly linked list in order of registration, which is also the order
 * run() serves them in. An entry owns its descriptor: pruning closes it and frees the entry, so no
 * pointer to an entry may be kept across a prune.
 */
#include "core/listen_list.h"

#include <unistd.h>

#include "quib/core.h"

extern "C" {
listen_so_list *listen_so_list_head = nullptr;
}

// Returns 1 when there is no memory; the socket then stays open and with the caller.
extern "C" int add_socket_to_listen_list(int so, uint16_t port, struct in_addr *addr, int flags,
                                         accept_handler handler) {
    auto *entry = static_cast<listen_so_list *>(xmalloc(sizeof(listen_so_list),
                                                        "add_socket_to_listen_list(): entry"));
    if (!entry) return 1;
    entry->so = so;
    entry->port = port;
    entry->addr.s_addr = addr ? addr->s_addr : 0;
    entry->handler = handler;
    entry->next = nullptr;
    entry->accepted = 0;
    entry->flags = flags;
    listen_so_list **tail = &listen_so_list_head;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    return 0;
}

namespace quib {

void prune_listen_list(bool have_userid) {
    listen_so_list **link = &listen_so_list_head;
    // link addresses the pointer that leads to the entry, so the head is unlinked like the rest.
    // With a userid, port 80 stays and 8080 is closed.
    while (*link) {
        listen_so_list *entry = *link;
        bool keep = have_userid && entry->port >= 1 && entry->port <= 1023;
        if (keep) {
            link = &entry->next;
            continue;
        }
        if (entry->so >= 0) close(entry->so);
        *link = entry->next;
        xfree(entry);
    }
}

int listen_list_size() {
    int n = 0;
    for (listen_so_list *e = listen_so_list_head; e; e = e->next) ++n;
    return n;
}

}  // namespace quib
