#pragma once
// What the firmware update and the install intent need of the supervisor: the file calls of
// the flash file system, the completion semaphore and the work loop's wake-up, the two update
// switches and the board's identity.  The supervisor implements them over its C library and
// boot-table objects (firmware_update_firmware.cpp); host tests give them over a directory of
// the host, with a power cut after any number of changes.
#include <stddef.h>
#include <stdint.h>

struct fu_file;

// Streams: null, or -1, on failure (with the errno of fu_errno).
fu_file* fu_open(const char* path, const char* mode);
size_t fu_read(fu_file* file, void* buffer, size_t count);
size_t fu_write(fu_file* file, const void* buffer, size_t count);
int fu_seek(fu_file* file, long offset);  // from the start
int fu_truncate(fu_file* file, long length);
int fu_flush(fu_file* file);
int fu_close(fu_file* file);
// The file's size, or -1 when it does not exist (or is no regular file).
long fu_size(const char* path);
int fu_rename(const char* from, const char* to);
int fu_unlink(const char* path);
void fu_sync(void);
int fu_errno(void);
void fu_set_errno(int value);

// The completion semaphore: made at count 0, released once, closed.
uint32_t fu_semaphore_create(void);
void fu_semaphore_release(uint32_t semaphore);
void fu_semaphore_close(uint32_t semaphore);
// Flags the update for the work loop and wakes it.
void fu_request_run(void);
// A test image's hold on an install that has begun, before anything of the package is read,
// so that its tests meet a running install by their own doing; the firmware binds none.
void fu_test_hold(void) __attribute__((weak));

// "super.update_compare" and "super.check_hw_support".
bool fu_compare_switch(void);
bool fu_hardware_switch(void);
// The probe serial (the OTP block's word at byte 8, magic not checked), the board's FPGA type
// and the pod's (null when none).
int32_t fu_serial(void);
const char* fu_board_fpga(void);
const char* fu_pod_fpga(void);
