#include "probe/supervisor/kernel_service_client.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/services/request_service.h"
#include "probe/lib/port_firmware/pb_task_buffer.h"

uint32_t kernel_service_buffer_key;

namespace {

constexpr uint32_t kEntries = 16, kBufferBytes = 4096;
constexpr uint32_t kNoMemory = 210;

// One request: entry 0 with the code and the number of value words that follow, the request's
// entries, then the status slot and receive-any slots over the task's buffer up to the list's
// end.
struct request {
  MessageBuffer list[kEntries];
  uint32_t at = 1;
  uint32_t status_at = 0;

  request(uint32_t code, uint32_t words) {
    memset(list, 0, sizeof list);
    list[0] = {kBufferValue, code, words, 0};
  }
  void value(uint32_t w) { list[at++] = {kBufferValue, w, 0, 0}; }
  void data(const void* bytes, uint32_t length) {
    list[at++] = {kBufferData, uint32_t(uintptr_t(bytes)), length, 0};
  }
  void text(const char* t) {
    static const char empty[] = "";
    if (!t) t = empty;
    data(t, uint32_t(strlen(t)) + 1);
  }
  // Sends; 210 without a buffer, the send's Error, or the reply's status.
  uint32_t send(Object connection) {
    uint8_t* buffer = pb_task_buffer(&kernel_service_buffer_key, kBufferBytes);
    if (!buffer) return kNoMemory;
    list[at - 1].Flags |= kBufferLastInput;
    status_at = at;
    list[at++] = {kBufferValue, 0, 0, 0};
    while (at < kEntries) list[at++] = {kBufferReceiveAny, uint32_t(uintptr_t(buffer)), kBufferBytes, 0};
    list[kEntries - 1].Flags |= kBufferLast;
    int32_t e = SynchronousSend(connection, list);
    if (e != 0) return uint32_t(e);
    return list[status_at].Address;
  }
  // Data item n of the reply, up to size bytes.
  void copy(uint32_t n, void* out, int32_t size) {
    CopyMessageData(list + status_at + 1, n, out, size);
  }
  // The reply's first data item, null when it has none.
  MessageBuffer* first_item() {
    for (uint32_t j = status_at + 1; j < kEntries; j++) {
      if ((list[j].Flags & kBufferTypeMask) == kBufferData) return &list[j];
      if (list[j].Flags & kBufferLast) break;
    }
    return nullptr;
  }
  void word(uint32_t n, uint32_t* out) {
    if (out) copy(n, out, 4);
  }
};

}  // namespace

uint32_t kernel_service_reboot_cookie(Object connection, uint32_t* cookie) {
  request r(0, 0);
  uint32_t status = r.send(connection);
  if (status == 0) r.word(0, cookie);
  return status;
}

uint32_t kernel_service_reboot(Object connection, uint32_t cookie) {
  request r(1, 1);
  r.value(cookie);
  return r.send(connection);
}

uint32_t kernel_service_set_boot_interface(Object connection, uint32_t flag) {
  request r(2, 1);
  r.value(flag);
  return r.send(connection);
}

uint32_t kernel_service_download_region(Object connection, uint32_t* size, Object* area) {
  request r(4, 0);
  uint32_t status = r.send(connection);
  if (status == 0) {
    r.word(0, size);
    if (area) *area = GetMessageObject(r.list + r.status_at + 1, 0);
  }
  return status;
}

uint32_t kernel_service_load_fpga(Object connection, const char* path) {
  request r(5, 0);
  if (path) r.text(path);
  else r.data(nullptr, 0);
  return r.send(connection);
}

uint32_t kernel_service_system_update(Object connection, const char* first, const char* arguments,
                                      char* text, uint32_t size) {
  request r(6, 1);
  r.value(size);
  r.text(first);
  r.text(arguments);
  uint32_t status = r.send(connection);
  if (text && size) {
    text[0] = 0;
    r.copy(0, text, int32_t(size));
    text[size - 1] = 0;
  }
  return status;
}

uint32_t kernel_service_statistics(Object connection, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                   uint32_t* w4, uint32_t* free_pages, uint32_t* table_size) {
  request r(7, 0);
  uint32_t status = r.send(connection);
  if (status == 0) {
    // The six words come as six items of 4 bytes, or as the kernel of this image sends them,
    // one item of 24.
    uint32_t all[6] = {0, 0, 0, 0, 0, 0};
    uint32_t* words[6] = {w1, w2, w3, w4, free_pages, table_size};
    MessageBuffer* first = r.first_item();
    if (first && first->Transferred >= sizeof all) {
      r.copy(0, all, sizeof all);
      for (uint32_t i = 0; i < 6; i++)
        if (words[i]) *words[i] = all[i];
    } else {
      for (uint32_t i = 0; i < 6; i++) r.word(i, words[i]);
    }
  }
  return status;
}
