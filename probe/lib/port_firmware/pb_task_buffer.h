#pragma once
// A buffer of each calling task, kept as that task's value of a task key and freed with the
// task: the clients' reply buffers, so that replies of concurrent callers never share memory.
#include <stdint.h>

// The calling task's buffer of `size` bytes under *key (a key word that starts 0; the key is
// allocated on first use, also when another task allocated it first).  Null when the key or
// the buffer cannot be had or stored; a buffer the key does not take is freed.
uint8_t* pb_task_buffer(uint32_t* key, uint32_t size);
