#pragma once
// The supervisor's client of the kernel service (its boot-table connection, object 13): one
// operation per request, each a single synchronous send whose 16-entry list carries the request
// and receives the reply into the calling task's own 4096-byte buffer.
//
// Every operation answers 210 when the task's buffer cannot be had, else the send's Error when
// the send fails, else the status word of the reply.
#include <stdint.h>

#include "kernel/objects/types.h"

// A new reboot cookie; each replaces the last.
uint32_t kernel_service_reboot_cookie(Object connection, uint32_t* cookie);
// Restarts the board when the cookie is the last one given out (no reply comes then); 1 when
// it is not.
uint32_t kernel_service_reboot(Object connection, uint32_t cookie);
// Non-zero: network interface 0 becomes the kernel mini-stack's interface; zero: interface 1.
uint32_t kernel_service_set_boot_interface(Object connection, uint32_t flag);
// The size of the kernel's download area and, when `area` is given, the client end of the
// connection on which the kernel lends it (moved into this space); 138 while it is lent.
uint32_t kernel_service_download_region(Object connection, uint32_t* size, Object* area);
// Configures the FPGA from the image file (plain or gzip); 0, or 1 when it cannot.
uint32_t kernel_service_load_fpga(Object connection, const char* path);
// Starts the system-update program with the words of `arguments`; when the kernel cannot, the
// reason arrives in `text` (up to `size` bytes, NUL included).  `first` may be null.
uint32_t kernel_service_system_update(Object connection, const char* first, const char* arguments,
                                      char* text, uint32_t size);
// The kernel's six statistics words (four -1, its free pages, its object table size); a null
// pointer skips its word.
uint32_t kernel_service_statistics(Object connection, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                   uint32_t* w4, uint32_t* free_pages, uint32_t* table_size);

// The task key under which each task keeps its buffer (0 until the first request).
extern uint32_t kernel_service_buffer_key;
