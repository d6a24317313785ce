// The parent's side of a child's descriptor record ("__fds_" + the child's name), for kernel
// scenarios that play a parent AddressSpace: the record goes to the Resource Manager as a
// parent sends it, in a request on a connection made for the parent's AddressSpace number.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// Registers ("reglink") three {handle, kind} value pairs, the working directory (path_bytes
// of path) and, when object is not 0, the socket hand-over object (sent by handle), under the
// child's name and the library's password.  A record of the child registered before gives
// way.  Answers the Resource Manager's status, or the transfer's failure.
Error RegisterDescriptorRecordAs(uint32_t parent_space, const char* child,
                                 const uint32_t (&pairs)[3][2], const char* path,
                                 uint32_t path_bytes, Object object);
