#include "probe/lib/port_firmware/pb_task_buffer.h"

#include "probe/lib/pb_os_port.h"

uint8_t* pb_task_buffer(uint32_t* key, uint32_t size) {
  if (!*key) {
    int32_t r = pb_port_allocate_task_key(key, pb_port_free);
    if ((r != PB_OS_SUCCESS && r != PB_OS_OPERATION_ALREADY_PERFORMED) || !*key) return nullptr;
  }
  void* buffer = nullptr;
  if (pb_port_get_task_key(*key, &buffer) != PB_OS_SUCCESS) return nullptr;
  if (buffer) return static_cast<uint8_t*>(buffer);
  buffer = pb_port_malloc(size);
  if (!buffer) return nullptr;
  if (pb_port_set_task_key(*key, buffer) != PB_OS_SUCCESS) {
    pb_port_free(buffer);
    return nullptr;
  }
  return static_cast<uint8_t*>(buffer);
}
