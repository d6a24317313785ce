#pragma once
// The TRFS client file system "trfs": every path under the server's disk prefixes ("//f"), and
// relative paths while it is the current file system, become TRFS requests on
// "TRFSClientConnection".  Each image that links it has its own copy and state.
#include "oslib/posix/file_system_switch.h"

extern FileSystemEntry TrfsClientFileSystem;

// The path normalisation of the client, exposed for its tests: path (absolute or relative to
// the current directory) into out (TRFS_NAME_BUFFER bytes); 0 or an errno (78: too long).
int32_t trfs_client_normalise(const char* path, char* out);
