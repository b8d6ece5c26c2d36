/* quib plug-in ABI: the resolver. */
#ifndef QUIB_DNS_H
#define QUIB_DNS_H

#include "quib/export.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of host_name including its terminator. */
#define HOST_NAME_SIZE 121

/* This server's own host name, set by the configuration cycle. */
QUIB_API extern char host_name[HOST_NAME_SIZE];

/* Sets sa's family to IPv4 and its address to that of name (a dotted-decimal
 * address or a host name); the port is left alone.  0 on success, 1 when the
 * name has no usable address. */
QUIB_API int str_to_sa(const char *name, struct sockaddr_in *sa);

/* Both families: an IPv4 or IPv6 address (brackets allowed) or a host name,
 * looked up for an A record first and an AAAA record when it has none.  ss
 * gets the family and address, port 0.  0 on success, 1 when the name has no
 * usable address. */
QUIB_API int str_to_ss(const char *name, struct sockaddr_storage *ss);

/* The address of ss (either family) as newly xmalloc'ed text, IPv6 without
 * brackets, or NULL when out of memory. */
QUIB_API char *my_inet_ntop(const struct sockaddr_storage *ss);

/* The address of sa as newly xmalloc'ed "a.b.c.d" text (the caller frees it
 * with xfree), or NULL when out of memory. */
QUIB_API char *my_inet_ntoa(struct sockaddr_in *sa);

#ifdef __cplusplus
}
#endif

#endif
