// The switch file through the image's C library and POSIX layer.  The POSIX layer keeps no
// per-file sync: a stream is flushed to its file system, and the file systems' sync keeps it.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "probe/xswitch_manager/xswitch_file_port.h"


FILE* xswitch_port_fopen(const char* path, const char* mode) { return fopen(path, mode); }
int xswitch_port_fclose(FILE* stream) { return fclose(stream) == 0 ? 0 : -1; }
int xswitch_port_fsync(FILE* stream) { return fflush(stream) == 0 ? 0 : -1; }
int xswitch_port_errno(void) { return errno; }
int xswitch_port_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }

int xswitch_port_remove(const char* path) {
  if (unlink(path) == 0) return 0;
  return rmdir(path) == 0 ? 0 : -1;
}

void xswitch_port_sync(void) { sync(); }

// Test builds replace this to stop the board between the new file and the rename.
extern "C" __attribute__((weak)) int XswitchBeforeReplaceHook(const char* new_path);

int xswitch_port_before_replace(const char* new_path) {
  return XswitchBeforeReplaceHook ? XswitchBeforeReplaceHook(new_path) : 0;
}
