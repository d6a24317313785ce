/*
 * Carries out the update port's file calls with stdio on a host directory and can stop them after
 * a chosen number of changes. Calls that alter files ask change() first and fail once the limit is
 * used up, while reading, seeking, flushing and closing go on working. Paths pass through host(),
 * so reset() must set the directory before a test uses flash paths. The board's switches, serial
 * and names come from the shared probe, which also counts the semaphore releases and run requests.
 */
#include "tests/unit/supervisor_update/host_update_port.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "probe/supervisor/firmware_update_port.h"

namespace host_update {
board probe;
namespace {
std::string root;
// A negative limit means no cut; made counts granted changes, not refused ones.
long limit = -1, made = 0;

// The prefix is 8 characters long, so "//f/sys/a.app" becomes root + "a.app", and root must end in
// "/".
std::string host(const char* path) {
  std::string p = path;
  if (p.rfind("//f/sys/", 0) == 0) return root + p.substr(8);
  return p;
}

// One change more; false once the power is gone.
bool change() {
  // With a limit of 2, two changes pass and the third fails with errno 5 (EIO).
  if (limit >= 0 && made >= limit) {
    errno = 5;
    return false;
  }
  made++;
  return true;
}
}  // namespace

void reset(const std::string& flash_root) {
  probe = board();
  root = flash_root;
  limit = -1;
  made = 0;
}
void cut_after(long changes) {
  limit = changes;
  made = 0;
}
long changes_made() { return made; }
// True as soon as the limit is used up, even if no call has been refused yet.
bool cut() { return limit >= 0 && made >= limit; }
}  // namespace host_update

using host_update::change;
using host_update::host;

fu_file* fu_open(const char* path, const char* mode) {
  // Finds "w", "a", "r+" and "rb+"; testing mode[1] first keeps the read of mode[2] inside the
  // string.
  bool writes = mode[0] != 'r' || mode[1] == '+' || (mode[1] && mode[2] == '+');
  if (writes && !change()) return nullptr;
  return reinterpret_cast<fu_file*>(fopen(host(path).c_str(), mode));
}
size_t fu_read(fu_file* f, void* b, size_t n) { return fread(b, 1, n, reinterpret_cast<FILE*>(f)); }
size_t fu_write(fu_file* f, const void* b, size_t n) {
  if (!change()) return 0;
  size_t done = fwrite(b, 1, n, reinterpret_cast<FILE*>(f));
  // Puts the bytes in the file now, so a counted write does not linger in the stdio buffer.
  fflush(reinterpret_cast<FILE*>(f));
  return done;
}
int fu_seek(fu_file* f, long offset) { return fseek(reinterpret_cast<FILE*>(f), offset, SEEK_SET); }
int fu_truncate(fu_file* f, long length) {
  if (!change()) return -1;
  // ftruncate works on the descriptor, so buffered bytes must go out first or they would land
  // after the cut.
  fflush(reinterpret_cast<FILE*>(f));
  return ftruncate(fileno(reinterpret_cast<FILE*>(f)), length);
}
int fu_flush(fu_file* f) { return fflush(reinterpret_cast<FILE*>(f)); }
int fu_close(fu_file* f) { return fclose(reinterpret_cast<FILE*>(f)); }
long fu_size(const char* path) {
  FILE* f = fopen(host(path).c_str(), "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}
int fu_rename(const char* from, const char* to) {
  if (!change()) return -1;
  return rename(host(from).c_str(), host(to).c_str());
}
int fu_unlink(const char* path) {
  if (!change()) return -1;
  return unlink(host(path).c_str());
}
void fu_sync(void) {}
int fu_errno(void) { return errno; }
void fu_set_errno(int value) { errno = value; }

uint32_t fu_semaphore_create(void) { return 0x5e; }
void fu_semaphore_release(uint32_t) { host_update::probe.semaphores_released++; }
void fu_semaphore_close(uint32_t) {}
void fu_request_run(void) { host_update::probe.runs_requested++; }
bool fu_compare_switch(void) { return host_update::probe.compare; }
bool fu_hardware_switch(void) { return host_update::probe.check_hardware; }
int32_t fu_serial(void) { return host_update::probe.serial; }
const char* fu_board_fpga(void) {
  return host_update::probe.has_board_fpga ? host_update::probe.board_fpga.c_str() : nullptr;
}
const char* fu_pod_fpga(void) {
  return host_update::probe.pod_fpga.empty() ? nullptr : host_update::probe.pod_fpga.c_str();
}
