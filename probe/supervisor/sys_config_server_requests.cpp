// The system-configuration server's requests over the network settings and the boot-info
// block's owner word and change counters.
#include <string.h>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_error.h"
#include "probe/supervisor/net_settings.h"
#include "probe/supervisor/sys_config_server.h"

namespace {

constexpr uint32_t kGeneralStatus = 1;
constexpr uint32_t kLastRequest = 5;

// The settings' own failures are answers to the client, not errors of the server: they leave
// no record on the task's error stack.
struct quiet {
  quiet() { err_stack_lock(); }
  ~quiet() { err_stack_unlock(); }
};

void put(void* part, uint32_t value) {
  if (part) memcpy(part, &value, 4);
}

uint32_t read_setting(const pb_request& r, server_reply& reply) {
  uint32_t size = server_word(r, 1);
  void* value = reply.data(size);
  void* result = reply.data(4);
  if (!reply.fits()) return SERVER_ILLEGAL_LENGTH;
  uint32_t length = size;
  quiet q;
  put(result, netcfg_get(server_word(r, 0), value, &length));
  return 0;
}

uint32_t change_setting(const pb_request& r, server_reply& reply) {
  if (r.data_count == 0 || !r.data[0]) return SERVER_MUST_NOT_BE_NULL;
  void* result = reply.data(4);
  uint32_t length = server_word(r, 1);
  // The value is read from what arrived, never past it.
  if (length > r.data_length[0]) {
    put(result, ERR_INVALID_PARAMETER);
    return 0;
  }
  if (boot_info_claim(BOOT_INFO_OWNER_SUPERVISOR) != 0) {
    reply.count = 0;
    return kGeneralStatus;
  }
  quiet q;
  put(result, netcfg_set(server_word(r, 0), r.data[0], length));
  return 0;
}

uint32_t size_setting(const pb_request& r, server_reply& reply) {
  void* size = reply.data(4);
  void* result = reply.data(4);
  uint32_t length = 0xFFFFFFFFu;
  quiet q;
  err_code e = netcfg_get(server_word(r, 0), nullptr, &length);
  put(size, e == ERR_NONE ? length : 0);
  put(result, e);
  return 0;
}

uint32_t known_setting(const pb_request& r, server_reply& reply) {
  void* known = reply.data(4);
  reply.word(0);
  uint32_t length = 0;
  quiet q;
  put(known, netcfg_get(server_word(r, 0), nullptr, &length) == ERR_NONE ? 1 : 0);
  return 0;
}

bool changes_pending(const pb_boot_info* b) {
  return __atomic_load_n(&b->boot_changes, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&b->net_changes, __ATOMIC_SEQ_CST) != 0;
}

// The records are written only while the supervisor holds the owner word (a free word is
// claimed first): a save while the kernel holds it would write under the kernel's own change.
uint32_t save_settings(server_reply& reply) {
  void* result = reply.data(4);
  pb_boot_info* b = boot_info_cache();
  err_code e = ERR_NONE;
  if (changes_pending(b)) {
    if (boot_info_claim(BOOT_INFO_OWNER_SUPERVISOR) != 0) {
      put(result, ERR_GENERAL);
      return 0;
    }
    quiet q;
    e = boot_info_save_changes(b);
  }
  put(result, e);
  boot_info_release(BOOT_INFO_OWNER_SUPERVISOR);
  return 0;
}

}  // namespace

uint32_t sys_config_request(const pb_request& r, server_reply& reply) {
  switch (uint32_t(r.code)) {
    case 0:
      return read_setting(r, reply);
    case 1:
      return change_setting(r, reply);
    case 2:
      return size_setting(r, reply);
    case 3:
      return known_setting(r, reply);
    case 4:
      return save_settings(reply);
    case kLastRequest:
      reply.word(0);
      return 0;
    default:
      return SERVER_NOT_IMPLEMENTED;
  }
}
