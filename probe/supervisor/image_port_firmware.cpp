// The image port over the supervisor's own POSIX layer and C library, and the kernel's loader.
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/error_names.h"
#include "oslib/loader/loader_client.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/time/waiting.h"
#include "probe/supervisor/image_port.h"

namespace {
constexpr uint32_t kLoadResults = 10, kLoadResultBytes = 2720;
constexpr uint32_t kLoaderHostRequestMode = 0;
// The loader's answer, kept for the one load at a time the module manager makes.
uint8_t load_results[kLoadResultBytes];
}  // namespace

int image_port_errno(void) { return int(GetErrno()); }
void image_port_set_errno(int value) { SetErrno(value); }

int image_port_stat(const char* path, image_file_status* status) {
  StatRecord record;
  memset(&record, 0, sizeof record);
  // Any failure becomes -1, and the caller's status is written only on success.
  if (stat(path, &record) != 0) return -1;
  status->mode = record.Mode;
  status->size = record.Size;
  return 0;
}

FILE* image_port_open(const char* path, const char* mode) { return fopen(path, mode); }
void image_port_close(FILE* stream) { fclose(stream); }
size_t image_port_read(void* buffer, size_t size, size_t count, FILE* stream) {
  return fread(buffer, size, count, stream);
}

void* image_port_opendir(const char* path) { return opendir(path); }

const char* image_port_readdir(void* directory) {
  DirectoryEntry* e = readdir(static_cast<DirectoryStream*>(directory));
  // The name lies in the directory stream's own entry, so a caller copies it before the next read
  // or the close.
  return e ? e->Name : nullptr;
}

void image_port_closedir(void* directory) { closedir(static_cast<DirectoryStream*>(directory)); }

int image_port_mkdir(const char* path, uint32_t mode) { return int(mkdir(path, mode)); }

void image_port_program_name(char* buffer, uint32_t size) {
  // With size 0 the size - 1 below would wrap to 0xFFFFFFFF.
  if (size == 0) return;
  // The zero fill and the limit of size - 1 together guarantee the NUL: a 32-byte buffer takes at
  // most 31 characters, and stays an empty string when the kernel stores nothing.
  memset(buffer, 0, size);
  GetTaskExecutableFile(CurrentTask(), uint32_t(uintptr_t(buffer)), size - 1, nullptr);
}

void image_port_sleep_second(void) { SleepSeconds(1); }

int32_t image_port_load(const char* path, uint32_t flags, int host_io, uint32_t* task) {
  // The mode has to be set before the load request it is meant for; with host_io 0 it stays as it
  // was.
  if (host_io) SetLoaderRequestMode(kLoaderHostRequestMode);
  // Both start empty so that the test after the call holds even when the loader reports no
  // results.
  uint32_t found = 0;
  MessageBuffer* list = nullptr;
  Error e = LoadImageThroughLoader(path, flags, kLoadResults, &found, &list, load_results,
                                   sizeof load_results);
  // On an Error *task is left untouched, so the caller reads it only after a 0.
  if (e != Success) return int32_t(e);
  // The second entry is the first task of the first AddressSpace the loader started.
  *task = list && found > 0 && list[1].Transferred ? list[1].Address : 0;
  return 0;
}

const char* image_port_error_name(int32_t error) {
  return LookupEnumName(&ErrorNameTable, error);
}
