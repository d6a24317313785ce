#pragma once
// The system image: the directory tree that holds system.ini and the program modules, on the
// flash file system under "//f/sys/" (load method 1) or in a directory of the debug host
// reached through host I/O (load method 3).  One instance per place, with the file operations
// on it and the path and directory helpers the module manager and the firmware update share.
#include <stdint.h>
#include <stdio.h>

#include "probe/lib/dynamic_array.h"
#include "probe/lib/inifile.h"
#include "probe/supervisor/image_port.h"

struct module_record;

constexpr uint32_t kImageMethodFileSystem = 1, kImageMethodHostIo = 3;
constexpr uint32_t kImageRootBytes = 256;

struct system_image_instance {
  uint32_t method;
  char root[kImageRootBytes];  // ends with the separator
  char separator;
  char* host_path;  // heap copy of the host path given at creation (host I/O only)
  // The module manager's part.
  uint32_t loaded;
  ini_file* ini;
  dynamic_array names;    // records with a name, by name then version (higher first)
  dynamic_array startup;  // records that start at boot, by order then version (higher first)
  dynamic_array tasks;    // initial tasks of modules started for no caller
  module_record* core;
  int32_t delayload;
  const char* firmware_name;
  int32_t firmware_timestamp;
};

// 0; 1 for a refused method, a host path without separator, no executable name or a host that
// never answers; 161 when the INI file cannot be made.
int32_t image_instance_init(system_image_instance* instance, uint32_t method,
                            const char* host_path);
// Frees what the instance holds (its records are the module manager's).
void image_instance_release(system_image_instance* instance);

// The full path of a path relative to the image root: 0, or -1 (errno 22 for an instance of
// another method; also when the buffer cannot hold the host I/O prefix).
int32_t image_path(const system_image_instance* instance, char* buffer, uint32_t size,
                   const char* relative);
int32_t image_stat(const system_image_instance* instance, const char* relative,
                   image_file_status* status);
FILE* image_open(const system_image_instance* instance, const char* relative, const char* mode);
void image_close(FILE* stream);
// Loads a module through the kernel's loader: 0 with the new AddressSpace's initial task in
// *task, or the loader's Error.
int32_t image_load(const system_image_instance* instance, const char* relative, uint32_t flags,
                   uint32_t* task);

// Heap strings (pb_port_malloc), null without memory.
char* path_concat(const char* a, const char* b);
char* path_join(const char* directory, const char* name);
// The directory part; into the buffer cut to size, or a heap copy when buffer is null.
char* path_dirname(const char* path, char* buffer, uint32_t size);
int make_dirs(const char* path);
int make_parent_dirs(const char* path);

// The directory walk's callback answers.
enum : int {
  kWalkGoOn = 1,    // go on; a directory is walked in turn
  kWalkStop = 2,    // stop the walk: it returns kWalkStopped
  kWalkRescan = 3,  // walk this directory again once it is done
};
constexpr int kWalkStopped = -2;
typedef int (*walk_callback)(const char* path, const image_file_status* status, void* context);
// The number of entries that could not be looked at, -1 when the directory cannot be opened,
// or kWalkStopped.
int walk_tree(const char* directory, walk_callback callback, void* context);

typedef void* (*crc_start_op)(FILE* stream);
typedef void (*crc_end_op)(FILE* stream, void* started);
typedef size_t (*crc_read_op)(void* buffer, size_t size, size_t count, FILE* stream);
uint32_t file_crc32(FILE* stream, crc_start_op start, crc_end_op end, crc_read_op read,
                    uint32_t crc);
