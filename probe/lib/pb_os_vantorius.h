#pragma once
// The probe OS layer: what probe code takes from the OS library (the calling task's error
// stack, time, standard output) and the dtrap reporter.
#include <stdarg.h>
#include <stdint.h>

#include "probe/lib/pb_error.h"

// The calling task's err_stack through the task key `errstack_key`, created on first use.
err_code get_err_stack(err_stack** out);
extern uint32_t errstack_key;

// Time from the high-resolution clock: microseconds (76 when the clock cannot be read) and
// milliseconds (0 then).
err_code pb_time_us(uint64_t* out);
uint32_t pb_time_ms(void);

// Sets the StandardTick clock to whole seconds; 76 when it cannot be set.
err_code pb_set_time(int32_t seconds);

// A probe mutex: a one-word cell (C library calloc) holding its recursive TaskMutex.  A null
// handle answers 142 and a cell without a mutex 133; neither stops the caller.
typedef void** PbMutex;
int32_t PbMutexCreate(PbMutex* out);
int32_t PbMutexGet(PbMutex mutex);
int32_t PbMutexPut(PbMutex mutex);

// The memory-statistics record: the C library allocator's five words (its bytes handed out in
// word 4, the others 0xFFFFFFFF), the accounted allocations and frees, the AddressSpace's free
// pages and the size of its object table.
constexpr int PB_MEMORY_STATS_WORDS = 9;
void pb_memory_stats(uint32_t record[PB_MEMORY_STATS_WORDS]);

// Maps the MemoryRegion published under `name` into the AddressSpace from `address` (or, end
// anchored, so that it ends at `address`) with the attributes (read 1, write 2, execute 4);
// the region's own first address goes to *first when given.
int32_t pb_map_region(const char* name, uint32_t address, uint32_t attributes, int end_anchored,
                      uint32_t* first);
// The boot-ROM sector's last 4 KB, the one-time-programmable block, read-only at
// PB_OTP_INFO_ADDRESS.  The sector ends below 0xC0000000: from there up an AddressSpace of
// this board has nothing of its own (its executor lives there), so a mapping higher up could
// never be read.
int32_t pb_map_rom_bootsect(void);
constexpr uint32_t PB_ROM_BOOTSECT_END = 0xBEFFFFFF;
constexpr uint32_t PB_OTP_INFO_ADDRESS = PB_ROM_BOOTSECT_END - 0xFFF;
// The OTP block as the boot ROM wrote it (big-endian words).
struct pb_otp_info {
  uint32_t magic;  // "OTPD"
  uint32_t reserved;
  int32_t serial;  // the probe's serial number
};
constexpr uint32_t PB_OTP_MAGIC = 0x4F545044;

// Formatted printing on the AddressSpace's standard output.
void pb_printf(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
void pb_vprintf(const char* format, va_list args);

// Dtraps: failure reports of probe code.  Each is sent to the health server's dtrap log and
// printed as "<client>:Task<n> <file>#<line> <message>"; the task goes on unless
// `dtrap_halt_flag` is set.  In kernel space `dtrap` is the kernel's stop routine.
void dtrap(const err_location* location);
void dtrap_printf(const char* file, int line, const char* format, ...)
    __attribute__((format(__printf__, 3, 4)));
void dtrap_report(const char* file, int line, const char* message);
extern uint32_t dtrap_halt_flag;

// The one path by which a dtrap reaches the health server, and the client name it is logged
// under ("??" until the health client is connected).  Until the health client exists the send
// does nothing and succeeds.
int32_t pb_dtrap_send(const char* client, const char* file, int line, const char* message,
                      uint32_t task);
const char* pb_dtrap_client_name(void);
