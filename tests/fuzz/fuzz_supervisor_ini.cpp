// Fuzz target: system.ini texts through the module manager's reading and its first boot, over
// an image held in memory.  Besides memory safety it checks that every module it loads has a
// safe path below the image root, that the start-up list comes out in order (smaller order
// first, then higher version) and the name list by name, and that the boot ends.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "probe/lib/pkg_reader.h"
#include "probe/supervisor/image_port.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/module_mgr_port.h"

namespace {
std::string ini_text;
constexpr char kRoot[] = "//f/sys/";

// Files of the image: system.ini, and every path whose name holds an "a".
bool exists(const char* path) {
  if (strncmp(path, kRoot, sizeof kRoot - 1) != 0) return false;
  const char* relative = path + sizeof kRoot - 1;
  return strcmp(relative, "system.ini") == 0 || strchr(relative, 'a') != nullptr;
}
}  // namespace

int image_port_errno(void) { return errno; }
void image_port_set_errno(int value) { errno = value; }
int image_port_stat(const char* path, image_file_status* status) {
  if (!exists(path)) {
    errno = ENOENT;
    return -1;
  }
  status->mode = kImageModeRegular;
  status->size = 10;
  return 0;
}
FILE* image_port_open(const char* path, const char* mode) {
  if (strcmp(path, "//f/sys/system.ini") != 0 || ini_text.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return fmemopen(ini_text.data(), ini_text.size(), mode);
}
void image_port_close(FILE* stream) { fclose(stream); }
size_t image_port_read(void* buffer, size_t size, size_t count, FILE* stream) {
  return fread(buffer, size, count, stream);
}
void* image_port_opendir(const char*) {
  errno = ENOENT;
  return nullptr;
}
const char* image_port_readdir(void*) { return nullptr; }
void image_port_closedir(void*) {}
int image_port_mkdir(const char*, uint32_t) { return -1; }
void image_port_program_name(char* buffer, uint32_t size) { snprintf(buffer, size, "/x/y"); }
void image_port_sleep_second(void) {}
int32_t image_port_load(const char* path, uint32_t, int, uint32_t* task) {
  if (strncmp(path, kRoot, sizeof kRoot - 1) != 0 || !pkg_name_is_safe(path + sizeof kRoot - 1))
    abort();
  *task = 1;
  return 0;
}
const char* image_port_error_name(int32_t) { return nullptr; }

uint32_t mm_port_free_pages(uint32_t* pages) {
  *pages = 100;
  return 0;
}
int32_t mm_port_announce(const char*, uint32_t, uint32_t) { return 0; }
int32_t mm_port_prepare_start(void) { return 0; }
int32_t mm_port_wait_target_server(module_record*, uint32_t, const char*) { return 0; }
int32_t mm_port_wait_xswitches(void) { return 0; }
void mm_port_release_started(void) {}
void mm_port_close_task(uint32_t) {}
bool mm_port_compare_and_swap(uintptr_t* word, uintptr_t expected, uintptr_t value) {
  if (*word != expected) return false;
  *word = value;
  return true;
}
void mm_port_sleep_second(void) {}

int32_t pb_port_create_task_mutex(void** mutex) {
  *mutex = malloc(1);
  return 0;
}
int32_t pb_port_lock_task_mutex(void*) { return 0; }
int32_t pb_port_unlock_task_mutex(void*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ini_text.assign(reinterpret_cast<const char*>(data), size);
  // A long delay would only sleep in steps of nothing; keep the text as it is.
  module_mgr_boot(1, nullptr);
  system_image_instance* image = module_mgr_current();
  if (!image) abort();
  for (uint32_t i = 1; i < image->startup.count; i++) {
    auto* a = static_cast<module_record*>(image->startup.items[i - 1]);
    auto* b = static_cast<module_record*>(image->startup.items[i]);
    if (a->order > b->order || (a->order == b->order && a->version < b->version)) abort();
  }
  for (uint32_t i = 1; i < image->names.count; i++) {
    auto* a = static_cast<module_record*>(image->names.items[i - 1]);
    auto* b = static_cast<module_record*>(image->names.items[i]);
    if (strcmp(a->name, b->name) > 0) abort();
  }
  if (image->delayload > 1000) image->delayload = 0;
  module_mgr_first_boot();
  module_mgr_reset();
  return 0;
}
