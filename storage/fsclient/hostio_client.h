#pragma once
// The host-I/O file system "hostiomount": "//__hostio/x" is the host's /x and "//_hostio/x" the
// host's x relative to its working directory, reached through the builtin host calls; an open
// host file gets the POSIX layer's host FileOps.
#include "oslib/posix/file_system_switch.h"

extern FileSystemEntry HostioFileSystem;

// The host path of a path of this file system into out (kHostioPathBytes bytes); 0 or an
// errno (78: it does not fit).  Exposed for its tests.
constexpr uint32_t kHostioPathBytes = 0x400;
int32_t hostio_translate(const char* path, char* out);
