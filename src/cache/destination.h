// The address an origin connection goes to.  When dst_ip rules judged the
// request, the connection goes to the very address they judged, so a name
// that resolves to several addresses (or to another one a moment later)
// cannot lead the connection somewhere the rules never saw.
#pragma once

#include <sys/socket.h>

#include "quib/request.h"

// Request mark: rq->dst_sa / rq->dst_sa6 hold the judged destination of
// rq->url.host (both empty when it did not resolve).
#ifndef RQ_DST_JUDGED
#define RQ_DST_JUDGED 0x1000000u
#endif

namespace quib {

// The address for host (the request's own host, or another one such as an
// FTP URL's), into ss.  false when there is none: the name does not
// resolve, the judged one did not, or it is the unspecified address.
bool destination_address(const request *rq, const char *host, sockaddr_storage *ss);

}  // namespace quib
