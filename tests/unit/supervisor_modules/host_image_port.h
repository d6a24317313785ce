#pragma once
// The image port and the module port as host tests see them: "//f/sys/" is a temporary
// directory of the host, "//__hostio" paths are host paths, the loader and the identity channel
// are recorded, and the kernel's free pages drop by a chosen count at each load.
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace host_image {

struct load_call {
  std::string path;
  uint32_t flags;
  int host_io;
};

struct announcement {
  std::string name;  // "" for the end of the boot
  bool named;
  uint32_t version, target_server;
};

struct state {
  std::string flash_root;  // what "//f/sys/" stands for, ending in "/"
  std::string program_name;
  int sleeps = 0;
  // Opens of host-I/O paths that fail with this errno before the host answers (-1: forever).
  int host_failures = 0;
  int host_errno = 5;
  std::vector<std::string> opens;
  std::vector<load_call> loads;
  std::map<std::string, int32_t> load_results;  // by the module's path below its root
  std::map<std::string, uint32_t> pages_used;   // likewise; 3 when not given
  uint32_t free_pages = 10000;
  std::vector<announcement> announcements;
  std::vector<std::string> events;  // loads, waits and closes in order
  int32_t target_server_wait = 0;
  int32_t xswitch_wait = 0;
  int prepares = 0;
};

extern state port;
void reset(const std::string& flash_root);

}  // namespace host_image
