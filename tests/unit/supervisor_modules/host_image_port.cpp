// The image and module ports over the host's files, with the loader and the supervisor's
// objects recorded.
#include "tests/unit/supervisor_modules/host_image_port.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "probe/supervisor/image_port.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/module_mgr_port.h"

namespace host_image {
// The one state shared by the port functions below and the tests. File calls are turned into host
// calls on a translated path, while loads, waits, sleeps, closes and announcements are only
// recorded, with results taken from values the test set beforehand.
state port;

void reset(const std::string& flash_root) {
  // Everything goes back to its default, so a test sets its failures and wait results after this
  // call.
  port = state();
  port.flash_root = flash_root;
}

namespace {
// The host path behind a firmware path; "" when none.
std::string host_path(const char* path) {
  std::string p = path;
  // With the root "/tmp/x/", "//f/sys/apps/a.app" becomes "/tmp/x/apps/a.app". The eight
  // characters dropped include the last slash, so the root must end in one.
  if (p.rfind("//f/sys/", 0) == 0) return port.flash_root + p.substr(8);
  if (p == "//f/sys") return port.flash_root;
  // Drops ten characters: "//__hostio/tmp/a" becomes "/tmp/a".
  if (p.rfind("//__hostio", 0) == 0) return p.substr(10);
  return "";
}

bool is_host_io(const char* path) { return strncmp(path, "//_", 3) == 0; }

// Owns the open directory and a copy of the latest name, so the pointer given to the caller lasts
// until the next read or the close.
struct host_dir {
  DIR* d;
  std::string name;
};
}  // namespace
}  // namespace host_image

using host_image::port;

int image_port_errno(void) { return errno; }
void image_port_set_errno(int value) { errno = value; }

int image_port_stat(const char* path, image_file_status* status) {
  std::string h = host_image::host_path(path);
  struct stat st;
  if (h.empty()) {
    // A path with no host counterpart looks like a missing file.
    errno = ENOENT;
    return -1;
  }
  if (stat(h.c_str(), &st) != 0) return -1;
  status->mode = S_ISDIR(st.st_mode) ? kImageModeDirectory
                 : S_ISREG(st.st_mode) ? kImageModeRegular : 0;
  status->size = uint64_t(st.st_size);
  return 0;
}

FILE* image_port_open(const char* path, const char* mode) {
  // Recorded before the outcome is known, so failed opens are listed as well.
  port.opens.push_back(path);
  if (host_image::is_host_io(path) && port.host_failures != 0) {
    // A positive count runs down, so 2 means two failures and then a real open. A negative count
    // is left alone and fails forever.
    if (port.host_failures > 0) port.host_failures--;
    errno = port.host_errno;
    return nullptr;
  }
  std::string h = host_image::host_path(path);
  if (h.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  FILE* f = fopen(h.c_str(), mode);
  // The buffer has to be set before the first read of the stream.
  if (f) setvbuf(f, nullptr, _IOFBF, 512);
  return f;
}

void image_port_close(FILE* stream) { fclose(stream); }

size_t image_port_read(void* buffer, size_t size, size_t count, FILE* stream) {
  return fread(buffer, size, count, stream);
}

void* image_port_opendir(const char* path) {
  std::string h = host_image::host_path(path);
  DIR* d = h.empty() ? nullptr : opendir(h.c_str());
  if (!d) return nullptr;
  // Released by image_port_closedir, which also closes the host directory.
  return new host_image::host_dir{d, ""};
}

const char* image_port_readdir(void* directory) {
  auto* d = static_cast<host_image::host_dir*>(directory);
  dirent* e = readdir(d->d);
  if (!e) return nullptr;
  d->name = e->d_name;
  return d->name.c_str();
}

void image_port_closedir(void* directory) {
  auto* d = static_cast<host_image::host_dir*>(directory);
  closedir(d->d);
  delete d;
}

int image_port_mkdir(const char* path, uint32_t mode) {
  std::string h = host_image::host_path(path);
  if (h.empty()) {
    errno = ENOENT;
    return -1;
  }
  return mkdir(h.c_str(), mode);
}

void image_port_program_name(char* buffer, uint32_t size) {
  snprintf(buffer, size, "%s", port.program_name.c_str());
}

void image_port_sleep_second(void) { port.sleeps++; }

int32_t image_port_load(const char* path, uint32_t flags, int host_io, uint32_t* task) {
  // Refused loads are recorded too, here and in events.
  port.loads.push_back({path, flags, host_io});
  std::string p = path;
  std::string relative = p.rfind("//f/sys/", 0) == 0 ? p.substr(8) : p;
  port.events.push_back("load " + relative);
  auto r = port.load_results.find(relative);
  // A chosen failure returns before any pages are taken and before *task is written.
  if (r != port.load_results.end() && r->second != 0) return r->second;
  auto used = port.pages_used.find(relative);
  // A load takes 3 pages unless the test gave another number, so 10000 becomes 9997 after the
  // first. Task numbers count recorded loads: the first gets 0x101.
  port.free_pages -= used == port.pages_used.end() ? 3 : used->second;
  *task = 0x100 + uint32_t(port.loads.size());
  return 0;
}

const char* image_port_error_name(int32_t error) {
  return error == 138 ? "ResourceNotAvailable" : nullptr;
}

uint32_t mm_port_free_pages(uint32_t* pages) {
  *pages = port.free_pages;
  return 0;
}

int32_t mm_port_announce(const char* name, uint32_t version, uint32_t target_server) {
  // A null name is stored as "" with named false, which keeps it apart from a module whose name is
  // empty.
  port.announcements.push_back({name ? name : "", name != nullptr, version, target_server});
  return 0;
}

int32_t mm_port_prepare_start(void) {
  port.prepares++;
  return 0;
}

int32_t mm_port_wait_target_server(module_record*, uint32_t, const char* name) {
  port.events.push_back(std::string("wait target server ") + name);
  return port.target_server_wait;
}

int32_t mm_port_wait_xswitches(void) {
  port.events.push_back("wait xswitches");
  return port.xswitch_wait;
}

void mm_port_release_started(void) { port.events.push_back("released"); }

void mm_port_close_task(uint32_t task) { port.events.push_back("close " + std::to_string(task)); }

bool mm_port_compare_and_swap(uintptr_t* word, uintptr_t expected, uintptr_t value) {
  // On failure the builtin writes the word's current value into expected, which is this function's
  // own copy; the caller learns only that the swap failed.
  return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void mm_port_sleep_second(void) { port.sleeps++; }
