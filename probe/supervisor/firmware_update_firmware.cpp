// The firmware update's port over the supervisor's C library, its POSIX layer and its
// boot-table objects.
#include "probe/supervisor/firmware_update_port.h"

#include <errno.h>
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/path_calls.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/firmware_update.h"
#include "probe/supervisor/supervisor.h"
#include "probe/supervisor/supervisor_switches.h"

namespace {
// fu_file is never defined, only declared: a handle is the FILE pointer itself, and this cast
// undoes the one in fu_open.
FILE* stream(fu_file* file) { return reinterpret_cast<FILE*>(file); }
}  // namespace

fu_file* fu_open(const char* path, const char* mode) {
  return reinterpret_cast<fu_file*>(fopen(path, mode));
}
size_t fu_read(fu_file* file, void* buffer, size_t count) {
  return fread(buffer, 1, count, stream(file));
}
// The stream is buffered, so a full count only says that the library took the bytes; a write error
// can first show in fu_flush or fu_close.
size_t fu_write(fu_file* file, const void* buffer, size_t count) {
  return fwrite(buffer, 1, count, stream(file));
}
int fu_seek(fu_file* file, long offset) { return fseek(stream(file), offset, SEEK_SET); }
int fu_truncate(fu_file* file, long length) {
  // Buffered bytes must reach the descriptor before the cut, or a later flush would write them
  // behind the new end.
  if (fflush(stream(file)) != 0) return -1;
  return ftruncate(fileno(stream(file)), length);
}
int fu_flush(fu_file* file) { return fflush(stream(file)); }
int fu_close(fu_file* file) { return fclose(stream(file)); }
long fu_size(const char* path) {
  // Opening for reading is the existence test, so a file that cannot be opened gives -1 just as a
  // missing one does.
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  fclose(f);
  return size;
}
int fu_rename(const char* from, const char* to) { return rename(from, to); }
int fu_unlink(const char* path) { return unlink(path); }
void fu_sync(void) { sync(); }
int fu_errno(void) { return errno; }
void fu_set_errno(int value) { errno = value; }

uint32_t fu_semaphore_create(void) {
  Object semaphore = 0;
  // 0 stands for no semaphore, and the release and close below skip it.
  return CreateCountingSemaphore(0, &semaphore) == Success ? semaphore : 0;
}
void fu_semaphore_release(uint32_t semaphore) {
  if (semaphore) ReleaseSemaphore(semaphore);
}
void fu_semaphore_close(uint32_t semaphore) {
  if (semaphore) CloseObject(semaphore);
}
void fu_request_run(void) {
  // The flag is set before the wake-up: a loop woken first could find nothing to do and wait
  // again.
  super_update_requested = 1;
  super_wake();
}

bool fu_compare_switch(void) {
  return *SupervisorSwitches[kSupervisorSwitchUpdateCompare].value != 0;
}
bool fu_hardware_switch(void) {
  return *SupervisorSwitches[kSupervisorSwitchCheckHwSupport].value != 0;
}
int32_t fu_serial(void) {
  // Read without looking at the block's magic, as the flash-fix rule has always read it.
  const auto* otp = reinterpret_cast<const uint8_t*>(uintptr_t(PB_OTP_INFO_ADDRESS));
  // The word is big-endian: bytes 00 01 02 03 at offset 8 give 0x00010203, which is 66051. A set
  // top bit makes the serial negative.
  return int32_t(pb_be32_load(otp + 8));
}
const char* fu_board_fpga(void) { return board_fpga_type(); }
const char* fu_pod_fpga(void) {
  const eepid_image* pod = eepid_pod(0);
  return pod ? pod->fpga_type : nullptr;
}

// The work loop's hook.
void super_run_update(void) { update_run(); }
