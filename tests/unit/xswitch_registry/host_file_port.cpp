// The switch file's surroundings on the host: real files (the tests point the path into their
// own temporary directory), and a stop before the rename that a test can ask for.
#include "tests/unit/xswitch_registry/host_file_port.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "probe/xswitch_manager/xswitch_file_port.h"

namespace host_file {
bool stop_before_replace = false;
int opens_for_writing = 0;
}  // namespace host_file

FILE* xswitch_port_fopen(const char* path, const char* mode) {
  if (mode[0] == 'w') host_file::opens_for_writing++;
  return fopen(path, mode);
}

int xswitch_port_fclose(FILE* stream) { return fclose(stream) == 0 ? 0 : -1; }

int xswitch_port_fsync(FILE* stream) {
  if (fflush(stream) != 0) return -1;
  return fsync(fileno(stream)) == 0 ? 0 : -1;
}

int xswitch_port_errno(void) { return errno; }

int xswitch_port_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }

int xswitch_port_remove(const char* path) {
  if (unlink(path) == 0) return 0;
  return rmdir(path) == 0 ? 0 : -1;
}

void xswitch_port_sync(void) {}

int xswitch_port_before_replace(const char*) { return host_file::stop_before_replace ? 1 : 0; }
