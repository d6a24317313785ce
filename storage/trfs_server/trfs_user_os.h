#pragma once
// The OS library's services as the server's port reaches them: plain C calls on opaque storage,
// so that the core's records and the OS library's never meet in one translation unit.
#include <stddef.h>
#include <stdint.h>

extern "C" {
// Storage of at least 16 bytes, aligned to 4.
int trfs_os_mutex_init(void* storage);
int trfs_os_mutex_lock(void* storage);
int trfs_os_mutex_unlock(void* storage);
// Storage of one object handle.
void trfs_os_semaphore_init(void* storage);
void trfs_os_semaphore_wait(void* storage);
void trfs_os_semaphore_release(void* storage);
uint32_t trfs_os_seconds();
void trfs_os_write_line(const char* text, size_t length);
[[noreturn]] void trfs_os_abort();
}
