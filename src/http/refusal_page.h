// Answers of the client session that are not documents: the bad-request
// page and the plain status-line answer.
#pragma once

#include <string>

#include "quib/session.h"

// Error codes handed to the error modules with a refused request.
#define ERR_BAD_REQUEST   1   // malformed request or URL, unsupported protocol
#define ERR_BAD_PORT      2   // bad port value, denied port or method
#define ERR_DENIED_DOMAIN 3
#define ERR_RESOLVE       4
#define ERR_INTERNAL      5   // memory object cannot be created
#define ERR_ACCESS_DENIED 6   // no group, access denied, limits, miss, deny time
#define ERR_TRANSFER      7
#define ERR_ACL_DENY      8   // matched an acl_deny entry

namespace quib {

// The built-in bad-request page for a detail and a reason (either may be
// null), with the status line of `status` (400 when it is none).  The
// detail is client text and comes out HTML-escaped.
std::string bad_request_page(const char *reason, const char *detail, int status = 400);

// After a refusal while the client may still be sending (a body it was not
// allowed to send): ends the writing side and reads what still comes for a
// short, bounded while, so that closing with unread input does not reset
// the connection before the client has read the answer.
void drain_before_close(int so);

// "HTTP/1.1 %3d %s\r\n\r\n" with a 300-second limit.  0 or -1.
int send_plain_error(int so, int status, const char *text);

}  // namespace quib
