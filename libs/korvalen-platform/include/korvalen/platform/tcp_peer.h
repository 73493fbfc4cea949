#pragma once

// Who holds the other end of an accepted TCP connection on this machine. A loopback client's
// socket lives in the same network namespace, so the kernel can say which user made it
// (sock_diag over netlink, one exact lookup by the connection's four addresses: nothing is
// scanned, so a flood of connections does not make the lookup slower).

#include <sys/types.h>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

// The uid of the process that opened the client end of `connected` (a TCP socket accepted from
// a loopback listener). NotFound when the client's socket is gone (closed, or a TIME-WAIT left
// over, which the kernel reports without an owner) or lies in another network namespace;
// the system's error when the kernel could not be asked.
Result<uid_t, IoError> tcp_peer_uid(int connected);

}  // namespace korvalen::platform
