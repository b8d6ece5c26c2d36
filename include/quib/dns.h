/* quib plug-in ABI: the resolver. */
#ifndef QUIB_DNS_H
#define QUIB_DNS_H

#include <netinet/in.h>
#include "quib/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of host_name including its terminator. */
#define HOST_NAME_SIZE 121

/* This server's own host name, set by the configuration cycle. */
extern char host_name[HOST_NAME_SIZE];

/* Sets sa's family to IPv4 and its address to that of name (a dotted-decimal
 * address or a host name); the port is left alone.  0 on success, 1 when the
 * name has no usable address. */
int str_to_sa(const char *name, struct sockaddr_in *sa);

/* The address of sa as newly xmalloc'ed "a.b.c.d" text (the caller frees it
 * with xfree), or NULL when out of memory. */
char *my_inet_ntoa(struct sockaddr_in *sa);

#ifdef __cplusplus
}
#endif

#endif
